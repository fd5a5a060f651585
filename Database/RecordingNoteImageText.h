#pragma once
// The handle of one background reading of a recording's note-picture text. Copies share one
// state; every member is safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace murmory::db {

class NoteImageTextTask {
 public:
  NoteImageTextTask() : state_(std::make_shared<State>()) {}

  // Asks the reading to stop before its next picture. Idempotent.
  void cancel() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->cancelled = true;
  }
  bool isCancelled() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->cancelled;
  }
  // Called once by the reading when it has ended; wakes every waiter.
  void markFinished() {
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      state_->finished = true;
    }
    state_->changed.notify_all();
  }
  bool isFinished() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->finished;
  }
  // Waits until the reading has ended or `limit` has passed; true when it has ended.
  bool waitFor(std::chrono::steady_clock::duration limit) const {
    std::unique_lock<std::mutex> guard(state_->mutex);
    return state_->changed.wait_for(guard, limit, [&] { return state_->finished; });
  }

  bool operator==(const NoteImageTextTask& other) const { return state_ == other.state_; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace murmory::db
