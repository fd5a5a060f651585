#pragma once
// A serial queue on a thread of its own. Platform callbacks (a stream that stopped, a device that
// came or went) arrive on the back ends' threads, where they must not wait for the capture
// objects; they post here, and the capture objects handle them one at a time.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace murmory::sonvelt {

class CaptureTaskQueue {
 public:
  CaptureTaskQueue();
  // Runs what is queued, then ends the thread. Safe from a task of the queue itself (the owner
  // may be released by one): the thread then finishes on its own.
  ~CaptureTaskQueue();
  CaptureTaskQueue(const CaptureTaskQueue&) = delete;
  CaptureTaskQueue& operator=(const CaptureTaskQueue&) = delete;

  void post(std::function<void()> task);
  // Returns once every task posted before the call has run (never call it from a task).
  void waitUntilIdle();
  bool isQueueThread() const { return std::this_thread::get_id() == threadId_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool busy = false;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace murmory::sonvelt
