#include "Platform/WindowFramePacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A window redrawn every period (a moving picture at the stream's rate), each change heard a little
// late, and the reader, when it waits for a read to be due, woken a little after it (its wait is
// rounded up to a whole millisecond, and a busy machine wakes threads late): every picture gets a
// read of its own, none is folded into the next one's read, and the reads never outrun the period.
TEST(WindowFramePacingTest, AWindowChangingAtTheStreamsRateHasEveryPictureReadThoughReadsComeLate) {
  const auto period = std::chrono::nanoseconds(33'333'333);
  using Lateness = std::chrono::microseconds (*)(int picture);
  const struct {
    const char* name;
    Lateness heard;  // after the picture is drawn
    Lateness woken;  // after the read was due
  } cases[] = {
      {"heard at once, woken on time", [](int) { return 0us; }, [](int) { return 0us; }},
      {"heard 2 ms late, woken on time", [](int) { return 2000us; }, [](int) { return 0us; }},
      {"heard at once, woken 1.1 ms late", [](int) { return 0us; }, [](int) { return 1100us; }},
      {"heard and woken late by varying amounts",
       [](int picture) { return std::chrono::microseconds(300 + (picture * 7919) % 1700); },
       [](int picture) { return std::chrono::microseconds(1000 + (picture * 104729) % 900); }},
      {"woken 12 ms late now and then", [](int) { return 200us; },
       [](int picture) { return picture % 40 == 0 ? 12000us : 1000us; }},
  };
  constexpr int pictures = 1800;  // a minute at 30 a second
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::time_point(1000s);
    WindowFramePacing pacing(period);
    std::vector<Clock::time_point> reads;
    int folded = 0;  // pictures replaced before any read saw them
    int missed = 0;  // as the pacing counts them
    for (int k = 0; k < pictures; ++k) {
      const auto heard = t0 + k * period + c.heard(k);
      pacing.changed(heard);
      const auto due = pacing.nextRead();
      ASSERT_TRUE(due);
      const auto at = heard >= *due ? heard : *due + c.woken(k);
      // The read sees the newest picture drawn by then; any older one since the last read is lost.
      int newest = k;
      while (newest + 1 < pictures && t0 + (newest + 1) * period <= at) ++newest;
      folded += newest - k;
      missed += pacing.read(at);
      reads.push_back(at);
      k = newest;
    }
    EXPECT_EQ(folded, 0);
    EXPECT_EQ(missed, 0);
    for (std::size_t i = 1; i < reads.size(); ++i) ASSERT_GE(reads[i] - reads[i - 1], period * 3 / 4) << i;
    EXPECT_GE(reads.back() - reads.front(), (static_cast<long>(reads.size()) - 2) * period);
  }
}

// A reader that the processor keeps from its reads now and then (a busy machine): the pictures no
// read saw are counted, so that the stream can say how many frames it lost; a change heard long
// after a still stretch lost none.
TEST(WindowFramePacingTest, CountsThePicturesAReaderThatCameLateNeverRead) {
  const auto period = std::chrono::nanoseconds(33'333'333);
  const struct {
    const char* name;
    int every;                         // pictures between two late wake-ups
    std::chrono::microseconds late;    // how late the reader wakes then (otherwise 1 ms)
  } cases[] = {
      {"on time", 0, 0us},
      {"a period and a half late every 100 pictures", 100, 50000us},
      {"nearly two and a half periods late every 37 pictures", 37, 80000us},
      {"late by most of a period every 10 pictures", 10, 30000us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::time_point(1000s);
    WindowFramePacing pacing(period);
    int folded = 0, missed = 0;
    for (int k = 0; k < 1800; ++k) {
      const auto drawn = t0 + k * period;
      pacing.changed(drawn);
      const auto due = *pacing.nextRead();
      const auto woken = c.every > 0 && k % c.every == c.every - 1 ? c.late : 1000us;
      const auto at = drawn >= due ? drawn : due + woken;
      int newest = k;
      while (newest + 1 < 1800 && t0 + (newest + 1) * period <= at) ++newest;
      folded += newest - k;
      missed += pacing.read(at);
      k = newest;
    }
    EXPECT_EQ(missed, folded);
  }
  WindowFramePacing still(period);
  const auto t0 = Clock::time_point(1000s);
  still.read(t0);
  still.changed(t0 + 10s);
  EXPECT_EQ(still.read(t0 + 10s + 2ms), 0);
}

}  // namespace
}  // namespace murmory::platform
