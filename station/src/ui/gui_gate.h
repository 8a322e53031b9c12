#pragma once
// Hands tasks to the window's thread, queued, while the window lives. A
// thread may outlive the window (a worker left behind inside a drive's
// command, a timer's thread): once the window closes the gate, its posts do
// nothing, and it never touches the window being destroyed.

#include <QObject>
#include <functional>
#include <mutex>

namespace fleetburn::ui {

class GuiGate {
 public:
  explicit GuiGate(QObject* target) : target_(target) {}

  void post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    if (target_ != nullptr) QMetaObject::invokeMethod(target_, std::move(task), Qt::QueuedConnection);
  }
  // From the window's destructor, before anything of it goes.
  void close() {
    const std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* target_;
};

}  // namespace fleetburn::ui
