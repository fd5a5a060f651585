#pragma once
// The hand-off between a capture thread and a media writer's own thread: the capture thread pushes,
// the writer's thread takes items one at a time and encodes them. Internal to the writers.
//
// Items carry a cost (frames, or microseconds of audio). Above `paceAbove` a push waits, but only
// while the writer keeps making progress: one that has been busy with a single item (a stalled disk,
// a very slow frame) for `stallLimit` is treated as stalled, and pushes stop waiting until the
// backlog is back under the mark or an item is done within `stallLimit` again (the writer is slow,
// no longer stuck). So input that outruns a working writer (a file read faster than real time, a
// starved CPU) is paced instead of lost, while capture never waits on a stuck writer for more than
// `stallLimit` once. Beyond `capacity` a push is refused; the caller counts it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace murmory::sonvelt::detail {

template <class Item>
class WriterQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::int64_t paceAbove = 0;
    std::int64_t capacity = 0;
    std::chrono::milliseconds stallLimit{250};
  };
  enum class Push { accepted, refused, closed };

  explicit WriterQueue(Limits limits) : limits_(limits) {}
  ~WriterQueue() { stop(); }
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Starts the writer's thread. `process` runs for every item, in order, on that thread. `tick`
  // (optional) runs on the same thread every `tickInterval` while started, between items.
  void start(std::function<void(Item&)> process, std::function<void()> tick = {},
             std::chrono::milliseconds tickInterval = std::chrono::milliseconds(500)) {
    std::lock_guard control(controlMutex_);
    stopLocked();
    std::lock_guard guard(mutex_);
    open_ = true;
    running_ = true;
    stalled_ = false;
    lastProgress_ = Clock::now();
    process_ = std::move(process);
    tick_ = std::move(tick);
    tickInterval_ = tickInterval;
    thread_ = std::jthread([this](std::stop_token token) { run(token); });
  }

  // Stops taking new items, lets the thread finish what is queued and joins it. Idempotent; not
  // to be called on the writer's own thread.
  void stop() {
    std::lock_guard control(controlMutex_);
    stopLocked();
  }

  bool isOpen() const {
    std::lock_guard guard(mutex_);
    return open_;
  }

  Push push(Item item, std::int64_t cost) {
    std::unique_lock lock(mutex_);
    if (!open_) return Push::closed;
    if (queuedCost_ == 0) lastProgress_ = Clock::now();  // an idle writer's clock starts now
    while (open_ && cost > 0 && !stalled_ && queuedCost_ + cost > limits_.paceAbove && queuedCost_ > 0) {
      const auto deadline = lastProgress_ + limits_.stallLimit;
      if (Clock::now() >= deadline) {
        stalled_ = true;
        stalledNow_ = true;
        break;
      }
      changed_.wait_until(lock, deadline);
    }
    if (!open_) return Push::closed;
    if (queuedCost_ + cost > limits_.capacity && queuedCost_ > 0) return Push::refused;
    queuedCost_ += cost;
    items_.emplace_back(std::move(item), cost);
    ++pushed_;
    changed_.notify_all();
    return Push::accepted;
  }

  // True once after pushes started treating the writer as stalled (for a log line per stall).
  bool takeStallStart() {
    std::lock_guard guard(mutex_);
    return std::exchange(stalledNow_, false);
  }

  // Waits until every item pushed so far has been processed (or the thread is gone).
  void drain() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    changed_.wait(lock, [&] { return done_ >= target || !running_; });
  }

 private:
  void stopLocked() {
    std::jthread worker;
    {
      std::lock_guard guard(mutex_);
      open_ = false;
      worker = std::move(thread_);
      if (!worker.joinable()) return;
      worker.request_stop();  // under the lock, so the thread cannot miss it between check and wait
    }
    changed_.notify_all();
    worker.join();
  }

  void run(std::stop_token token) {
    auto nextTick = Clock::now() + tickInterval_;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (items_.empty()) {
        if (token.stop_requested()) break;
        if (tick_) {
          changed_.wait_until(lock, nextTick, [&] { return !items_.empty() || token.stop_requested(); });
        } else {
          changed_.wait(lock, [&] { return !items_.empty() || token.stop_requested(); });
        }
      }
      if (tick_ && Clock::now() >= nextTick && !token.stop_requested()) {
        nextTick = Clock::now() + tickInterval_;
        lock.unlock();
        tick_();
        lock.lock();
        continue;
      }
      if (items_.empty()) continue;
      auto [item, cost] = std::move(items_.front());
      items_.pop_front();
      const auto began = Clock::now();
      lastProgress_ = began;
      lock.unlock();
      process_(item);
      lock.lock();
      queuedCost_ -= cost;
      ++done_;
      lastProgress_ = Clock::now();
      // After one stuck item (a key frame on a starved processor) the rest may come a little slower
      // than the input: pacing again keeps them evenly, where taking pushes until the backlog was
      // gone refused every other one for good.
      if (queuedCost_ <= limits_.paceAbove || lastProgress_ - began < limits_.stallLimit) stalled_ = false;
      changed_.notify_all();
    }
    done_ = pushed_;
    running_ = false;
    changed_.notify_all();
  }

  const Limits limits_;
  std::mutex controlMutex_;  // one start or stop at a time
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Item, std::int64_t>> items_;
  std::int64_t queuedCost_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  Clock::time_point lastProgress_ = Clock::now();
  bool open_ = false;
  bool running_ = false;
  bool stalled_ = false;
  bool stalledNow_ = false;
  std::function<void(Item&)> process_;
  std::function<void()> tick_;
  std::chrono::milliseconds tickInterval_{500};
  std::jthread thread_;
};

}  // namespace murmory::sonvelt::detail
