#include "Platform/PeriodicTimer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace murmory::platform {

struct PeriodicTimer::State {
  State(asio::any_io_executor executor, std::function<Duration()> delay, std::function<void()> work)
      : strand(asio::make_strand(std::move(executor))), timer(strand), nextDelay(std::move(delay)), tick(std::move(work)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched only on the strand
  std::function<Duration()> nextDelay;
  std::function<void()> tick;
  std::mutex mutex;
  std::condition_variable idle;
  bool cancelled = false;
  bool ticking = false;
  std::thread::id tickThread;

  static void arm(const std::shared_ptr<State>& self) {
    self->timer.expires_after(self->nextDelay());
    self->timer.async_wait([self](const asio::error_code&) {
      {
        std::lock_guard lock(self->mutex);
        if (self->cancelled) return;
        self->ticking = true;
        self->tickThread = std::this_thread::get_id();
      }
      try {
        self->tick();
      } catch (...) {
        // A failing tick is the tick's own affair; the cadence goes on.
      }
      {
        std::lock_guard lock(self->mutex);
        self->ticking = false;
        self->tickThread = {};
        if (self->cancelled) {
          self->idle.notify_all();
          return;
        }
      }
      self->idle.notify_all();
      arm(self);
    });
  }
};

PeriodicTimer::PeriodicTimer(asio::any_io_executor executor, Duration interval, std::function<void()> tick)
    : PeriodicTimer(std::move(executor), [interval] { return interval; }, std::move(tick)) {}

PeriodicTimer::PeriodicTimer(asio::any_io_executor executor, std::function<Duration()> nextDelay,
                             std::function<void()> tick)
    : state_(std::make_shared<State>(std::move(executor), std::move(nextDelay), std::move(tick))) {
  // Posted, not dispatched: arming asks nextDelay(), which may take a lock its creator holds.
  asio::post(state_->strand, [state = state_] { State::arm(state); });
}

PeriodicTimer& PeriodicTimer::operator=(PeriodicTimer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

PeriodicTimer::~PeriodicTimer() { cancel(); }

void PeriodicTimer::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  // The pending wait ends now rather than at its expiry, releasing the state.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

void PeriodicTimer::stop() {
  if (!state_) return;
  cancel();
  std::unique_lock lock(state_->mutex);
  if (state_->tickThread == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [&] { return !state_->ticking; });
}

bool PeriodicTimer::isRunning() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->cancelled;
}

}  // namespace murmory::platform
