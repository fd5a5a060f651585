#include "Platform/EventChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Platform/PeriodicTimer.h"

using namespace murmory::platform;
using namespace std::chrono_literals;

namespace {

// A consumer's loop: a context on a thread of its own, with a strand as the consumer's executor.
class ConsumerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(strand_, std::move(work), asio::use_future);
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(context_);
  std::thread thread_;
};

TEST_F(ConsumerLoop, EventsSentFromOtherThreadsArriveInOrderOnTheConsumersStrand) {
  auto channel = std::make_shared<EventChannel<int>>();
  // Named: the coroutine reads its captures through the closure, which must outlive it.
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto value = co_await channel->receive()) {
      if (!strand_.running_in_this_thread()) co_return std::vector<int>{-1};
      values.push_back(*value);
    }
    co_return values;
  };
  auto received = spawn(consume());
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) channel->send(i);
    channel->close();
  });
  sender.join();
  EXPECT_FALSE(channel->send(1000));  // closed: dropped
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  auto values = received.get();
  ASSERT_EQ(values.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(values[i], i);
}

TEST_F(ConsumerLoop, CancelledReceiveEndsAtOnceAndLosesNoEvent) {
  auto channel = std::make_shared<EventChannel<int>>();
  std::promise<std::exception_ptr> done;
  auto task = Task::spawn(
      strand_, [channel]() -> asio::awaitable<void> { co_await channel->receive(); },
      [&](std::exception_ptr error) { done.set_value(error); });
  task.cancel();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto error = future.get();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const ConcurrencyError& e) {
    EXPECT_EQ(e.code(), ConcurrencyErrorCode::cancelled);
  } catch (...) {
    ADD_FAILURE() << "not a cancellation";
  }
  channel->send(7);  // after the cancelled wait: kept for the next receive
  EXPECT_EQ(spawn(channel->receive()).get(), 7);
  EXPECT_EQ(channel->tryReceive(), std::nullopt);
}

TEST_F(ConsumerLoop, EveryOpenChannelOfASourceHearsIt) {
  EventChannels<int> source;
  auto first = source.open();
  auto second = source.open();
  auto dropped = source.open();
  dropped.reset();  // a consumer that left costs nothing
  source.send(1);
  source.closeAll();
  EXPECT_EQ(spawn(first->receive()).get(), 1);
  EXPECT_EQ(spawn(second->receive()).get(), 1);
  EXPECT_EQ(spawn(second->receive()).get(), std::nullopt);
  EXPECT_TRUE(first->isClosed());
}

TEST_F(ConsumerLoop, PeriodicTimerTicksOnItsStrandOneAtATimeAndNotAfterStop) {
  asio::thread_pool pool(4);  // several threads: only the strand keeps ticks apart
  std::atomic<int> ticks{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> enough;
  PeriodicTimer timer(pool.get_executor(), 1ms, [&] {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(2ms);
    running.fetch_sub(1);
    if (++ticks == 5) enough.set_value();
  });
  ASSERT_EQ(enough.get_future().wait_for(30s), std::future_status::ready);
  timer.stop();
  EXPECT_FALSE(timer.isRunning());
  const int atStop = ticks.load();
  EXPECT_EQ(running.load(), 0);  // stop waited for a tick in flight
  // The pool drains what is queued; no tick may start after stop() returned.
  pool.join();
  EXPECT_EQ(ticks.load(), atStop);
  EXPECT_FALSE(overlapped.load());
}

TEST_F(ConsumerLoop, PeriodicTimerAsksForEachDelayAndCanStopFromItsOwnTick) {
  std::vector<std::chrono::milliseconds> delays{1ms, 2ms, 3ms};
  std::size_t asked = 0;
  std::promise<int> stopped;
  std::unique_ptr<PeriodicTimer> timer;
  int ticks = 0;
  asio::post(strand_, [&] {
    timer = std::make_unique<PeriodicTimer>(
        strand_, [&] { return delays[std::min(asked++, delays.size() - 1)]; },
        [&] {
          if (++ticks == 3) {
            timer->stop();  // from its own tick: must not wait for itself
            stopped.set_value(ticks);
          }
        });
  });
  auto future = stopped.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), 3);
  asio::post(strand_, [&] { timer.reset(); });
  std::promise<void> flushed;
  asio::post(strand_, [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(ticks, 3);
  EXPECT_GE(asked, 3u);
}

}  // namespace
