/*
 * ThreadReaper runs one background thread that joins the std::jthreads handed to it, so callers
 * never block on a join. waitIdle waits until the queue is empty and no join is in progress.
 * StationThread pairs a thread with a future that becomes ready when the thread ends. Its release
 * method passes an ended thread to the reaper and detaches a live one.
 */
#include "station/station_threads.h"

namespace fleetburn {

ThreadReaper::ThreadReaper() : thread_([this](std::stop_token stop) { run(stop); }) {}

ThreadReaper::~ThreadReaper() {
  thread_.request_stop();
  thread_.join();  // it joins what is left before it goes
}

// A thread that is not joinable, such as an empty or detached one, is dropped.
void ThreadReaper::reap(std::jthread thread) {
  if (!thread.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    handed_.push_back(std::move(thread));
  }
  changed_.notify_all();
}

bool ThreadReaper::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // joining_ counts a thread taken off the queue but still joining, so an empty queue alone is not
  // idle.
  return changed_.wait_until(lock, deadline, [this] { return handed_.empty() && joining_ == 0; });
}

void ThreadReaper::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // A stop request also wakes this wait, yet threads still queued make the predicate true, so
    // the destructor's stop joins every remaining one first.
    changed_.wait(lock, stop, [this] { return !handed_.empty(); });
    if (handed_.empty()) return;  // stopped with nothing left
    std::jthread ended = std::move(handed_.front());
    handed_.pop_front();
    ++joining_;
    // The lock is released during the join so that reap and waitIdle can proceed.
    lock.unlock();
    ended.join();
    lock.lock();
    --joining_;
    changed_.notify_all();
  }
}

bool StationThread::alive() const {
  // After handTo or leaveBehind the future is invalid and the thread reads as not alive; the zero
  // wait only polls.
  return ended_.valid() && ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool StationThread::endedBy(std::chrono::steady_clock::time_point deadline) const {
  return !ended_.valid() || ended_.wait_until(deadline) == std::future_status::ready;
}

void StationThread::handTo(ThreadReaper& reaper) {
  reaper.reap(std::move(thread_));
  ended_ = {};
}

void StationThread::leaveBehind() {
  if (thread_.joinable()) thread_.detach();
  ended_ = {};
}

// A live thread is detached and the call returns false; an ended one is queued for joining and the
// call returns true.
bool StationThread::release(ThreadReaper& reaper) {
  if (alive()) {
    leaveBehind();
    return false;
  }
  handTo(reaper);
  return true;
}

}  // namespace fleetburn
