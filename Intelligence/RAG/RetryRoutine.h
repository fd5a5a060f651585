#pragma once
// Retries of an asynchronous operation with exponential back-off, jitter and the wait a server asks
// for (at most five minutes: a Retry-After of years is a server gone wrong, not a plan).
#include <asio.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <random>

#include "Intelligence/RAG/AIServiceConfiguration.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {

struct RetryPolicy {
  int maxAttempts = 1;   // the first run included; below 1 counts as 1
  double baseDelay = 0;  // seconds before the second attempt, before jitter
  double maxDelay = 0;   // upper bound of the back-off, before jitter
  bool operator==(const RetryPolicy&) const = default;
  // The wait after failed attempt `attempt` (the first is 1): the doubling back-off up to maxDelay,
  // times a jitter from 0.5 to 1 that `unit` (0 to 1) picks; 0 when that is no number of seconds.
  double backoff(std::int64_t attempt, double unit) const;
  static const RetryPolicy none;
  static const RetryPolicy llmDefault;
};

struct RetryClassifier {
  // Every error but a cancellation or a URL error is retryable; URL errors only when transient
  // (time-outs, lost or refused connections, unknown hosts, no network, a bad server reply).
  static bool defaultShouldRetry(std::exception_ptr error);
  static bool isTransientHTTPStatus(int status);
};

struct RetryDelaySelector {
  static constexpr double maxServerDelaySeconds = 300;
  // The back-off (0 when negative or not finite), or a valid server delay when longer, capped at
  // maxServerDelaySeconds.
  static double select(double backoff, std::optional<double> serverDelay);
};

using RetryServerDelay = std::function<std::optional<double>(std::exception_ptr)>;
using RetryObserver = std::function<void(int attempt, std::exception_ptr error, double wait)>;

// Runs `operation` until it returns, a refused error or the attempt limit; waits on `clock`.
// A cancellation is never retried, and cancelling the caller during a wait ends the call with it.
template <class Operation>
auto withRetry(RetryPolicy policy, std::function<bool(std::exception_ptr)> shouldRetry, RetryServerDelay serverDelay,
               RetryObserver onRetry, Operation operation, std::shared_ptr<ServiceClock> clock = makeSteadyServiceClock())
    -> decltype(operation()) {
  const int limit = std::max(1, policy.maxAttempts);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr error;
    try {
      co_return co_await operation();
    } catch (...) {
      error = std::current_exception();
    }
    if (attempt >= limit || platform::isCancellation(error) || !shouldRetry(error)) std::rethrow_exception(error);
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const double backoff = policy.backoff(attempt, std::uniform_real_distribution<double>(0.0, 1.0)(random));
    double wait = RetryDelaySelector::select(backoff, serverDelay ? serverDelay(error) : std::nullopt);
    if (onRetry) onRetry(attempt, error, wait);
    co_await clock->sleep(seconds(wait));
  }
}

}  // namespace murmory::ai
