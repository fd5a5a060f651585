// The process's spin control over the real libgomp the model runtimes load: stopping the spin holds
// an idle team larger than the process's cores (which makes libgomp throttle every team's spin), and
// letting it go ends that team.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/ComputeThreadBudget.h"
#include "support/Eventually.h"

namespace murmory::platform {
namespace {

int threadsNamed(const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(ComputeSpinningTest, StoppingTheSpinHoldsATeamLargerThanTheCoresUntilItIsLetGo) {
  const auto control = liveComputeSpinControl();
  ASSERT_TRUE(control.setSpinning && control.othersReady) << "libgomp is loaded with the runtimes";
  EXPECT_TRUE(control.othersReady().has_value());
  control.setSpinning(false);
  EXPECT_TRUE(testing::eventually([] { return threadsNamed("compute-nospin") > ComputeThreadBudget::usableCores(); }));
  control.setSpinning(true);
  EXPECT_TRUE(testing::eventually([] { return threadsNamed("compute-nospin") == 0; }));
}

}  // namespace
}  // namespace murmory::platform
