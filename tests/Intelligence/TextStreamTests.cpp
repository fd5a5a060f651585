#include "Intelligence/RAG/TextStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GenerationFakes.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {
namespace {

TEST(TextStreamTest, PiecesInOrderThenExactlyOneEnd) {
  asio::io_context context;
  auto pair = TextStreamPair::make();
  std::atomic<int> terminations{0};
  pair.continuation.onTermination([&] { ++terminations; });
  std::thread producer([c = pair.continuation] {
    for (int i = 0; i < 1000; ++i) c.yield(std::to_string(i));
    c.finish(std::make_exception_ptr(std::runtime_error("first end")));
    c.finish();  // ignored
    EXPECT_FALSE(c.yield("late"));
  });
  producer.join();
  const auto result = testing::runCoroutine(context, testing::drain(std::move(pair.stream)));
  ASSERT_EQ(result.pieces.size(), 1000u);
  EXPECT_EQ(result.pieces[999], "999");
  EXPECT_EQ(testing::describe(result.error), "first end");
  EXPECT_EQ(terminations.load(), 0);  // an end is not a cancellation
}

TEST(TextStreamTest, AfterTheEndEveryReadGivesNone) {
  asio::io_context context;
  auto pair = TextStreamPair::make();
  pair.continuation.yield("a");
  pair.continuation.finish();
  auto body = [&]() -> asio::awaitable<int> {
    int count = 0;
    while (co_await pair.stream.next()) ++count;
    EXPECT_FALSE(co_await pair.stream.next());
    co_return count;
  };
  EXPECT_EQ(testing::runCoroutine(context, body()), 1);
}

TEST(TextStreamTest, DroppingOrCancellingTheConsumerCancelsTheProducerOnce) {
  std::atomic<int> terminations{0};
  {
    auto pair = TextStreamPair::make();
    pair.continuation.onTermination([&] { ++terminations; });
    pair.continuation.yield("unread");
  }
  EXPECT_EQ(terminations.load(), 1);

  // A handler installed after the consumer left runs at once.
  auto late = TextStreamPair::make();
  late.stream.cancel();
  late.continuation.onTermination([&] { ++terminations; });
  EXPECT_EQ(terminations.load(), 2);
  EXPECT_TRUE(late.continuation.isTerminated());

  // A read cancelled while waiting.
  asio::io_context context;
  auto waiting = std::make_shared<TextStreamPair>(TextStreamPair::make());
  waiting->continuation.onTermination([&] { ++terminations; });
  std::exception_ptr outcome;
  auto task = platform::Task::spawn(
      context.get_executor(), [waiting]() -> asio::awaitable<void> { co_await waiting->stream.next(); },
      [&](std::exception_ptr e) { outcome = e; });
  asio::post(context, [&] { task.cancel(); });
  context.run();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(terminations.load(), 3);
  EXPECT_FALSE(waiting->continuation.yield("after"));
}

}  // namespace
}  // namespace murmory::ai
