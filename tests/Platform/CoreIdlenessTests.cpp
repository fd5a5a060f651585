#include "Platform/CoreIdleness.h"

#include <gtest/gtest.h>

namespace murmory::platform {
namespace {

TEST(CoreIdlenessTest, IdleCoresAreEachUsableCoresIdleShareBetweenTwoReadings) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const char* earlier =
      "cpu  400 0 40 400 0 0 0 0 0 0\n"
      "cpu0 100 0 0 100 0 0 0 0 0 0\n"
      "cpu1 100 0 0 100 0 0 0 0 0 0\n"
      "cpu2 100 0 0 100 0 0 0 0 0 0\n"
      "cpu3 100 0 40 100 0 0 0 0 0 0\n"
      "intr 12345 1 2\n"
      "cpufreq 0\n";
  const char* later =
      "cpu  800 0 40 800 0 0 0 0 0 0\n"
      "cpu0 100 0 0 200 0 0 0 0 0 0\n"   // idle throughout
      "cpu1 200 0 0 100 0 0 0 0 0 0\n"   // busy throughout
      "cpu2 150 0 0 140 10 0 0 0 0 0\n"  // half idle, waiting for the disk counted idle
      "cpu3 100 0 40 100 0 0 0 0 0 0\n"  // no tick counted (offline)
      "intr 12399 1 2\n";
  const auto all = idleCoresBetween(parseCoreTimes(earlier), parseCoreTimes(later));
  ASSERT_TRUE(all);
  EXPECT_DOUBLE_EQ(*all, 1.5);
  // Cores the process may not run on do not count.
  const std::vector<int> usable{1, 2};
  const auto mine = idleCoresBetween(parseCoreTimes(earlier, usable), parseCoreTimes(later, usable));
  ASSERT_TRUE(mine);
  EXPECT_DOUBLE_EQ(*mine, 0.5);
  EXPECT_FALSE(idleCoresBetween(parseCoreTimes(earlier), parseCoreTimes(earlier)));
  EXPECT_TRUE(parseCoreTimes("not the kernel's text").empty());
}

TEST(CoreIdlenessTest, TheMachinesIdleCoresAreRead) {
  const auto idle = idleCoresNow();
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 0.0);
  EXPECT_LE(*idle, static_cast<double>(usableCoreNumbers().size()) + 0.01);
}

}  // namespace
}  // namespace murmory::platform
