#pragma once
// The one way to run something periodically: a steady_timer on an executor (a strand of it, so
// ticks never overlap), first tick one interval after the start. cancel() and destruction never
// wait: no tick starts after they return, but one already running finishes. stop() also waits for
// a running tick (unless called from the tick itself).
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace murmory::platform {

class PeriodicTimer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  PeriodicTimer() = default;
  PeriodicTimer(asio::any_io_executor executor, Duration interval, std::function<void()> tick);
  // The delay before each tick is asked for anew (a cadence that slows down after a while).
  PeriodicTimer(asio::any_io_executor executor, std::function<Duration()> nextDelay, std::function<void()> tick);
  PeriodicTimer(PeriodicTimer&&) noexcept = default;
  PeriodicTimer& operator=(PeriodicTimer&& other) noexcept;
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  ~PeriodicTimer();

  void cancel();
  void stop();
  bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmory::platform
