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

namespace murmory::ai {

struct RetryPolicy {
  int maxAttempts = 1;   // the first run included; below 1 counts as 1
  double baseDelay = 0;  // seconds before the second attempt, before jitter
  double maxDelay = 0;   // upper bound of the back-off, before jitter
  bool operator==(const RetryPolicy&) const = default;
  static const RetryPolicy none;
  static const RetryPolicy llmDefault;
};

struct RetryClassifier {
  // Every error but a URL error is retryable; URL errors only when transient (time-outs, lost or
  // refused connections, unknown hosts, no network, a bad server reply).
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
// Cancelling the caller during a wait ends the call with the cancellation.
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
    if (attempt >= limit || !shouldRetry(error)) std::rethrow_exception(error);
    double backoff = std::min(policy.maxDelay, policy.baseDelay * std::pow(2.0, attempt - 1));
    static thread_local std::mt19937_64 random{std::random_device{}()};
    backoff *= std::uniform_real_distribution<double>(0.5, 1.0)(random);
    double wait = RetryDelaySelector::select(backoff, serverDelay ? serverDelay(error) : std::nullopt);
    if (onRetry) onRetry(attempt, error, wait);
    co_await clock->sleep(seconds(wait));
  }
}

}  // namespace murmory::ai
