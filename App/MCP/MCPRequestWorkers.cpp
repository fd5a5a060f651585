#include "App/MCP/MCPRequestWorkers.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>

#include "Platform/Logger.h"

namespace murmory::app {

namespace {

using Clock = std::chrono::steady_clock;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A task that throws ends there, logged; the thread that ran it goes on.
void runToEnd(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    static const platform::Logger log("MCP");
    log.error("An MCP request ended with {}", platform::failure(std::current_exception()));
  }
}

}  // namespace

MCPRequestWorkers::MCPRequestWorkers(std::size_t maxThreads, std::chrono::microseconds spin)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)), spin_(spin) {}

MCPRequestWorkers::~MCPRequestWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
  // Nothing left behind if no thread could ever be made.
  for (auto& task : queue_) runToEnd(task);
}

void MCPRequestWorkers::submit(std::function<void()> task) {
  bool notify = false;
  bool runHere = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    const std::size_t spinning = waiting_ - sleeping_;
    // Spinning threads take what they can; a sleeper is woken only for the rest, and a thread is
    // made only when no waiting thread is left for it.
    notify = sleeping_ > 0 && queue_.size() > spinning;
    if (queue_.size() > waiting_ && threads_.size() < maxThreads_ && !stopping_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        runHere = threads_.empty();  // no thread at all: better late on the caller than never
      }
    }
    if (runHere) {
      task = std::move(queue_.back());
      queue_.pop_back();
      queued_.store(queue_.size(), std::memory_order_release);
    }
  }
  if (notify) wake_.notify_one();
  if (runHere) runToEnd(task);
}

std::size_t MCPRequestWorkers::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void MCPRequestWorkers::work() {
  Clock::time_point spinUntil = Clock::time_point::min();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      runToEnd(task);
      task = nullptr;  // what the task holds goes before this thread waits
      spinUntil = Clock::now() + spin_;
      lock.lock();
      trimDue_ = true;
      continue;
    }
    if (stopping_) return;
    ++waiting_;
    if (Clock::now() < spinUntil) {
      lock.unlock();
      while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < spinUntil) cpuRelax();
      lock.lock();
    } else if (trimDue_ && sleeping_ + 1 == threads_.size()) {
      // The last thread of a burst of requests to go to sleep hands back what the burst freed: each
      // thread's allocator keeps its freed memory otherwise, and after a busy AI app the idle
      // process stayed hundreds of megabytes larger.
      trimDue_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    } else {
      ++sleeping_;
      wake_.wait(lock);
      --sleeping_;
    }
    --waiting_;
  }
}

}  // namespace murmory::app
