#include "Sonvelt/CaptureTaskQueue.h"

namespace murmory::sonvelt {

CaptureTaskQueue::CaptureTaskQueue() : state_(std::make_shared<State>()) {
  thread_ = std::thread(&CaptureTaskQueue::run, state_);
  threadId_ = thread_.get_id();
}

CaptureTaskQueue::~CaptureTaskQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (isQueueThread()) {
    thread_.detach();  // the thread owns the state too and ends after this task
  } else {
    thread_.join();
  }
}

void CaptureTaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->changed.notify_all();
}

void CaptureTaskQueue::waitUntilIdle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->tasks.empty() && !state_->busy; });
}

void CaptureTaskQueue::run(std::shared_ptr<State> state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->tasks.empty() || state->stopping; });
      if (state->tasks.empty()) return;  // stopping with nothing left
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
      state->busy = true;
    }
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the queue goes on.
    }
    task = nullptr;  // release what the task held before reporting idle
    {
      std::lock_guard lock(state->mutex);
      state->busy = false;
    }
    state->changed.notify_all();
  }
}

}  // namespace murmory::sonvelt
