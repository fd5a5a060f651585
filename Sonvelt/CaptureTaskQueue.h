#pragma once
// A serial queue on the recording's pool (a strand of it), which searches and other work never
// fill. Platform callbacks (a stream that stopped, a device that came or went) arrive on the back
// ends' threads, where they must not wait for the capture objects; they post here, and the capture objects handle them one at a time,
// together with their periodic checks (timers on executor()). No thread of its own: a task may
// release the queue's owner.
#include <asio.hpp>

#include <functional>

namespace murmory::sonvelt {

class CaptureTaskQueue {
 public:
  CaptureTaskQueue();
  CaptureTaskQueue(const CaptureTaskQueue&) = delete;
  CaptureTaskQueue& operator=(const CaptureTaskQueue&) = delete;

  // Tasks already posted still run after the queue is gone; they hold what they use.
  void post(std::function<void()> task);
  // Returns once every task posted before the call has run (never call it from a task).
  void waitUntilIdle();
  bool isQueueThread() const { return strand_.running_in_this_thread(); }
  // For timers whose ticks must not overlap the queue's tasks.
  asio::any_io_executor executor() const { return strand_; }

  // Posts to the queue without holding its owner: what a platform callback keeps, so that the
  // owner's last reference is never dropped on the platform's own thread.
  class Poster {
   public:
    explicit Poster(asio::strand<asio::thread_pool::executor_type> strand) : strand_(std::move(strand)) {}
    void post(std::function<void()> task) const;

   private:
    asio::strand<asio::thread_pool::executor_type> strand_;
  };
  Poster poster() const { return Poster(strand_); }

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace murmory::sonvelt
