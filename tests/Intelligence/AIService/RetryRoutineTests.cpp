// The retry routine: attempt limits, classification and the wait it chooses, on a manual clock.
#include "Intelligence/RAG/RetryRoutine.h"

#include <gtest/gtest.h>

#include <limits>

#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {
namespace {

using platform::UrlError;
using platform::UrlErrorCode;

// Sleeps end at once; the clock keeps what it was asked to wait.
class RecordingClock : public ServiceClock {
 public:
  TimePoint now() const override { return {}; }
  asio::awaitable<void> sleep(Duration duration) override {
    slept.push_back(std::chrono::duration<double>(duration).count());
    co_return;
  }
  std::vector<double> slept;
};

template <class T>
T runLocal(asio::awaitable<T> operation) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return future.get();
}

TEST(RetryRoutineTest, DelaySelectionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double backoff;
    std::optional<double> server;
    double wait;
  } cases[] = {{0.4, 30.0, 30.0}, {0.4, std::nullopt, 0.4}, {0.4, -1.0, 0.4}, {0.4, inf, 0.4}, {0.4, nan, 0.4},
               {nan, std::nullopt, 0}, {-0.0, std::nullopt, 0}, {2.0, 1.0, 2.0}, {0.1, 1e9, 300}, {0.1, 301.0, 300}};
  for (const auto& c : cases) EXPECT_EQ(RetryDelaySelector::select(c.backoff, c.server), c.wait) << c.backoff;
}

TEST(RetryRoutineTest, ClassificationTables) {
  for (int status : {408, 425, 429, 500, 599}) EXPECT_TRUE(RetryClassifier::isTransientHTTPStatus(status)) << status;
  for (int status : {407, 426, 499, 600, 200}) EXPECT_FALSE(RetryClassifier::isTransientHTTPStatus(status)) << status;
  auto ptr = [](auto error) { return std::make_exception_ptr(error); };
  EXPECT_TRUE(RetryClassifier::defaultShouldRetry(ptr(std::runtime_error("decoding"))));
  EXPECT_TRUE(RetryClassifier::defaultShouldRetry(ptr(UrlError(UrlErrorCode::timedOut, "t"))));
  EXPECT_TRUE(RetryClassifier::defaultShouldRetry(ptr(UrlError(UrlErrorCode::networkConnectionLost, "l"))));
  EXPECT_FALSE(RetryClassifier::defaultShouldRetry(ptr(UrlError(UrlErrorCode::cancelled, "c"))));
  EXPECT_FALSE(RetryClassifier::defaultShouldRetry(ptr(UrlError(UrlErrorCode::unsupportedURL, "u"))));
  EXPECT_FALSE(RetryClassifier::defaultShouldRetry(
      ptr(platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "c"))));
  EXPECT_TRUE(RetryClassifier::defaultShouldRetry(
      ptr(platform::ConcurrencyError(platform::ConcurrencyErrorCode::timedOut, "t"))));
}

// The doubling back-off, capped, with its jitter from half to whole.
TEST(RetryRoutineTest, BackoffTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RetryPolicy policy{5, 0.5, 3.0};
  struct Case {
    std::int64_t attempt;
    double unit;
    double wait;
  } cases[] = {{1, 1.0, 0.5}, {1, 0.0, 0.25}, {2, 1.0, 1.0}, {3, 0.5, 1.5}, {4, 1.0, 3.0}, {9, 1.0, 3.0},
               {2, -4.0, 0.5}, {2, 7.0, 1.0}, {2, nan, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(policy.backoff(c.attempt, c.unit), c.wait) << c.attempt << " " << c.unit;
  EXPECT_EQ((RetryPolicy{3, -1.0, 8.0}).backoff(1, 1.0), 0) << "a negative base waits nothing";
}

TEST(RetryRoutineTest, AttemptsWaitsAndRefusals) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    bool retryable;
    int runs;
    int retries;
    bool cancelled = false;
  } cases[] = {{"none", RetryPolicy::none, true, 1, 0},
               {"zero attempts", {0, 1, 1}, true, 1, 0},
               {"llm default", RetryPolicy::llmDefault, true, 3, 2},
               {"refused", RetryPolicy::llmDefault, false, 1, 0},
               {"cancelled, whatever the check says", RetryPolicy::llmDefault, true, 1, 0, true}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<RecordingClock>();
    int runs = 0, classified = 0;
    std::vector<double> waits;
    auto operation = [&]() -> asio::awaitable<int> {
      ++runs;
      if (c.cancelled) throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "cancelled");
      throw UrlError(UrlErrorCode::timedOut, "timed out");
      co_return 0;
    };
    auto should = [&](std::exception_ptr) {
      ++classified;
      return c.retryable;
    };
    // A server asking for a billion seconds waits five minutes of the test clock, not years.
    auto server = [](std::exception_ptr) -> std::optional<double> { return 1e9; };
    auto observe = [&](int, std::exception_ptr, double wait) { waits.push_back(wait); };
    if (c.cancelled) {
      EXPECT_THROW(runLocal(withRetry(c.policy, should, server, observe, operation, clock)), platform::ConcurrencyError);
    } else {
      EXPECT_THROW(runLocal(withRetry(c.policy, should, server, observe, operation, clock)), UrlError) << c.name;
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(static_cast<int>(waits.size()), c.retries) << c.name;
    for (double wait : waits) EXPECT_EQ(wait, 300) << c.name;
    EXPECT_EQ(clock->slept.size(), waits.size()) << c.name;
    for (double slept : clock->slept) EXPECT_NEAR(slept, 300, 1e-6) << c.name;
    if (c.policy.maxAttempts <= 1) {
      EXPECT_EQ(classified, 0) << c.name;
    }
  }
  int runs = 0;
  auto succeedSecond = [&]() -> asio::awaitable<int> {
    if (++runs == 1) throw std::runtime_error("once");
    co_return 7;
  };
  auto clock = std::make_shared<RecordingClock>();
  auto advance = [&](int, std::exception_ptr, double wait) {
    EXPECT_GE(wait, 0.25);
    EXPECT_LE(wait, 0.5);
  };
  EXPECT_EQ(runLocal(withRetry(RetryPolicy::llmDefault, RetryClassifier::defaultShouldRetry, {}, advance, succeedSecond, clock)), 7);
}

}  // namespace
}  // namespace murmory::ai
