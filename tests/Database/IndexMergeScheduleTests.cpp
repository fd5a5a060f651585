#include "Database/Internal/IndexMergeSchedule.h"

#include <gtest/gtest.h>

namespace murmory::db {
namespace {

using namespace std::chrono_literals;
using Clock = IndexMergeSchedule::Clock;

TEST(IndexMergeScheduleTest, StepsFallDueOncePausedSavesAndEndWhenAStepFindsNothing) {
  const Clock::time_point t0{};
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  constexpr auto never = Clock::time_point::max();
  // quiet after a save 500 ms, at the latest 2 s after the last step
  IndexMergeSchedule schedule(t0, 500ms, 2000ms);
  struct Step {
    const char* what;
    enum { save, merged, nothing, nothingBesideASave } kind;
    std::chrono::milliseconds when;
    Clock::time_point due;
  };
  const Step steps[] = {
      // A library just opened may hold an earlier run's work.
      {"opened", Step::save, 0ms, at(500ms)},
      {"the first step finds nothing", Step::nothing, 500ms, never},
      {"a save", Step::save, 1000ms, at(1500ms)},
      {"another before the pause: the pause moves", Step::save, 1300ms, at(1800ms)},
      {"a step that found work: the next at once", Step::merged, 1800ms, at(1800ms)},
      {"saves without a pause: one step at the latest 2 s on", Step::save, 2000ms, at(2500ms)},
      {"", Step::save, 2400ms, at(2900ms)},
      {"", Step::save, 2800ms, at(3300ms)},
      {"", Step::save, 3200ms, at(3700ms)},
      {"", Step::save, 3600ms, at(3805ms)},
      {"", Step::merged, 3805ms, at(4100ms)},
      {"a save during a step that found nothing keeps the work due", Step::nothingBesideASave, 4100ms, at(4650ms)},
      {"then nothing is left", Step::nothing, 4650ms, never},
  };
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::save: schedule.saved(at(step.when)); break;
      case Step::merged: schedule.stepped(true, at(step.when), at(step.when + 5ms)); break;
      case Step::nothing: schedule.stepped(false, at(step.when), at(step.when + 5ms)); break;
      case Step::nothingBesideASave:
        schedule.saved(at(step.when + 50ms));
        schedule.stepped(false, at(step.when), at(step.when + 60ms));
        break;
    }
    EXPECT_EQ(schedule.due(), step.due) << step.what << " at " << step.when.count() << " ms";
  }
}

}  // namespace
}  // namespace murmory::db
