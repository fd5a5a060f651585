#include "Sonvelt/CaptureTaskQueue.h"

#include <future>

#include "Platform/Concurrency.h"

namespace murmory::sonvelt {

CaptureTaskQueue::CaptureTaskQueue() : strand_(asio::make_strand(platform::recordingPool().get_executor())) {}

void CaptureTaskQueue::post(std::function<void()> task) { poster().post(std::move(task)); }

void CaptureTaskQueue::Poster::post(std::function<void()> task) const {
  asio::post(strand_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the queue goes on.
    }
  });
}

void CaptureTaskQueue::waitUntilIdle() {
  std::promise<void> reached;
  auto future = reached.get_future();
  asio::post(strand_, [&reached] { reached.set_value(); });
  future.wait();
}

}  // namespace murmory::sonvelt
