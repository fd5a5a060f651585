#include "Platform/Runtime/GenerationTurns.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"

namespace murmory::platform {
namespace {

// Requests that come, in this order, while a background generation runs: the order in which they
// get their turn once it ends. A person's request ("I") goes before every background one ("B")
// still waiting; each kind keeps its order of arrival.
TEST(GenerationTurnsTest, APersonsRequestGoesAheadOfTheWaitingBackgroundOnes) {
  struct Row {
    const char* name;
    std::vector<std::string> arrivals;
    std::vector<std::string> turns;
  };
  const Row rows[] = {
      {"BackgroundOnly", {"B1", "B2"}, {"B1", "B2"}},
      {"PersonLast", {"B1", "B2", "I1"}, {"I1", "B1", "B2"}},
      {"Mixed", {"B1", "I1", "B2", "I2"}, {"I1", "I2", "B1", "B2"}},
      {"PeopleOnly", {"I1", "I2"}, {"I1", "I2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GenerationTurns turns;
    auto running = turns.acquire(false, "a summary");
    ASSERT_TRUE(running);
    EXPECT_EQ(turns.runningBackgroundWork(), std::optional<std::string>("a summary"));
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::jthread> requests;
    for (std::size_t i = 0; i < row.arrivals.size(); ++i) {
      const std::string name = row.arrivals[i];
      requests.emplace_back([&, name] {
        auto turn = turns.acquire(name[0] == 'I', "work of " + name);
        std::lock_guard lock(mutex);
        order.push_back(name);
      });
      // The next one comes once this one waits in line.
      EXPECT_TRUE(murmory::testing::eventually([&] { return turns.waiting() == i + 1; }));
    }
    running.reset();
    requests.clear();
    EXPECT_EQ(order, row.turns);
    EXPECT_EQ(turns.runningBackgroundWork(), std::nullopt);
  }
}

// A person's generation is never named as background work, and a request that gives up while it
// waits leaves the line without taking a turn.
TEST(GenerationTurnsTest, OnlyBackgroundWorkIsNamedAndAStoppedRequestLeavesTheLine) {
  GenerationTurns turns;
  {
    auto person = turns.acquire(true, "an answer");
    EXPECT_EQ(turns.runningBackgroundWork(), std::nullopt);
    std::stop_source stop;
    bool gotATurn = true;
    std::jthread waiting([&] { gotATurn = turns.acquire(false, "a title", stop.get_token()).has_value(); });
    EXPECT_TRUE(murmory::testing::eventually([&] { return turns.waiting() == 1; }));
    stop.request_stop();
    waiting.join();
    EXPECT_FALSE(gotATurn);
    EXPECT_EQ(turns.waiting(), 0u);
  }
  EXPECT_TRUE(turns.acquire(false, "a title"));
}

}  // namespace
}  // namespace murmory::platform
