// The RD page's table operations through Fleetburn's window, on an emulated
// drive: a Put Def. Table is never cut between erasing the drive's loader
// blocks and writing them back (the abort button has nothing to cut, and a
// close waits for its end), and an operation reads the flash part selected
// now, not the one its port ran with last.

#include "platform/private_profile.h"
#include "station_run.h"

namespace fleetburn::ui {
namespace {

constexpr std::uint8_t kSubOpWriteFlashPage = 0x8A;

class TableOperation : public StationRun {
 protected:
  void SetUp() override {
    StationRun::SetUp();
    WriteProductionStation();
    ASSERT_TRUE(platform::profile::writeString("RDSetting", "EnableGetPutTable", "1", dir / "DODEVUDU.ini"));
  }

  // START with one box of the RD page checked and its file named.
  static void Choose(TMainForm& form, QCheckBox* box, QLineEdit* file, const fs::path& path) {
    for (QCheckBox* each : {form.GetDefTabChk, form.PutDefTabChk, form.GetLaterTabChk, form.PutLaterTabChk}) {
      each->setChecked(each == box);
    }
    file->setText(QString::fromStdString(path.string()));
    form.PageControl1->setCurrentWidget(form.TabSheet5);
    QTest::mouseClick(form.ExecuteBtn, Qt::LeftButton);
  }

  std::string GetDefTable(TMainForm& form, const fs::path& file) {
    Choose(form, form.GetDefTabChk, form.TableInEdit, file);
    EXPECT_TRUE(RunEnds(form));
    EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Get Def. Table O.K."});
    return testsupport::SettingsFileBuilder::readFile(file);
  }
};

TEST_F(TableOperation, APutDefTableRunsToItsEndThroughTheAbortButtonAndTheClose) {
  const fs::path tables = dir / "def.txt";
  std::string put;
  {
    // A drive whose defect tables stand in its loader blocks.
    auto form = Open(RootHubLine(2, 1, [](drivesim::DriveConfig& config) {
      config.loaderHeader = true;
      config.optionBitsA = 0x20;
      config.tablesBuilt = true;
    }));
    put = GetDefTable(*form, tables);
    ASSERT_FALSE(put.empty());

    // Held in the first page it writes after the erase of the loader blocks.
    HeldDrive held(UsbDrivePath(1), 0xFF, kSubOpWriteFlashPage);
    Choose(*form, form->PutDefTabChk, form->TableOutEdit, tables);
    ASSERT_TRUE(Holds(held)) << Messages();
    EXPECT_FALSE(form->SpeedButton9->isEnabled()) << "nothing may cut a table operation";
    form->close();
    QTest::qWait(50);
    EXPECT_TRUE(form->isVisible()) << "the close waits for the operation";
    EXPECT_TRUE(held.held());
    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 30000));
    EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Put Def. Table O.K."});
  }
  // The drive's loader blocks hold the tables put, as a new start reads them.
  auto form = Open(line);
  EXPECT_EQ(GetDefTable(*form, dir / "again.txt"), put);
}

// A run with a part the drive does not carry leaves the port with that
// part's parameters; the part chosen afterwards is what the table
// operation reads the flash with.
TEST_F(TableOperation, ReadsWithThePartSelectedNow) {
  testsupport::FlashListBuilder list;
  testsupport::FlashPartSpec other = testsupport::EmulatedDrivesPartSpec("TVX", "TV64G2X");
  other.flashId = {0xEC, 0xD7, 0x94, 0x32, 0x76};
  list.vendor("Tolvane").part(testsupport::EmulatedDrivesPartSpec("TVA", "TV64G2A")).part(other);
  list.writeTo(dir / "Flash.ini");
  ASSERT_TRUE(platform::profile::writeString("FlashSetting", "FlashUniName", "TVX", dir / "DODEVUDU.ini"));
  auto form = Open(ProductionLine(2, 1));
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  ASSERT_EQ(form->board()->panel(0).caption, "Flash Module Test Fail (M00)") << "the other part's flash ID";

  form->FlashCodeCmBx->setCurrentIndex(0);
  emit form->FlashCodeCmBx->activated(0);
  ASSERT_EQ(form->settings().record().FlashUniName.view(), "TVA");
  prompt->takeMessages();
  EXPECT_FALSE(GetDefTable(*form, dir / "def.txt").empty());
}

}  // namespace
}  // namespace fleetburn::ui
