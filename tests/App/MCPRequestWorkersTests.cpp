#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "App/MCP/MCPRequestWorkers.h"
#include "support/Eventually.h"

namespace murmory::app::testing {
namespace {

using namespace std::chrono_literals;
using murmory::testing::eventually;

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Requests at once each allocate and free a lot in small pieces, keeping one small piece alive
// (which keeps the allocator from shrinking by itself); once every thread is idle the freed memory
// goes back to the system. The idle process once stayed hundreds of megabytes larger after a busy
// AI app.
TEST(MCPRequestWorkersTest, WhenAllThreadsAreIdleTheMemoryTheRequestsFreedIsHandedBack) {
  constexpr int kTasks = 4;
  constexpr std::size_t kPieces = 16'384, kPieceBytes = 4096;  // 64 MB a request
  std::vector<std::unique_ptr<char[]>> kept(kTasks);
  std::latch together(kTasks);
  std::atomic<int> done{0};
  const std::size_t before = residentBytes();
  MCPRequestWorkers workers(kTasks, 50us);
  for (int t = 0; t < kTasks; ++t) {
    workers.submit([&, t] {
      together.arrive_and_wait();  // all at once: each on a thread (and an allocator arena) of its own
      std::vector<std::unique_ptr<char[]>> pieces;
      pieces.reserve(kPieces);
      for (std::size_t i = 0; i < kPieces; ++i) {
        pieces.emplace_back(new char[kPieceBytes]);
        std::memset(pieces.back().get(), 1, kPieceBytes);
      }
      kept[static_cast<std::size_t>(t)].reset(new char[64]);
      pieces.clear();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 30s));
  EXPECT_TRUE(eventually([&] { return residentBytes() < before + (64u << 20); }, 10s))
      << "resident " << ((residentBytes() - before) >> 20) << " MB over where it began";
}

TEST(MCPRequestWorkersTest, EachRunningTaskGetsAThreadUpToTheCapAndTheRestWaitInOrder) {
  std::latch latch(1);
  std::mutex mutex;
  std::vector<int> started;
  {
    MCPRequestWorkers workers(3, 50us);
    for (int i = 0; i < 6; ++i) {
      workers.submit([&, i] {
        {
          std::lock_guard lock(mutex);
          started.push_back(i);
        }
        latch.wait();
      });
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return started.size() == 3;
    }));
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(started.size(), 3u) << "a task past the cap started";
    }
    EXPECT_EQ(workers.threadCount(), 3u);
    latch.count_down();
  }  // the destructor runs what is queued before it returns
  ASSERT_EQ(started.size(), 6u);
  // Three threads take the waiting three at once, so only which tasks waited is fixed, not the
  // order they then start in.
  std::sort(started.begin(), started.begin() + 3);
  std::sort(started.begin() + 3, started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // On one thread, the order they were handed over in.
  std::vector<int> order;
  {
    MCPRequestWorkers one(1, 0us);
    for (int i = 0; i < 5; ++i) one.submit([&order, i] { order.push_back(i); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MCPRequestWorkersTest, AThrowingTaskEndsThereAndItsThreadGoesOn) {
  MCPRequestWorkers workers(1, 0us);
  std::atomic<bool> ran{false};
  workers.submit([] { throw std::runtime_error("boom"); });
  workers.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(workers.threadCount(), 1u);
}

// Spinning threads, sleeping ones and new ones hand work over without losing a wake-up, whether
// the submitters find the threads spinning (back to back) or asleep (after a pause).
TEST(MCPRequestWorkersTest, NoTaskIsLostBetweenSpinningSleepingAndNewThreads) {
  struct Case {
    const char* name;
    std::chrono::microseconds spin;
    std::chrono::microseconds pauseBetween;
  };
  const Case cases[] = {
      {"no spin, back to back", 0us, 0us},
      {"spin, back to back", 100us, 0us},
      {"spin, pauses past the spin", 20us, 60us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> done{0};
    constexpr int kSubmitters = 4;
    constexpr int kEach = 300;
    MCPRequestWorkers workers(3, c.spin);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          workers.submit([&] { done.fetch_add(1); });
          if (c.pauseBetween > 0us) std::this_thread::sleep_for(c.pauseBetween);
        }
      });
    }
    for (auto& thread : submitters) thread.join();
    EXPECT_TRUE(eventually([&] { return done.load() == kSubmitters * kEach; })) << done.load();
    EXPECT_LE(workers.threadCount(), 3u);
  }
}

}  // namespace
}  // namespace murmory::app::testing
