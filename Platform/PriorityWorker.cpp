#include "Platform/PriorityWorker.h"

namespace murmory::platform {

PriorityWorker::PriorityWorker() : thread_([this] { loop(); }) {}

PriorityWorker::~PriorityWorker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PriorityWorker::holdBackground(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  wake_.notify_all();
}

bool PriorityWorker::isBackgroundHeld() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t PriorityWorker::waitingJobs() const {
  std::lock_guard lock(mutex_);
  return urgent_.size() + background_.size();
}

void PriorityWorker::stop() {
  std::deque<Entry> waiting;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    runningStop_.request_stop();
    for (auto& e : urgent_) waiting.push_back(std::move(e));
    for (auto& e : background_) waiting.push_back(std::move(e));
    urgent_.clear();
    background_.clear();
  }
  wake_.notify_all();
  // Outside the lock: resuming a caller may queue another job, which is refused.
  for (auto& entry : waiting) entry.cancel();
}

bool PriorityWorker::enqueue(Priority priority, Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    (priority == Priority::urgent ? urgent_ : background_).push_back(std::move(entry));
  }
  wake_.notify_all();
  return true;
}

void PriorityWorker::loop() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !urgent_.empty() || (!held_ && !background_.empty()); });
      if (stopping_) return;
      auto& queue = !urgent_.empty() ? urgent_ : background_;
      entry = std::move(queue.front());
      queue.pop_front();
      runningStop_ = entry.stop;
    }
    entry.run();
    std::lock_guard lock(mutex_);
    runningStop_ = std::stop_source(std::nostopstate);
  }
}

}  // namespace murmory::platform
