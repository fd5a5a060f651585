#include "Platform/WindowFramePacing.h"

#include <gtest/gtest.h>

namespace murmory::platform {
namespace {

using namespace std::chrono_literals;
using Clock = WindowFramePacing::Clock;

TEST(WindowFramePacingTest, ReadsOnChangeAtMostOncePerPeriod) {
  const auto t0 = Clock::time_point(1000s);
  const auto period = 33ms;
  const struct {
    const char* name;
    Clock::duration lastRead;  // after t0
    Clock::duration change;    // after t0; negative: no change since the read
    std::optional<Clock::duration> due;
  } cases[] = {
      {"nothing changed since the read", 0ms, -1ms, std::nullopt},
      {"a change right after a read waits out the period", 0ms, 5ms, 33ms},
      {"a change late in the period waits for its end", 0ms, 30ms, 33ms},
      {"a change after a long still stretch is read at once", 0ms, 10s, 33ms},
      {"a change just after the period is read at once", 0ms, 40ms, 33ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFramePacing pacing(period);
    pacing.read(t0 + c.lastRead);
    if (c.change >= 0ms) pacing.changed();
    const auto due = pacing.nextRead();
    ASSERT_EQ(due.has_value(), c.due.has_value());
    if (!due) continue;
    EXPECT_EQ(*due, t0 + *c.due);
    // Read when due or as soon as the change is heard, whichever is later.
    EXPECT_LE(std::max(*due, t0 + c.change) - (t0 + c.change), period);
  }
}

TEST(WindowFramePacingTest, TheFirstReadIsDueAtOnceAndEachReadTakesTheChangesBeforeIt) {
  WindowFramePacing pacing(100ms);
  ASSERT_TRUE(pacing.nextRead());
  EXPECT_LE(*pacing.nextRead(), Clock::now());
  const auto t = Clock::time_point(50s);
  pacing.changed();
  pacing.read(t);
  EXPECT_FALSE(pacing.nextRead());
  pacing.changed();
  pacing.changed();
  EXPECT_EQ(pacing.nextRead(), t + 100ms);
}

}  // namespace
}  // namespace murmory::platform
