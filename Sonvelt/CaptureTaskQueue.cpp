#include "Sonvelt/CaptureTaskQueue.h"

namespace murmory::sonvelt {

CaptureTaskQueue::CaptureTaskQueue() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

CaptureTaskQueue::~CaptureTaskQueue() {
  thread_.request_stop();
  changed_.notify_all();
  if (isQueueThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void CaptureTaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void CaptureTaskQueue::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void CaptureTaskQueue::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [this] { return !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopped with nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
    }
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the queue goes on.
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace murmory::sonvelt
