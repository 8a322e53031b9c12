#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::scratch::folderEntries;
using platform::scratch::readFile;
using platform::scratch::writeFile;

class AtomicSave : public platform::scratch::ScratchFolder {
 protected:
  void SetUp() override {
    ScratchFolder::SetUp();
    file_ = dir_ / "VADID.log";
  }

  fs::path file_;
};

TEST_F(AtomicSave, ReplacesTheFileWholeAndLeavesNothingElse) {
  writeFile(file_, std::string(5000, 'x'));
  ASSERT_EQ(saveFileAtomically(file_, "[TestRecord]\r\nTotalTestCount=1\r\n"), "");
  EXPECT_EQ(readFile(file_), "[TestRecord]\r\nTotalTestCount=1\r\n");
  ASSERT_EQ(saveFileAtomically(dir_ / "new.txt", ""), "");
  EXPECT_EQ(readFile(dir_ / "new.txt"), "");
  EXPECT_EQ(folderEntries(dir_), (std::vector<std::string>{"VADID.log", "new.txt"}));

  // Readable to others just as a file made the plain way.
  writeFile(dir_ / "plain", "");
  EXPECT_EQ(fs::status(file_).permissions(), fs::status(dir_ / "plain").permissions());
}

// The operator's mode stays on the file, whatever the process's umask.
TEST_F(AtomicSave, TheReplacementKeepsTheFilesMode) {
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0666), fs::perms(0200)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    writeFile(file_, "old");
    fs::permissions(file_, mode);
    ASSERT_EQ(saveFileAtomically(file_, "new"), "");
    EXPECT_EQ(readFile(file_), "new");
    EXPECT_EQ(fs::status(file_).permissions(), mode);
  }
}

// A file without any write permission bit is refused for everyone, root
// included, and stays as it was; the reason says so.
TEST_F(AtomicSave, AReadOnlyFileIsNotReplaced) {
  for (const fs::perms mode : {fs::perms(0444), fs::perms(0400), fs::perms(0555), fs::perms(0)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    writeFile(file_, "old");
    fs::permissions(file_, mode);
    const std::string refused = saveFileAtomically(file_, "new");
    EXPECT_NE(refused.find(file_.string()), std::string::npos) << refused;
    EXPECT_NE(refused.find("read-only"), std::string::npos) << refused;
    EXPECT_EQ(readFile(file_), "old");
    EXPECT_EQ(fs::status(file_).permissions(), mode);
    EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"VADID.log"});
    fs::permissions(file_, fs::perms(0644));
  }
}

TEST_F(AtomicSave, AFileWithoutAFolderGoesIntoTheCurrentOne) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const std::string refused = saveFileAtomically("here.txt", "text");
  fs::current_path(previous);
  ASSERT_EQ(refused, "");
  EXPECT_EQ(readFile(dir_ / "here.txt"), "text");
}

// Every failure says why, keeps what was there and leaves no temporary.
TEST_F(AtomicSave, AFailedSaveKeepsTheOldFile) {
  writeFile(file_, "old");
  EXPECT_NE(saveFileAtomically(dir_ / "missing" / "x.log", "new"), "");
  fs::create_directory(dir_ / "taken");  // the name is a folder: the rename fails
  EXPECT_NE(saveFileAtomically(dir_ / "taken", "new"), "");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_NE(saveFileAtomically(dir_ / "", "new"), "");
  EXPECT_EQ(readFile(file_), "old");
  EXPECT_EQ(folderEntries(dir_), (std::vector<std::string>{"VADID.log", "taken"}));
}

TEST_F(AtomicSave, AFolderThatCannotBeWrittenKeepsTheOldFile) {
  writeFile(file_, "old");
  if (!makeReadOnly()) GTEST_SKIP() << "the folder cannot be made read-only here";
  const std::string refused = saveFileAtomically(file_, "new");
  EXPECT_NE(refused.find("VADID.log"), std::string::npos) << refused;
  EXPECT_EQ(readFile(file_), "old");
  EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"VADID.log"});
}

// Under a file size limit the write comes up short. Exits 0 when the save
// failed, the old file is whole and no temporary is left.
void SaveUnderSizeLimit(const fs::path& file) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const bool refused = !saveFileAtomically(file, std::string(64 * 1024, 'n')).empty();
  const bool kept = readFile(file) == "old";
  const bool alone = folderEntries(file.parent_path()) == std::vector<std::string>{file.filename().string()};
  std::exit(refused && kept && alone ? 0 : 1);
}

// In a child process, so the limit does not reach the other tests.
TEST_F(AtomicSave, AShortWriteKeepsTheOldFile) {
  writeFile(file_, "old");
  EXPECT_EXIT(SaveUnderSizeLimit(file_), ::testing::ExitedWithCode(0), "");
}

// Writers racing on one file, with a reader looking on: every look finds one
// writer's content whole, never a mix or a cut one.
TEST_F(AtomicSave, SavesAtOnceLeaveOneWholeFile) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  constexpr std::size_t kBytes = 256 * 1024;
  const auto whole = [](const std::string& text) {
    return text.size() == kBytes && std::all_of(text.begin(), text.end(), [&text](char c) { return c == text[0]; });
  };
  writeFile(file_, std::string(kBytes, '-'));
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (writing.load()) {
      if (!whole(readFile(file_))) broken.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(kBytes, static_cast<char>('a' + w));
      for (int round = 0; round < kRounds; ++round) {
        if (!saveFileAtomically(file_, content).empty()) failures.fetch_add(1);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  const std::string last = readFile(file_);
  EXPECT_TRUE(whole(last));
  EXPECT_NE(last[0], '-');
  EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"VADID.log"});
}

// ---- A new file under the first free name -----------------------------------

// "SN_EB.txt", then "SN(0)_EB.txt", "SN(1)_EB.txt", ...
std::string ReportName(int n) { return n == 0 ? "SN_EB.txt" : "SN(" + std::to_string(n - 1) + ")_EB.txt"; }

using NewFile = platform::scratch::ScratchFolder;

TEST_F(NewFile, TakesTheFirstFreeNameAndNeverReplacesAFile) {
  writeFile(dir_ / "SN_EB.txt", "earlier");
  writeFile(dir_ / "SN(1)_EB.txt", "earlier too");
  const CreatedFile first = createFileWhole(dir_, ReportName, 5, "first");
  EXPECT_EQ(first.failure, "");
  EXPECT_EQ(first.path, dir_ / "SN(0)_EB.txt");
  const CreatedFile second = createFileWhole(dir_, ReportName, 5, "second");
  EXPECT_EQ(second.path, dir_ / "SN(2)_EB.txt");
  EXPECT_EQ(readFile(first.path), "first");
  EXPECT_EQ(readFile(second.path), "second");
  EXPECT_EQ(readFile(dir_ / "SN_EB.txt"), "earlier");
  EXPECT_EQ(readFile(dir_ / "SN(1)_EB.txt"), "earlier too");
  EXPECT_EQ(folderEntries(dir_).size(), 4U) << "no temporary is left";

  writeFile(dir_ / "plain", "");
  EXPECT_EQ(fs::status(first.path).permissions(), fs::status(dir_ / "plain").permissions());
}

// A failure says why and leaves nothing behind, under any name.
TEST_F(NewFile, ACreationThatFailsLeavesNoFile) {
  writeFile(dir_ / "SN_EB.txt", "earlier");
  writeFile(dir_ / "SN(0)_EB.txt", "earlier");
  const CreatedFile taken = createFileWhole(dir_, ReportName, 2, "text");
  EXPECT_TRUE(taken.path.empty());
  EXPECT_NE(taken.failure.find("every name"), std::string::npos) << taken.failure;
  EXPECT_EQ(readFile(dir_ / "SN_EB.txt"), "earlier");

  const CreatedFile missing = createFileWhole(dir_ / "missing", ReportName, 2, "text");
  EXPECT_TRUE(missing.path.empty());
  EXPECT_NE(missing.failure.find("missing"), std::string::npos) << missing.failure;
  EXPECT_NE(createFileWhole(dir_, ReportName, 0, "text").failure, "");
  EXPECT_EQ(folderEntries(dir_), (std::vector<std::string>{"SN(0)_EB.txt", "SN_EB.txt"}));

  if (!makeReadOnly()) GTEST_SKIP() << "the folder cannot be made read-only here";
  const CreatedFile refused = createFileWhole(dir_, ReportName, 5, "text");
  EXPECT_TRUE(refused.path.empty());
  EXPECT_NE(refused.failure, "");
  EXPECT_EQ(folderEntries(dir_), (std::vector<std::string>{"SN(0)_EB.txt", "SN_EB.txt"}));
}

// Exits 0 when a creation cut short by the file size limit failed and left
// the folder empty: no cut file under a name, no temporary.
void CreateUnderSizeLimit(const fs::path& folder) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const CreatedFile created = createFileWhole(folder, ReportName, 5, std::string(64 * 1024, 'n'));
  std::exit(created.path.empty() && !created.failure.empty() && folderEntries(folder).empty() ? 0 : 1);
}

TEST_F(NewFile, AShortWriteLeavesNoFile) { EXPECT_EXIT(CreateUnderSizeLimit(dir_), ::testing::ExitedWithCode(0), ""); }

// Creators racing for the same names, with a reader looking on: each gets a
// name of its own, and every file the reader finds under a name is whole.
TEST_F(NewFile, CreatorsAtOnceEachGetTheirOwnWholeFile) {
  constexpr int kCreators = 8;
  constexpr int kRounds = 10;
  constexpr std::size_t kBytes = 128 * 1024;
  std::atomic<bool> creating{true};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (creating.load()) {
      for (const std::string& name : folderEntries(dir_)) {
        if (!name.ends_with("_EB.txt")) continue;
        const std::string text = readFile(dir_ / name);
        if (text.size() != kBytes || text.find_first_not_of(text[0]) != std::string::npos) broken.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> creators;
  std::vector<std::vector<fs::path>> made(kCreators);
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      const std::string content(kBytes, static_cast<char>('a' + c));
      for (int round = 0; round < kRounds; ++round) {
        made[c].push_back(createFileWhole(dir_, ReportName, kCreators * kRounds, content).path);
      }
    });
  }
  for (auto& creator : creators) creator.join();
  creating.store(false);
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  std::set<fs::path> names;
  for (int c = 0; c < kCreators; ++c) {
    for (const fs::path& path : made[c]) {
      ASSERT_FALSE(path.empty());
      names.insert(path);
      EXPECT_EQ(readFile(path), std::string(kBytes, static_cast<char>('a' + c))) << path;
    }
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kCreators * kRounds));
  EXPECT_EQ(folderEntries(dir_).size(), names.size()) << "no temporary is left";
}

}  // namespace
}  // namespace platform::files
