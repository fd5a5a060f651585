#include "Intelligence/FrameSearch/FrameEmbedderThread.h"

namespace murmory::ai {

FrameEmbedderThread::FrameEmbedderThread(std::string name, platform::QualityOfService quality)
    : loop_(std::make_shared<Loop>()) {
  // The thread holds the loop itself: it ends on its own once stopped and drained.
  platform::startDetachedThread(std::move(name), quality, stackBytes, [loop = loop_] { loop->run(); });
}

FrameEmbedderThread::~FrameEmbedderThread() { stop(); }

void FrameEmbedderThread::stop() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopRequested = true;
  }
  loop_->condition.notify_all();
}

void FrameEmbedderThread::Loop::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex);
      condition.wait(lock, [this] { return !jobs.empty() || stopRequested; });
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    // Jobs run with the lock released, so submit and stop never wait for a running call.
    job();
  }
}

bool FrameEmbedderThread::Loop::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex);
    if (stopRequested) return false;
    jobs.push_back(std::move(job));
  }
  condition.notify_one();
  return true;
}

}  // namespace murmory::ai
