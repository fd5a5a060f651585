#pragma once
// Time limits that keep a mux bounded: the budget with its overall-limit formula, a deadline on
// the steady clock whose limit can move once the media's length is known, a race of an operation
// against a deadline, and the cancellation handle through which the racing parts stop each other.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace murmory::sonvelt {

struct MuxBudget {
  double noProgressTimeout = 30;       // longest the transfer may go without writing a sample
  double overallBase = 120;            // overall limit before the media length counts
  double overallPerMediaSecond = 0.5;  // added per second of video
  double overallCap = 14400;           // largest overall limit
  double validationTimeout = 20;       // limit of the per-sample validation

  static const MuxBudget standard;
  bool operator==(const MuxBudget&) const = default;

  // Overall limit in seconds for `mediaDuration` seconds of video: the cap for NaN or infinity.
  double overall(double mediaDuration) const;
};

// A deadline counted from a fixed start on the steady clock. Thread-safe.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // `seconds` not finite or not positive: due at once; too long to represent: never due.
  explicit Deadline(double seconds, Clock::time_point from = Clock::now());

  // Moves the expiry to `seconds` after the original start (never after now).
  void reset(double seconds);
  bool isExpired() const;
  Clock::time_point expiry() const;
  Clock::time_point start() const { return start_; }
  // Returns once the deadline is due, or false early when `stop` is requested. Honours a reset
  // made while waiting.
  bool wait(std::stop_token stop = {}) const;

 private:
  static Clock::time_point offset(Clock::time_point start, double seconds);

  const Clock::time_point start_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Clock::time_point expiry_;
};

// Thrown by withDeadline when the deadline won.
class DeadlineExceeded : public std::runtime_error {
 public:
  DeadlineExceeded() : std::runtime_error("Deadline exceeded") {}
};

// The shared state of one mux: whether it was cancelled and which stage runs. Thread-safe.
class MuxCancellationHandle {
 public:
  void cancel();
  bool isCancelled() const;
  void setStage(std::string stage);
  std::string stage() const;

 private:
  mutable std::mutex mutex_;
  bool isCancelled_ = false;
  std::string stage_ = "prepare";
};

// Runs `operation(stopToken)` on its own thread and races it against `deadline`. The operation's
// value or exception is returned or rethrown. When the deadline comes first, `onTimeout` is called
// once, the operation's stop token is requested, and the call waits for the operation to end
// before throwing DeadlineExceeded (whatever the operation then returned), so nothing of it is
// left running. `outerStop` (the caller's cancellation) is forwarded to the operation.
template <class Fn>
auto withDeadline(const Deadline& deadline, const std::function<void()>& onTimeout, Fn operation,
                  std::stop_token outerStop = {}) -> std::invoke_result_t<Fn, std::stop_token> {
  using T = std::invoke_result_t<Fn, std::stop_token>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any done;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  Shared shared;
  std::stop_source operationStop;
  std::stop_callback forward(outerStop, [&] { operationStop.request_stop(); });
  std::jthread worker([&, token = operationStop.get_token()] {
    try {
      if constexpr (std::is_void_v<T>) {
        operation(token);
        std::lock_guard lock(shared.mutex);
        shared.value.emplace(true);
      } else {
        T result = operation(token);
        std::lock_guard lock(shared.mutex);
        shared.value.emplace(std::move(result));
      }
    } catch (...) {
      std::lock_guard lock(shared.mutex);
      shared.error = std::current_exception();
    }
    std::lock_guard lock(shared.mutex);
    shared.finished = true;
    shared.done.notify_all();
  });

  bool timedOut = false;
  {
    std::unique_lock lock(shared.mutex);
    while (!shared.finished) {
      // Poll so that a reset of the deadline while waiting takes effect.
      const auto limit = std::min(deadline.expiry(), Deadline::Clock::now() + std::chrono::milliseconds(250));
      shared.done.wait_until(lock, limit, [&] { return shared.finished; });
      if (!shared.finished && deadline.isExpired()) {
        timedOut = true;
        break;
      }
    }
  }
  if (timedOut) {
    if (onTimeout) onTimeout();
    operationStop.request_stop();
    worker.join();
    throw DeadlineExceeded();
  }
  worker.join();
  if (shared.error) std::rethrow_exception(shared.error);
  if constexpr (!std::is_void_v<T>) return std::move(*shared.value);
}

}  // namespace murmory::sonvelt
