#pragma once
// The station's threads that talk to drives (the workers, the scan's device
// phases, START's probes). The window never waits for one: a thread tells
// its end through a future, the threads that have ended are joined by a
// reaper of their own, off the GUI thread (on a busy machine a thread's
// exit can wait for a CPU), and a thread whose drive holds it where no stop
// reaches it (a call inside the kernel) is left behind once a bound has
// passed, owning everything it touches.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace fleetburn {

inline constexpr std::chrono::seconds kThreadEndBound(10);

// Joins the threads handed to it, one after the other, on a thread of its own.
class ThreadReaper {
 public:
  ThreadReaper();
  // Joins what it was handed (their work has ended) and its own thread.
  ~ThreadReaper();
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;

  // A thread whose work has ended, or ends without waiting on anything.
  void reap(std::jthread thread);
  // Until every thread handed in is joined, or `deadline`; false when some are left.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::jthread> handed_;
  int joining_ = 0;
  std::jthread thread_;
};

class StationThread {
 public:
  StationThread() = default;
  // Runs `body` on a new thread; its end is told once `body` has returned.
  template <typename Body>
  explicit StationThread(Body body) {
    std::promise<void> ended;
    ended_ = ended.get_future().share();
    thread_ = std::jthread([body = std::move(body), ended = std::move(ended)]() mutable {
      body();
      ended.set_value();
    });
  }

  bool started() const { return thread_.joinable(); }
  // Started, and its body has not returned yet.
  bool alive() const;
  // Until its body has returned, or `deadline`; true when it has.
  bool endedBy(std::chrono::steady_clock::time_point deadline) const;
  // Lets go of a thread whose work is done (its body has returned, or told
  // its end as its last act): `reaper` joins it, and this slot is free at once.
  void handTo(ThreadReaper& reaper);
  // Lets go of a thread still held by its drive: it ends on its own, or with
  // the process.
  void leaveBehind();
  // As handTo when its body has returned, else as leaveBehind; true when it had returned.
  bool release(ThreadReaper& reaper);

 private:
  std::shared_future<void> ended_;
  std::jthread thread_;
};

}  // namespace fleetburn
