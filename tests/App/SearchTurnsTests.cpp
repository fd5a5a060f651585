// The turns of the application's searches: no more than the limit run at once, and those waiting
// run in the order they asked, whoever asks once a turn is given back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "App/Coordinator/SingleFlight.h"
#include "App/SearchTurns.h"
#include "support/MainLoop.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {
namespace {

TEST(SearchTurns, AtMostTheLimitRunAndTheRestRunInTheOrderTheyAsked) {
  asio::io_context io;
  SearchTurns turns(io.get_executor(), 2);
  std::vector<int> began;
  std::vector<std::shared_ptr<Latch>> finish;
  auto search = [&](int number) -> asio::awaitable<void> {
    const SearchTurns::Turn turn = co_await turns.take();
    began.push_back(number);
    auto done = finish[static_cast<std::size_t>(number)];
    co_await done->wait();
  };
  for (int i = 0; i < 5; ++i) finish.push_back(std::make_shared<Latch>(io.get_executor()));
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, search(i), asio::detached);
  ASSERT_TRUE(testing::runUntil(io, [&] { return began.size() == 2; }));
  EXPECT_EQ(turns.waiting(), 2u);

  // A turn given back goes to the first that waits, not to one that asks after it.
  finish[1]->open();
  asio::co_spawn(io, search(4), asio::detached);
  ASSERT_TRUE(testing::runUntil(io, [&] { return began.size() == 3; }));
  EXPECT_EQ(began, (std::vector<int>{0, 1, 2}));
  for (int i : {0, 2, 3, 4}) finish[static_cast<std::size_t>(i)]->open();
  ASSERT_TRUE(testing::runUntil(io, [&] { return turns.running() == 0; }));
  EXPECT_EQ(began, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace murmory::app
