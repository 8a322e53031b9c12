/*
 * Routes time queries, sleeps, timers and waits through one process-wide Clock that callers may
 * replace. SteadyClock follows the steady clock, while FastClock keeps named lines of simulated
 * milliseconds that move only when a thread bound to that line sleeps or waits for stop, running
 * the line's due timers on the way. A thread binds itself to a line with ScopedTimeLine, which
 * sets a thread-local pointer; an unbound thread on a FastClock gets a private line of its own.
 * All FastClock line state is guarded by its TimerQueue's mutex, while a SteadyClock's timers are
 * fired by a WallTimers thread made on first use. The free functions forward to current(), which
 * installs a SteadyClock if nothing was installed.
 */
#include "platform/clock.h"

#include <chrono>
#include <condition_variable>
#include <utility>

#include "timer_queue.h"

namespace platform::clock {
namespace {

// Guards installedClock, so install and current never see a half-swapped pointer.
std::mutex clockMutex;
std::shared_ptr<Clock> installedClock;

// The line the calling thread is bound to; null: the thread's own line.
thread_local const std::string* boundLine = nullptr;

// Steady-clock milliseconds, not calendar time: the value never goes back, so deadlines made as
// wallMs() + delay keep their order.
std::uint64_t wallMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace detail {

// The timers of a clock whose lines all show wall time, fired by a thread of their own.
class WallTimers {
 public:
  // queue_ is declared before thread_, so the queue exists before the thread starts reading it.
  WallTimers() : thread_([this](std::stop_token stop) { fire(stop); }) {}

  const std::shared_ptr<TimerQueue>& queue() const { return queue_; }

 private:
  // Runs on the timer thread and holds the queue mutex except while waiting. A timed wait ends
  // early only when the earliest entry is no longer `next`, for example when a sooner timer was
  // added or `next` was cancelled.
  void fire(const std::stop_token& stop) {
    std::unique_lock lock(queue_->mutex);
    while (!stop.stop_requested()) {
      const auto next = queue_->earliest();
      if (!next) {
        queue_->changed.wait(lock, stop, [&] { return queue_->earliest() != nullptr; });
        continue;
      }
      // Example: deadline 1500 and now 1200 give a wait of 300 ms, after which the loop checks
      // again.
      const std::uint64_t now = wallMs();
      if (next->deadlineMs <= now) {
        queue_->run(next, lock);
        continue;
      }
      queue_->changed.wait_for(lock, stop, std::chrono::milliseconds(next->deadlineMs - now),
                               [&] { return queue_->earliest() != next; });
    }
  }

  const std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
  std::jthread thread_;  // last: stopped and joined before the queue goes
};

}  // namespace detail

Timer::Timer(std::shared_ptr<detail::TimerQueue> queue, std::shared_ptr<detail::TimerEntry> entry)
    : queue_(std::move(queue)), entry_(std::move(entry)) {}

Timer::~Timer() { cancel(); }

// The timer held before is cancelled first, so its callback cannot fire once it has been replaced;
// `other` is left holding nothing.
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    queue_ = std::move(other.queue_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// Does nothing on a second call or on a moved-from timer, since these hold no entry.
void Timer::cancel() {
  if (!entry_) return;
  queue_->cancel(entry_);
  entry_.reset();
  queue_.reset();
}

Clock::Clock() = default;

Clock::~Clock() = default;

// Made on the first timer and under its own mutex, so a clock that never starts a timer never
// starts a thread.
detail::WallTimers& Clock::wallTimers() {
  std::lock_guard lock(wallTimersMutex_);
  if (!wallTimers_) wallTimers_ = std::make_unique<detail::WallTimers>();
  return *wallTimers_;
}

// A clock with one time for everything shows the same time on every line.
std::uint64_t Clock::lineNowMs(std::string_view) { return nowMs(); }

Timer Clock::startTimer(std::string_view line, std::uint64_t delayMs, std::function<void()> callback) {
  const std::shared_ptr<detail::TimerQueue>& queue = wallTimers().queue();
  std::lock_guard lock(queue->mutex);
  // The deadline is wall time; the line name is stored with the entry but the wall thread fires
  // entries by deadline alone.
  return Timer(queue, queue->add(line, wallMs() + delayMs, std::move(callback)));
}

// Reads the line again after each sleep and sleeps only for what remains; returns false as soon as
// a sleep reports a stop.
bool Clock::waitUntil(std::string_view line, std::uint64_t deadlineMs, std::stop_token stop) {
  for (std::uint64_t now = lineNowMs(line); now < deadlineMs; now = lineNowMs(line)) {
    if (!sleepMs(deadlineMs - now, stop)) return false;
  }
  return true;
}

void Clock::waitUntilStopped(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies `wake`: only the stop request ends the wait.
  wake.wait(lock, stop, [] { return false; });
}

bool Clock::stallMs(std::uint64_t ms, std::stop_token interruption) { return sleepMs(ms, std::move(interruption)); }

std::uint64_t SteadyClock::nowMs() { return wallMs(); }

// False when stopped before or during the wait, true once the whole time has passed.
bool SteadyClock::sleepMs(std::uint64_t ms, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies `wake`: only the time-out or the stop request ends the wait.
  wake.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

FastClock::FastClock() : timers_(std::make_shared<detail::TimerQueue>()) {}

FastClock::~FastClock() = default;

// A line starts at 0 the first time it is named; callers hold timers_->mutex.
std::uint64_t& FastClock::namedLine(std::string_view name) {
  auto it = namedLines_.find(name);
  if (it == namedLines_.end()) it = namedLines_.emplace(std::string(name), 0).first;
  return it->second;
}

std::uint64_t& FastClock::callerLine() {
  return boundLine ? namedLine(*boundLine) : ownLines_[std::this_thread::get_id()];
}

// Waking every waiter lets waitUntil and stallMs re-check their lines.
void FastClock::moveLine(std::uint64_t& line, std::uint64_t toMs) {
  if (toMs <= line) return;  // another thread on the line has taken it further
  line = toMs;
  timers_->changed.notify_all();
}

std::uint64_t FastClock::nowMs() {
  std::lock_guard lock(timers_->mutex);
  return callerLine();
}

// Example: bound line at 100, sleep of 50, timers at 120 and 200: the line moves to 120, that
// timer runs, then the line ends at 150 and the 200 timer stays queued.
bool FastClock::sleepMs(std::uint64_t ms, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::unique_lock lock(timers_->mutex);
  if (!boundLine) {
    // A thread's own line has no timers and nobody waits on it.
    ownLines_[std::this_thread::get_id()] += ms;
    return true;
  }
  const std::string& name = *boundLine;
  std::uint64_t& line = namedLine(name);
  const std::uint64_t endMs = line + ms;
  // The earliest timer is looked up again after each run, so a timer a callback starts within the
  // sleep's span runs in this same sleep.
  for (auto due = timers_->earliestOn(name); due && due->deadlineMs <= endMs; due = timers_->earliestOn(name)) {
    moveLine(line, due->deadlineMs);
    timers_->run(due, lock);
    if (stop.stop_requested()) return false;
  }
  moveLine(line, endMs);
  return true;
}

std::uint64_t FastClock::lineNowMs(std::string_view line) {
  std::lock_guard lock(timers_->mutex);
  return namedLine(line);
}

Timer FastClock::startTimer(std::string_view line, std::uint64_t delayMs, std::function<void()> callback) {
  std::lock_guard lock(timers_->mutex);
  return Timer(timers_, timers_->add(line, namedLine(line) + delayMs, std::move(callback)));
}

// Never moves the line itself: it waits for another thread to carry the line to the deadline, and
// returns false when stop ends the wait first.
bool FastClock::waitUntil(std::string_view line, std::uint64_t deadlineMs, std::stop_token stop) {
  std::unique_lock lock(timers_->mutex);
  const std::uint64_t& time = namedLine(line);
  return timers_->changed.wait(lock, stop, [&] { return time >= deadlineMs; });
}

// A bound thread parked here carries its line from timer to timer for as long as timers remain; an
// unbound one only waits for stop.
void FastClock::waitUntilStopped(std::stop_token stop) {
  std::unique_lock lock(timers_->mutex);
  const std::string* name = boundLine;
  const auto next = [&]() -> std::shared_ptr<detail::TimerEntry> {
    return name ? timers_->earliestOn(*name) : nullptr;
  };
  while (!stop.stop_requested()) {
    if (const auto due = next()) {
      moveLine(namedLine(*name), due->deadlineMs);
      timers_->run(due, lock);
    } else {
      // A timer started on the line meanwhile wakes the wait as well.
      timers_->changed.wait(lock, stop, [&] { return next() != nullptr; });
    }
  }
}

// Unlike sleepMs, a stall does not move the line: it waits for other threads to move the bound
// line ms further, and an unbound thread waits only for the interruption and reports false.
bool FastClock::stallMs(std::uint64_t ms, std::stop_token interruption) {
  std::unique_lock lock(timers_->mutex);
  if (!boundLine) {
    timers_->changed.wait(lock, interruption, [] { return false; });
    return false;
  }
  const std::uint64_t& line = namedLine(*boundLine);
  const std::uint64_t endMs = line + ms;
  return timers_->changed.wait(lock, interruption, [&] { return line >= endMs; });
}

void install(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(clockMutex);
  installedClock = std::move(clock);
}

std::shared_ptr<Clock> current() {
  std::lock_guard lock(clockMutex);
  // Without an earlier install, code runs on the real steady clock.
  if (!installedClock) installedClock = std::make_shared<SteadyClock>();
  return installedClock;
}

std::uint64_t tickMs() { return current()->nowMs(); }

bool sleepMs(std::uint64_t ms, std::stop_token stop) { return current()->sleepMs(ms, std::move(stop)); }

std::uint64_t nowMs(std::string_view line) { return current()->lineNowMs(line); }

Timer startTimer(std::string_view line, std::uint64_t delayMs, std::function<void()> callback) {
  return current()->startTimer(line, delayMs, std::move(callback));
}

bool waitUntil(std::string_view line, std::uint64_t deadlineMs, std::stop_token stop) {
  return current()->waitUntil(line, deadlineMs, std::move(stop));
}

void waitUntilStopped(std::stop_token stop) { current()->waitUntilStopped(std::move(stop)); }

bool stallMs(std::uint64_t ms, std::stop_token interruption) {
  return current()->stallMs(ms, std::move(interruption));
}

// The earlier binding is kept so that scopes nest; the destructor puts it back.
ScopedTimeLine::ScopedTimeLine(std::string line)
    : line_(std::move(line)), previous_(std::exchange(boundLine, &line_)) {}

ScopedTimeLine::~ScopedTimeLine() { boundLine = previous_; }

// The clock in force before, possibly a SteadyClock made just now by current(), is put back when
// the scope ends.
ScopedFastClock::ScopedFastClock() : previous_(current()) { install(std::make_shared<FastClock>()); }

ScopedFastClock::~ScopedFastClock() { install(previous_); }

}  // namespace platform::clock
