#include "Sonvelt/Deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace murmory::sonvelt {
namespace {
using namespace std::chrono_literals;

TEST(MuxBudgetTest, OverallLimitGrowsWithTheVideoUpToTheCap) {
  const MuxBudget& b = MuxBudget::standard;
  EXPECT_EQ(b.overall(0), 120);
  EXPECT_EQ(b.overall(3600), 1920);
  EXPECT_EQ(b.overall(30000), 14400);
  EXPECT_EQ(b.overall(-5), 120);
  EXPECT_EQ(b.overall(NAN), 14400);
  EXPECT_EQ(b.overall(INFINITY), 14400);
}

TEST(DeadlineTest, UnusableLengthsAreDueAtOnceAndHugeOnesNever) {
  for (double s : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    const Deadline d(s);
    EXPECT_TRUE(d.isExpired()) << s;
    EXPECT_TRUE(d.wait());
  }
  EXPECT_EQ(Deadline(1e30).expiry(), Deadline::Clock::time_point::max());
  EXPECT_FALSE(Deadline(1e30).isExpired());
}

TEST(DeadlineTest, AResetWhileWaitingIsHonouredFromTheOriginalStart) {
  Deadline d(3600);
  std::jthread shorten([&] {
    std::this_thread::sleep_for(50ms);
    d.reset(0.1);
  });
  const auto before = Deadline::Clock::now();
  EXPECT_TRUE(d.wait());
  EXPECT_LT(Deadline::Clock::now() - before, 1s);
  EXPECT_EQ(d.expiry(), d.start() + 100ms);
}

TEST(WithDeadlineTest, ReturnsTheOperationsValueWithoutCallingOnTimeout) {
  int timeouts = 0;
  const int value = withDeadline(Deadline(10), [&] { ++timeouts; }, [](std::stop_token) { return 42; });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(timeouts, 0);
  EXPECT_THROW(withDeadline(Deadline(10), {}, [](std::stop_token) -> int { throw std::logic_error("x"); }), std::logic_error);
}

TEST(WithDeadlineTest, OnTimeoutRunsOnceAndTheOperationHasEndedBeforeTheThrow) {
  std::atomic<int> timeouts = 0;
  std::atomic<bool> running = false;
  EXPECT_THROW(withDeadline(
                   Deadline(0.05), [&] { ++timeouts; },
                   [&](std::stop_token stop) {
                     running = true;
                     while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                     std::this_thread::sleep_for(20ms);  // a value produced after the timeout is dropped
                     running = false;
                     return 7;
                   }),
               DeadlineExceeded);
  EXPECT_EQ(timeouts, 1);
  EXPECT_FALSE(running);
}

TEST(WithDeadlineTest, TheCallersStopReachesTheOperation) {
  std::stop_source caller;
  std::jthread cancel([&] {
    std::this_thread::sleep_for(30ms);
    caller.request_stop();
  });
  const bool stopped = withDeadline(
      Deadline(10), {},
      [](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return true;
      },
      caller.get_token());
  EXPECT_TRUE(stopped);
}

TEST(MuxCancellationHandleTest, StartsInPrepareAndCancelsOneWay) {
  MuxCancellationHandle h;
  EXPECT_EQ(h.stage(), "prepare");
  EXPECT_FALSE(h.isCancelled());
  h.setStage("transfer");
  h.cancel();
  EXPECT_EQ(h.stage(), "transfer");
  EXPECT_TRUE(h.isCancelled());
}

}  // namespace
}  // namespace murmory::sonvelt
