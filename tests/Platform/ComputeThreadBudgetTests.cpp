#include "Platform/ComputeThreadBudget.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreIdleness.h"
#include "support/Eventually.h"

namespace murmory::platform {
namespace {

using testing::eventually;

TEST(ComputeThreadBudgetTest, TwoComputationsAtOnceTakeNoMoreThreadsThanTheBudget) {
  ComputeThreadBudget budget(4);
  std::latch bothRunning(2);
  std::atomic<int> held{0};
  std::vector<int> granted(2);
  auto computation = [&](int index) {
    return std::async(std::launch::async, [&, index] {
      return budget.run(3, {}, [&](int threads) {
        granted[index] = threads;
        held += threads;
        EXPECT_LE(held.load(), 4);
        bothRunning.arrive_and_wait();
        held -= threads;
      });
    });
  };
  auto first = computation(0);
  ASSERT_TRUE(eventually([&] { return budget.inUse() == 3; }));
  auto second = computation(1);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // The second took the one thread left rather than waiting for the first to end.
  EXPECT_EQ(granted[0], 3);
  EXPECT_EQ(granted[1], 1);
  EXPECT_EQ(budget.peakInUse(), 4);
  // Once both have ended, one computation may have them all again.
  int again = 0;
  EXPECT_TRUE(budget.run(4, {}, [&](int threads) { again = threads; }));
  EXPECT_EQ(again, 4);
  EXPECT_LE(budget.peakInUse(), 4);
}

TEST(ComputeThreadBudgetTest, AComputationWaitsWhileNoThreadIsFree) {
  ComputeThreadBudget budget(2);
  auto holder = budget.acquire(2);
  ASSERT_TRUE(holder);
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { return budget.run(1, {}, [&](int) { ran = true; }); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(ran.load());
  holder.reset();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(budget.peakInUse(), 2);
}

TEST(ComputeThreadBudgetTest, ThreadsGoToRequestsInTheOrderTheyWereAskedFor) {
  ComputeThreadBudget budget(1);
  auto holder = budget.acquire(1);
  std::mutex mutex;
  std::vector<int> order;
  auto request = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      auto lease = budget.acquire(1);
      std::lock_guard lock(mutex);
      order.push_back(id);
    });
  };
  auto first = request(1);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  auto second = request(2);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  holder.reset();
  first.get();
  second.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ComputeThreadBudgetTest, AStoppedRequestLeavesTheQueueWithoutRunning) {
  ComputeThreadBudget budget(1);
  auto holder = budget.acquire(1);
  std::stop_source stop;
  std::atomic<bool> ran{false};
  auto stopped = std::async(std::launch::async, [&] { return budget.run(1, stop.get_token(), [&](int) { ran = true; }); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  auto next = std::async(std::launch::async, [&] { return budget.acquire(1).has_value(); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(ran.load());
  // The request behind the stopped one is served once threads come back.
  holder.reset();
  EXPECT_TRUE(next.get());
}

TEST(ComputeThreadBudgetTest, WantedThreadsAreClampedToTheBudget) {
  ComputeThreadBudget budget(3);
  EXPECT_EQ(budget.acquire(0)->threads(), 1);
  EXPECT_EQ(budget.acquire(-5)->threads(), 1);
  EXPECT_EQ(budget.acquire(100)->threads(), 3);
  EXPECT_EQ(ComputeThreadBudget(0).capacity(), 1);
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool threadLives(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

TEST(ComputeThreadBudgetTest, ComputationsReuseAnIdleComputeThreadWhichEndsWhenLeftIdle) {
  ComputeThreadBudget budget(2, std::chrono::milliseconds(100));
  pid_t first = 0, second = 0;
  ASSERT_TRUE(budget.run(2, {}, [&](int) { first = currentTid(); }));
  ASSERT_TRUE(budget.run(2, {}, [&](int) { second = currentTid(); }));
  EXPECT_NE(first, currentTid());
  // The second found the first's thread (and the team its runtime keeps there) warm.
  EXPECT_EQ(second, first);
  // Its threads stay counted while it waits for more work, and come back once it has ended.
  EXPECT_EQ(budget.inUse(), 2);
  EXPECT_TRUE(eventually([&] { return !threadLives(first); }));
  auto lease = budget.acquire(2);
  EXPECT_EQ(lease->threads(), 2);
}

TEST(ComputeThreadBudgetTest, AnIdleComputeThreadEndsEarlyWhenARequestNeedsItsThreads) {
  ComputeThreadBudget budget(2, std::chrono::hours(1));
  pid_t normal = 0, nicer = 0;
  ASSERT_TRUE(budget.run(2, {}, [&](int) { normal = currentTid(); }));
  // A lower priority needs a thread of its own; the idle one holding the budget makes room.
  int granted = 0;
  ASSERT_TRUE(budget.run(2, {}, [&](int threads) { nicer = currentTid(), granted = threads; }, {.niceness = 5}));
  EXPECT_NE(nicer, normal);
  EXPECT_EQ(granted, 2);
  EXPECT_FALSE(threadLives(normal));
  EXPECT_LE(budget.peakInUse(), 2);
}

TEST(ComputeThreadBudgetTest, ALowPriorityComputationRunsNicerThanItsCaller) {
  ComputeThreadBudget budget(1);
  const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()));
  int computingNice = callerNice;
  ASSERT_TRUE(budget.run(1, {}, [&](int) { computingNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid())); },
                         {.niceness = 10}));
  EXPECT_EQ(computingNice, std::min(callerNice + 10, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid())), callerNice);
}

int currentNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid())); }

TEST(ComputeThreadBudgetTest, EachComputationRunsAtItsCallersPriorityWhicheverComputationRanBefore) {
  // One after another on one budget whose compute threads stay, so each may find an earlier one idle.
  ComputeThreadBudget budget(2, std::chrono::hours(1));
  const int base = currentNice();
  struct Case {
    int callerAbove;  // the calling thread's nice value above this test's
    int niceness;
    int expectedAbove;
  };
  const Case cases[] = {{5, 0, 5}, {0, 0, 0}, {0, 3, 3}, {5, 3, 8}, {0, 0, 0}};
  for (const auto& c : cases) {
    int computingNice = 0;
    std::thread caller([&] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), base + c.callerAbove);
      budget.run(2, {}, [&](int) { computingNice = currentNice(); }, {.niceness = c.niceness});
    });
    caller.join();
    EXPECT_EQ(computingNice, std::min(base + c.expectedAbove, 19))
        << "caller +" << c.callerAbove << ", niceness " << c.niceness;
  }
}

TEST(ComputeThreadBudgetTest, AComputationOfFixedWidthWaitsForAllItsThreads) {
  ComputeThreadBudget budget(4);
  auto holder = budget.acquire(2);
  std::atomic<int> granted{0};
  auto fixed = std::async(std::launch::async, [&] {
    return budget.run(3, {}, [&](int threads) { granted = threads; }, {.fixedWidth = true});
  });
  // Two threads are free, but it takes none of them.
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(granted.load(), 0);
  EXPECT_EQ(budget.inUse(), 2);
  holder.reset();
  EXPECT_TRUE(fixed.get());
  EXPECT_EQ(granted.load(), 3);
}

TEST(ComputeThreadBudgetTest, AComputationsFailureReachesTheCallerAndGivesItsThreadsBack) {
  ComputeThreadBudget budget(2);
  EXPECT_THROW(budget.run(2, {}, [](int) { throw std::runtime_error("runtime failed"); }), std::runtime_error);
  int granted = 0;
  EXPECT_TRUE(budget.run(2, {}, [&](int threads) { granted = threads; }));
  EXPECT_EQ(granted, 2);
}

// On a busy machine the process's budget gives a computation the threads it asks for: the
// scheduler shares the cores out by threads, so one narrowed to the idle cores (none here) would
// get less of the machine than its neighbours.
TEST(ComputeThreadBudgetTest, TheProcesssBudgetGivesAComputationItsWidthOnABusyMachine) {
  // Every core busy with a spinning thread at the lowest priority, which yields to any other work.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> spinners;
  for (int i = 0, n = ComputeThreadBudget::usableCores(); i < n; ++i)
    spinners.emplace_back([&] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  const bool busy = eventually([] {
    const auto idle = idleCoresNow();
    return idle && *idle < 1.0;
  });
  const int wanted = std::min(2, ComputeThreadBudget::usableCores());
  int granted = 0;
  const bool ran = ComputeThreadBudget::shared().run(wanted, {}, [&](int threads) { granted = threads; });
  stop = true;
  ASSERT_TRUE(busy) << "the cores never read as busy";
  ASSERT_TRUE(ran);
  EXPECT_EQ(granted, wanted);
}

TEST(ComputeThreadBudgetTest, AComputationStartsNoMoreThreadsThanThereAreIdleCores) {
  struct Case {
    int wanted;
    std::optional<double> idle;
    int granted;
  };
  const Case cases[] = {
      {8, std::nullopt, 8},  // not known: all it wants
      {8, 31.5, 8}, {8, 5.4, 5}, {8, 5.6, 6}, {8, 0.2, 1}, {8, 0.0, 1}, {1, 0.0, 1}, {4, -1.0, 1},
  };
  for (const auto& c : cases) {
    ComputeThreadBudget budget(8, std::chrono::seconds(2), [&] { return c.idle; });
    int granted = 0;
    ASSERT_TRUE(budget.run(c.wanted, {}, [&](int threads) { granted = threads; }));
    EXPECT_EQ(granted, c.granted) << c.wanted << " wanted, " << c.idle.value_or(-99) << " idle";
  }
  // A computation of fixed width takes the threads its model was made for, however busy.
  ComputeThreadBudget busy(8, std::chrono::seconds(2), [] { return std::optional<double>(1.0); });
  int fixed = 0;
  ASSERT_TRUE(busy.run(4, {}, [&](int threads) { fixed = threads; }, {.fixedWidth = true}));
  EXPECT_EQ(fixed, 4);
}

// Two computations beside a machine whose other programs keep threads ready to run: together they
// outnumber the cores and sleep at their barriers, until one ends and the other spins again.
TEST(ComputeThreadBudgetTest, TheComputationsSpinOnlyWhileTheReadyThreadsFitTheCores) {
  std::mutex mutex;
  std::vector<bool> told;
  ComputeSpinControl spin;
  spin.othersReady = [] { return std::optional<int>(4); };
  spin.setSpinning = [&](bool on) {
    std::lock_guard lock(mutex);
    told.push_back(on);
  };
  const auto toldNow = [&] {
    std::lock_guard lock(mutex);
    return told;
  };
  ComputeThreadBudget budget(8, std::chrono::seconds(2), {}, spin);
  std::promise<void> endFirst;
  std::shared_future<void> firstEnds = endFirst.get_future().share();
  std::atomic<bool> firstRunning{false};
  auto first = std::async(std::launch::async, [&] {
    return budget.run(4, {}, [&](int) {
      firstRunning = true;
      firstEnds.wait();
    });
  });
  ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
  EXPECT_TRUE(toldNow().empty());  // 4 threads beside 4 others on 8 cores: the runtime's spin stays
  std::vector<bool> duringSecond;
  EXPECT_TRUE(budget.run(4, {}, [&](int) { duringSecond = toldNow(); }));
  EXPECT_EQ(duringSecond, std::vector<bool>{false});
  // The second's end leaves the first alone beside the others: it spins again.
  EXPECT_EQ(toldNow(), (std::vector<bool>{false, true}));
  endFirst.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(toldNow(), (std::vector<bool>{false, true}));
}

// A computation alone keeps the spin however busy the machine is (without it every barrier costs a
// wake-up), and where the machine cannot be read the computations wait as the runtime does.
TEST(ComputeThreadBudgetTest, AComputationAloneOrAnUnreadableMachineLeavesTheSpinAsItIs) {
  for (const std::optional<int> others : {std::optional<int>(100), std::optional<int>()}) {
    int told = 0;
    ComputeSpinControl spin;
    spin.othersReady = [others] { return others; };
    spin.setSpinning = [&](bool) { ++told; };
    ComputeThreadBudget budget(2, std::chrono::seconds(2), {}, spin);
    EXPECT_TRUE(budget.run(2, {}, [](int) {}));
    EXPECT_TRUE(budget.run(1, {}, [](int) {}));
    EXPECT_EQ(told, 0) << (others ? "beside 100 ready threads" : "unreadable");
  }
}

TEST(ComputeThreadBudgetTest, ComputationsAtOnceShareWhatTheirFixedWidthsLeave) {
  using Claim = ComputeThreadBudget::Claim;
  struct Case {
    const char* name;
    int pool;
    std::vector<Claim> claims;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {"two of eight on eight", 8, {{8, false}, {8, false}}, {4, 4}},
      {"an odd thread goes to one of them", 9, {{8, false}, {8, false}}, {4, 5}},
      {"one wanting little leaves the rest", 16, {{2, false}, {8, false}, {8, false}}, {2, 7, 7}},
      {"a fixed width is kept, the other gets what is left", 12, {{8, true}, {8, false}}, {8, 4}},
      {"nothing left still leaves a thread", 8, {{8, true}, {8, false}}, {8, 1}},
      {"more computations than threads: one each", 3, {{4, false}, {4, false}, {4, false}, {4, false}}, {1, 1, 1, 1}},
      {"a pool below nothing: one each", -5, {{4, false}, {4, false}}, {1, 1}},
      {"all fit: each its want", 32, {{8, false}, {3, false}, {8, true}}, {8, 3, 8}},
      {"none", 8, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeThreadBudget::shareOut(c.pool, c.claims), c.widths) << c.name;
}

// The share rule over a generated set, wider than any machine the budget runs on: every width
// between one thread and its want, fixed widths kept, the pool never overrun where it holds a thread
// for each, none left idle while one that wants more goes short, and the short ones within a thread
// of the widest.
TEST(ComputeThreadBudgetTest, SharesOfGeneratedComputationsFitThePoolFairly) {
  std::mt19937 random(9201);
  for (int round = 0; round < 5000; ++round) {
    const int pool = std::uniform_int_distribution<int>(-4, 96)(random);
    std::vector<ComputeThreadBudget::Claim> claims(std::uniform_int_distribution<std::size_t>(1, 8)(random));
    for (auto& claim : claims) {
      claim.wanted = std::uniform_int_distribution<int>(1, 64)(random);
      claim.fixed = std::uniform_int_distribution<int>(0, 3)(random) == 0;
    }
    const auto widths = ComputeThreadBudget::shareOut(pool, claims);
    ASSERT_EQ(widths.size(), claims.size());
    int fixedSum = 0, sharing = 0, sum = 0, widest = 0;
    bool someoneShort = false;
    for (std::size_t i = 0; i < claims.size(); ++i) {
      sum += widths[i];
      if (claims[i].fixed) {
        EXPECT_EQ(widths[i], claims[i].wanted) << "round " << round;
        fixedSum += widths[i];
        continue;
      }
      ++sharing;
      EXPECT_GE(widths[i], 1) << "round " << round;
      EXPECT_LE(widths[i], claims[i].wanted) << "round " << round;
      widest = std::max(widest, widths[i]);
      someoneShort = someoneShort || widths[i] < claims[i].wanted;
    }
    const int left = pool - fixedSum;
    if (left >= sharing) {
      EXPECT_LE(sum, pool) << "round " << round;
      if (someoneShort) {
        EXPECT_EQ(sum, pool) << "round " << round << ": threads left idle";
      }
    } else {
      EXPECT_EQ(sum, fixedSum + sharing) << "round " << round;
    }
    for (std::size_t i = 0; i < claims.size(); ++i)
      if (!claims[i].fixed && widths[i] < claims[i].wanted) {
        EXPECT_GE(widths[i], widest - 1) << "round " << round;
      }
  }
}

// A computation that follows its share, running alone, then beside a second that starts and ends:
// alone it has its full width whatever the machine runs; beside the second the two share the cores
// less the other programs' ready threads, and as the second ends the first widens back.
TEST(ComputeThreadBudgetTest, AComputationStartingBesideAnotherGetsItsShareAndTheOtherWidensBackAsItEnds) {
  struct Case {
    const char* name;
    int capacity;
    std::optional<int> others;
    int firstWants, secondWants;
    bool secondFixed;    // its width fixed at what it wants (Whisper's)
    bool secondFollows;  // it follows its share (else its width is fixed once it starts)
    int firstAlone, firstBeside, second;
    bool spinStops;
  };
  const Case cases[] = {
      {"beside eight busy threads on 16 cores", 16, 8, 8, 8, false, true, 8, 4, 4, false},
      {"a second whose width stays as it starts", 16, 8, 8, 8, false, false, 8, 4, 4, false},
      {"the machine unreadable: the cores alone are shared", 16, std::nullopt, 8, 8, false, true, 8, 8, 8, false},
      {"fewer cores than the two want", 8, 0, 8, 8, false, true, 8, 4, 4, false},
      {"one that wants little leaves the rest to the other", 16, 6, 2, 8, false, true, 2, 2, 8, false},
      // Never narrowed below half the cores between them, where they keep spinning: their threads
      // fit the half they share.
      {"busier than the cores: half the cores between them", 16, 20, 8, 8, false, true, 8, 4, 4, false},
      {"busier than half the cores: half the cores between them", 16, 12, 8, 8, false, true, 8, 4, 4, false},
      // The first's team, kept from its run alone, sleeps while it computes on one thread.
      {"one narrowed to a thread beside the other's two fits", 6, 3, 4, 8, false, true, 4, 1, 2, false},
      {"a fixed width is kept and the other gives way", 16, 8, 8, 8, true, true, 8, 1, 8, true},
      {"a fixed width beyond the half they share sleeps", 16, 20, 8, 8, true, true, 8, 1, 8, true},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::vector<bool> told;
    ComputeSpinControl spin;
    spin.othersReady = [&] { return c.others; };
    spin.setSpinning = [&](bool on) {
      std::lock_guard lock(mutex);
      told.push_back(on);
    };
    ComputeThreadBudget budget(c.capacity, std::chrono::seconds(2), {}, spin);
    std::promise<void> endFirst;
    std::shared_future<void> firstEnds = endFirst.get_future().share();
    std::atomic<const ComputeShare*> firstWidth{nullptr};
    std::atomic<int> firstAlone{0};
    auto first = std::async(std::launch::async, [&] {
      // Steps as a runtime does, each at the width read before it, until told to end.
      return budget.run(c.firstWants, {}, [&](const ComputeShare& width) {
        firstAlone = width.forNextStep();
        firstWidth = &width;
        while (firstEnds.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) width.forNextStep();
      });
    });
    const bool started = eventually([&] { return firstWidth.load() != nullptr; });
    int second = 0, firstBeside = 0;
    bool stoppedBeside = false;
    const auto during = [&](int threads) {
      second = threads;
      firstBeside = firstWidth.load()->threads();
      std::lock_guard lock(mutex);
      stoppedBeside = !told.empty() && !told.back();
    };
    if (started) {
      // A second that never gets threads gives up, rather than wait for the first for ever.
      std::stop_source giveUp;
      std::jthread guard([&](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any never;
        std::unique_lock lock(m);
        if (!never.wait_for(lock, done, std::chrono::seconds(10), [] { return false; }) && !done.stop_requested())
          giveUp.request_stop();
      });
      if (c.secondFollows)
        budget.run(c.secondWants, giveUp.get_token(), [&](const ComputeShare& width) { during(width.threads()); },
                   {.fixedWidth = c.secondFixed});
      else
        budget.run(c.secondWants, giveUp.get_token(), during, {.fixedWidth = c.secondFixed});
    }
    const int firstAfter = started ? firstWidth.load()->threads() : 0;
    endFirst.set_value();
    EXPECT_TRUE(first.get()) << c.name;
    ASSERT_TRUE(started) << c.name;
    EXPECT_EQ(firstAlone.load(), c.firstAlone) << c.name;
    EXPECT_EQ(firstBeside, c.firstBeside) << c.name;
    EXPECT_EQ(second, c.second) << c.name;
    EXPECT_EQ(firstAfter, c.firstAlone) << c.name << ": widened back";
    EXPECT_EQ(stoppedBeside, c.spinStops) << c.name;
    EXPECT_LE(budget.peakInUse(), c.capacity) << c.name;
  }
}

TEST(ComputeThreadBudgetTest, TheOtherProgramsThreadsCountOnTheCoresTheProcessMayUse) {
  struct Case {
    const char* name;
    int machine, process, computations, online, usable;
    int others;
  };
  const Case cases[] = {
      {"all cores: every other ready thread", 30, 12, 8, 32, 32, 22},
      {"own busy threads count in full", 16, 16, 8, 32, 16, 8},
      {"the rest goes to the cores it may not use first", 26, 16, 8, 32, 16, 8},
      {"beyond those cores they come to its own", 40, 16, 8, 32, 16, 16},
      {"a reading below the process's own", 4, 10, 10, 32, 16, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(othersReadyOnUsableCores(c.machine, c.process, c.computations, c.online, c.usable), c.others) << c.name;
}

// A team's threads get cores of their own wherever the cores allow: the groups share no core, hold
// every core, and differ in size by one at most; past one thread per core, each core serves the
// threads in turn.
TEST(ComputeThreadBudgetTest, TeamCoresOfGeneratedTeamsKeepTheThreadsApart) {
  std::mt19937 random(9202);
  for (int round = 0; round < 3000; ++round) {
    std::vector<int> cores;
    const int machine = std::uniform_int_distribution<int>(1, 256)(random);
    const double kept = std::uniform_real_distribution<double>(0.02, 1.0)(random);
    for (int core = 0; core < machine; ++core)
      if (std::bernoulli_distribution(kept)(random)) cores.push_back(core);
    if (cores.empty()) cores.push_back(machine - 1);
    const int threads = std::uniform_int_distribution<int>(-2, 300)(random);
    const auto groups = ComputeThreadBudget::teamCores(cores, threads);
    ASSERT_EQ(groups.size(), static_cast<std::size_t>(std::max(1, threads))) << "round " << round;
    std::map<int, int> uses;
    std::size_t smallest = cores.size(), largest = 0;
    for (const auto& group : groups) {
      ASSERT_FALSE(group.empty()) << "round " << round;
      smallest = std::min(smallest, group.size());
      largest = std::max(largest, group.size());
      for (const int core : group) ++uses[core];
    }
    const int team = std::max(1, threads);
    const int most = (team + static_cast<int>(cores.size()) - 1) / static_cast<int>(cores.size());
    for (const int core : cores) {
      EXPECT_GE(uses[core], team >= static_cast<int>(cores.size()) ? most - 1 : 1) << "round " << round << " core " << core;
      EXPECT_LE(uses[core], most) << "round " << round << " core " << core;
    }
    EXPECT_EQ(uses.size(), cores.size()) << "round " << round << ": a core not given, or one not the process's";
    EXPECT_LE(largest - smallest, 1u) << "round " << round;
  }
}

// The budget places a computation's team on its compute thread before the computation starts, at
// the width it starts with, and again before a step once the width has changed, never for a step
// at the width already placed.
TEST(ComputeThreadBudgetTest, AComputationsTeamIsPlacedAsItStartsAndAsItsWidthChanges) {
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, int>> placed;
  ComputeSpinControl spin;
  spin.othersReady = [] { return std::optional<int>(0); };
  spin.setSpinning = [](bool) {};
  ComputeThreadBudget budget(8, std::chrono::seconds(2), {}, spin, [&](int threads) {
    std::lock_guard lock(mutex);
    placed.emplace_back(std::this_thread::get_id(), threads);
  });
  std::promise<void> secondStarted, secondMayEnd;
  std::shared_future<void> started = secondStarted.get_future().share(), mayEnd = secondMayEnd.get_future().share();
  std::thread::id computeThread;
  std::vector<int> steps;
  std::thread second;
  budget.run(8, {}, [&](const ComputeShare& width) {
    computeThread = std::this_thread::get_id();
    steps.push_back(width.forNextStep());
    steps.push_back(width.forNextStep());
    second = std::thread([&] {
      budget.run(4, {}, [&](int) {
        secondStarted.set_value();
        mayEnd.wait();
      }, {.fixedWidth = true});
    });
    // The second, of fixed width, starts once this one has taken its narrower width.
    EXPECT_TRUE(eventually([&] { return width.threads() == 4; }));
    steps.push_back(width.forNextStep());
    started.wait();
    steps.push_back(width.forNextStep());
    secondMayEnd.set_value();
    second.join();
    steps.push_back(width.forNextStep());
  });
  EXPECT_EQ(steps, (std::vector<int>{8, 8, 4, 4, 8}));
  std::lock_guard lock(mutex);
  std::vector<int> firstsPlacements;
  int secondsPlacements = 0;
  for (const auto& [thread, threads] : placed) {
    if (thread == computeThread) firstsPlacements.push_back(threads);
    else if (threads == 4) ++secondsPlacements;
  }
  EXPECT_EQ(firstsPlacements, (std::vector<int>{8, 4, 8}));
  EXPECT_EQ(secondsPlacements, 1);
  EXPECT_EQ(placed.size(), 4u);
}

// The threads named as the calling thread (those it starts take its name, as the runtime's team does).
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::string callingThreadsName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A computation narrowed while a step that took its wider width has yet to start its team gives
// its threads up only once a step takes the narrower width and the team is down to it: the other
// computation does not start on threads the first's team is about to take. The first here is a
// runtime as ggml's: each step starts the team of the width it took (threads made on the compute
// thread, named as it is) and keeps it to the next step, which ends the surplus.
TEST(ComputeThreadBudgetTest, ANarrowedComputationsThreadsAreGoneBeforeAnotherStartsOnThem) {
  constexpr int capacity = 4;
  ComputeThreadBudget budget(capacity, std::chrono::seconds(2));
  std::latch tookWide(1), startTeam(1);
  std::atomic<int> firstStep{0};
  std::atomic<bool> secondRan{false};
  std::string firstName;
  std::mutex nameMutex;
  auto first = std::async(std::launch::async, [&] {
    return budget.run(capacity, {}, [&](const ComputeShare& width) {
      {
        std::lock_guard lock(nameMutex);
        firstName = callingThreadsName();
      }
      std::vector<std::jthread> team;
      for (int step = 0; step < 2000 && !(secondRan && firstStep == capacity); ++step) {
        const int w = width.forNextStep();
        firstStep = w;
        if (step == 0) {
          tookWide.count_down();
          startTeam.wait();
        }
        team.resize(static_cast<std::size_t>(std::min<int>(static_cast<int>(team.size()), w - 1)));
        while (static_cast<int>(team.size()) < w - 1)
          team.emplace_back([](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(200));
          });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  });
  tookWide.wait();
  int firstsThreads = 0, firstsStep = 0, secondWidth = 0;
  auto second = std::async(std::launch::async, [&] {
    return budget.run(capacity, {}, [&](int threads) {
      secondWidth = threads;
      firstsStep = firstStep;
      std::lock_guard lock(nameMutex);
      firstsThreads = threadsNamed(firstName);
      secondRan = true;
    });
  });
  // The first's step has taken the whole width but not yet started its team: the second waits.
  EXPECT_FALSE(eventually([&] { return secondRan.load(); }, std::chrono::milliseconds(500)));
  startTeam.count_down();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(first.get());
  EXPECT_EQ(secondWidth, capacity / 2);
  EXPECT_EQ(firstsStep, capacity / 2) << "the second started beside a step of the first's wider width";
  EXPECT_LE(firstsThreads + secondWidth, capacity);
  EXPECT_LE(budget.peakInUse(), capacity);
}

// The fake runtime's team on the calling compute thread, kept from one computation to the next as
// the runtime keeps it: resized to `width` (surplus threads leave 100 ms after they are told).
void resizeCallingThreadsTeam(int width) {
  thread_local std::vector<std::shared_ptr<std::atomic<bool>>> team;
  while (static_cast<int>(team.size()) > std::max(0, width - 1)) {
    team.back()->store(true);
    team.pop_back();
  }
  while (static_cast<int>(team.size()) < width - 1) {
    auto leave = std::make_shared<std::atomic<bool>>(false);
    std::thread([leave] {
      while (!*leave) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }).detach();
    team.push_back(std::move(leave));
  }
}

// A runtime ends a narrowed team's surplus threads as the narrower step starts, and they take a
// moment to leave. A step that widens the team again right after (the computation beside it started
// at once and ended) starts its new threads only once those have gone, so the team never holds
// more threads than its width. The runtime here is a fake whose surplus threads leave 100 ms after
// they are told.
TEST(ComputeThreadBudgetTest, AStepThatWidensWaitsForTheLastNarrowingsSurplusThreadsToBeGone) {
  ComputeSpinControl spin;
  spin.othersReady = [] { return std::optional<int>(8); };
  spin.setSpinning = [](bool) {};
  ComputeThreadBudget budget(16, std::chrono::seconds(2), {}, spin);
  const auto resize = resizeCallingThreadsTeam;  // on the compute thread, which alone calls it
  std::vector<int> widths;
  int namedAsItWidens = 0;
  std::string name;
  EXPECT_TRUE(budget.run(8, {}, [&](const ComputeShare& width) {
    name = callingThreadsName();
    resize(widths.emplace_back(width.forNextStep()));
    std::atomic<bool> secondRan{false};
    std::latch narrowed(1);
    std::thread second([&] {
      budget.run(8, {}, [&](int) {
        secondRan = true;
        narrowed.wait();
      });
    });
    EXPECT_TRUE(eventually([&] { return width.threads() < 8; }));
    resize(widths.emplace_back(width.forNextStep()));
    narrowed.count_down();
    second.join();
    EXPECT_TRUE(secondRan.load());
    EXPECT_TRUE(eventually([&] { return width.threads() == 8; }));
    const int wide = width.forNextStep();
    widths.push_back(wide);
    namedAsItWidens = threadsNamed(name);
    resize(wide);
    resize(1);
  }));
  EXPECT_EQ(widths, (std::vector<int>{8, 4, 8}));
  EXPECT_LE(namedAsItWidens, 4) << "new threads would start beside those still leaving";
  EXPECT_TRUE(eventually([&] { return threadsNamed(name) <= 1; }));
}

// An idle compute thread whose team a wider computation left is taken by one whose share is
// narrower: the team keeps its threads until that one's first step ends the surplus, and they leave
// a moment later; no other computation starts on them before they have gone.
TEST(ComputeThreadBudgetTest, AnIdleComputeThreadTakenNarrowerKeepsItsTeamCountedUntilTheSurplusHasGone) {
  ComputeSpinControl spin;
  spin.othersReady = [] { return std::optional<int>(8); };
  spin.setSpinning = [](bool) {};
  ComputeThreadBudget budget(16, std::chrono::seconds(10), {}, spin);
  std::string wideName;
  // Alone at 8: its compute thread stays idle with a team of 8.
  EXPECT_TRUE(budget.run(8, {}, [&](const ComputeShare& width) {
    wideName = callingThreadsName();
    resizeCallingThreadsTeam(width.forNextStep());
  }));
  std::latch besideRuns(1), besideMayEnd(1);
  std::thread beside([&] {
    budget.run(4, {}, [&](int) {
      besideRuns.count_down();
      besideMayEnd.wait();
    }, {.niceness = 5});
  });
  besideRuns.wait();
  std::atomic<bool> thirdRan{false};
  int narrowerWidth = 0, wideThreadsAsTheThirdStarts = 0;
  std::thread third;
  EXPECT_TRUE(budget.run(8, {}, [&](const ComputeShare& width) {
    EXPECT_EQ(callingThreadsName(), wideName);
    narrowerWidth = width.forNextStep();
    third = std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "third-caller");  // not one of the team's
      budget.run(2, {}, [&](int) {
        wideThreadsAsTheThirdStarts = threadsNamed(wideName);
        thirdRan = true;
      }, {.niceness = 10});
    });
    // The third asks while this one's first step has yet to end its team's surplus.
    EXPECT_TRUE(eventually([&] { return budget.waiting() == 1 || thirdRan; }));
    resizeCallingThreadsTeam(narrowerWidth);
    for (int step = 0; step < 2000 && !thirdRan; ++step) {
      resizeCallingThreadsTeam(width.forNextStep());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    resizeCallingThreadsTeam(1);
  }));
  third.join();
  besideMayEnd.count_down();
  beside.join();
  EXPECT_EQ(narrowerWidth, 4);
  EXPECT_TRUE(thirdRan.load());
  EXPECT_LE(wideThreadsAsTheThirdStarts, narrowerWidth) << "the third started on threads the team still held";
}

TEST(ComputeThreadBudgetTest, TheSharedBudgetHasAThreadPerUsableCore) {
  EXPECT_EQ(ComputeThreadBudget::shared().capacity(), ComputeThreadBudget::usableCores());
  EXPECT_GE(ComputeThreadBudget::defaultThreads(), 1);
  EXPECT_LE(ComputeThreadBudget::defaultThreads(), 8);
}

// Every model a user installs keeps the threads its computation asks for; only a model too small
// to split its operations (the tests' random models) is held to fewer.
TEST(ComputeThreadBudgetTest, OnlyAModelTooSmallToUseThemIsHeldToFewerThreads) {
  struct Case {
    const char* name;
    int wanted;
    std::uint64_t weights;
    int expected;
  };
  const Case cases[] = {
      {"Whisper tiny", 8, 36'400'000, 8},
      {"Whisper base", 8, 71'800'000, 8},
      {"the text embedder's model", 4, 303'000'000, 4},
      {"the default language model", 8, 1'170'000'000, 8},
      {"a large model on a small machine", 2, 7'000'000'000, 2},
      {"a test's tiny Whisper", 8, 3'400'000, 1},
      {"a test's tiny language model", 8, 150'000, 1},
      {"no weights read", 8, 0, 1},
      {"two threads' worth", 8, 8'000'000, 2},
      {"a caller asking for none", 0, 1'170'000'000, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeThreadBudget::threadsForWeights(c.wanted, c.weights), c.expected) << c.name;
}

}  // namespace
}  // namespace murmory::platform
