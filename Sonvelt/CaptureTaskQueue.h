#pragma once
// A serial queue on a thread of its own. Platform callbacks (a stream that stopped, a device that
// came or went) arrive on the back ends' threads, where they must not wait for the capture
// objects; they post here, and the capture objects handle them one at a time.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace murmory::sonvelt {

class CaptureTaskQueue {
 public:
  CaptureTaskQueue();
  // Runs what is queued, then ends the thread.
  ~CaptureTaskQueue();
  CaptureTaskQueue(const CaptureTaskQueue&) = delete;
  CaptureTaskQueue& operator=(const CaptureTaskQueue&) = delete;

  void post(std::function<void()> task);
  // Returns once every task posted before the call has run (never call it from a task).
  void waitUntilIdle();
  bool isQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  std::jthread thread_;
};

}  // namespace murmory::sonvelt
