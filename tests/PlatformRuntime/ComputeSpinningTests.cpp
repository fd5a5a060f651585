// The process's spin control over the real libgomp the model runtimes load: stopping the spin holds
// an idle team larger than the process's cores (which makes libgomp throttle every team's spin), and
// letting it go ends that team.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Threads ready on cores the process may not use hold none of its cores: other work pinned to the
// machine's other cores (here the process's own busy threads, pinned there) does not narrow its
// computations, while the same threads on its own cores do.
TEST(ComputeSpinningTest, ReadyThreadsCountOnlyOnTheCoresTheProcessMayUse) {
  const auto cores = ComputeThreadBudget::usableCoreList();
  if (cores.size() < 2) GTEST_SKIP() << "needs two cores";
  const auto control = liveComputeSpinControl();
  ASSERT_TRUE(control.othersReady) << "libgomp is loaded with the runtimes";
  const auto pin = [](pthread_t thread, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
  };
  // The process may use the first core alone: the main thread's affinity is the process's.
  cpu_set_t before;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
  ASSERT_TRUE(pin(::pthread_self(), cores[0]));
  constexpr int busy = 16;
  struct Case {
    const char* name;
    int core;
    bool counted;
  };
  const Case cases[] = {
      {"on a core it may not use", cores[1], false},
      {"on its own core", cores[0], true},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < busy; ++i) {
      threads.emplace_back([&] {
        ++running;
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
      pin(threads.back().native_handle(), c.core);
    }
    EXPECT_TRUE(testing::eventually([&] { return running.load() == busy; })) << c.name;
    // The most of a few readings: every busy thread is ready at each, whichever runs.
    int most = 0;
    for (int reading = 0; reading < 5; ++reading) most = std::max(most, control.othersReady().value_or(-1));
    stop = true;
    for (auto& thread : threads) thread.join();
    if (c.counted)
      EXPECT_GE(most, busy) << c.name;
    else
      EXPECT_LT(most, busy) << c.name;
  }
  ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
}

}  // namespace
}  // namespace murmory::platform
