#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency.h"
#include "Platform/PriorityWorker.h"
#include "support/Eventually.h"

namespace murmory::platform {
namespace {

using Priority = PriorityWorker::Priority;
using namespace std::chrono_literals;

class PriorityWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { thread_ = std::thread([this] { context_.run(); }); }
  void TearDown() override {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  // Starts a job on the loop; its future ends with the job's result or error.
  std::future<std::string> start(Priority priority, std::string name, std::function<void()> body = {}) {
    return asio::co_spawn(context_, job(this, priority, std::move(name), std::move(body)), asio::use_future);
  }
  // A coroutine of its own (not a lambda): its arguments live in its frame.
  static asio::awaitable<std::string> job(PriorityWorkerTest* self, Priority priority, std::string name,
                                          std::function<void()> body) {
    auto fn = [self, name, body](std::stop_token) {
      if (body) body();
      std::lock_guard lock(self->mutex_);
      self->order_.push_back(name);
      return name;
    };
    co_return co_await self->worker_.run(priority, std::move(fn));
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_;
  PriorityWorker worker_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

// A question waits for at most the one batch already running, never behind the rest.
TEST_F(PriorityWorkerTest, UrgentJobsRunBeforeWaitingBackgroundJobs) {
  std::latch running(1), release(1);
  auto first = start(Priority::background, "b1", [&] {
    running.count_down();
    release.wait();
  });
  running.wait();
  auto b2 = start(Priority::background, "b2");
  auto b3 = start(Priority::background, "b3");
  auto u = start(Priority::urgent, "u");
  ASSERT_TRUE(testing::eventually([&] { return worker_.waitingJobs() == 3; }));
  release.count_down();
  EXPECT_EQ(u.get(), "u");
  b2.get();
  b3.get();
  first.get();
  EXPECT_EQ(order(), (std::vector<std::string>{"b1", "u", "b2", "b3"}));
}

TEST_F(PriorityWorkerTest, HeldBackgroundJobsWaitWhileUrgentOnesRun) {
  worker_.holdBackground(true);
  auto b = start(Priority::background, "b");
  auto u = start(Priority::urgent, "u");
  EXPECT_EQ(u.get(), "u");
  EXPECT_EQ(b.wait_for(50ms), std::future_status::timeout);
  worker_.holdBackground(false);
  EXPECT_EQ(b.get(), "b");
}

TEST_F(PriorityWorkerTest, ACancelledWaitingJobNeverRunsAndItsCallerResumesAtOnce) {
  worker_.holdBackground(true);
  asio::cancellation_signal cancel;
  std::atomic<bool> ran{false};
  auto job = [&]() -> asio::awaitable<void> {
    auto fn = [&ran](std::stop_token) { ran = true; };
    co_await worker_.run(Priority::background, std::move(fn));
  };
  auto ended = asio::co_spawn(context_, job(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(testing::eventually([&] { return worker_.waitingJobs() == 1; }));
  asio::post(context_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    ended.get();
    FAIL() << "not cancelled";
  } catch (const ConcurrencyError& e) {
    EXPECT_EQ(e.code(), ConcurrencyErrorCode::cancelled);
  }
  worker_.holdBackground(false);
  start(Priority::background, "after").get();
  EXPECT_FALSE(ran);
}

TEST_F(PriorityWorkerTest, StopEndsWaitingJobsCancelledAndAsksTheRunningOneToStop) {
  std::latch running(1);
  auto job = [&]() -> asio::awaitable<bool> {
    auto fn = [&running](std::stop_token stop) {
      running.count_down();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      return true;
    };
    co_return co_await worker_.run(Priority::background, std::move(fn));
  };
  auto long_ = asio::co_spawn(context_, job(), asio::use_future);
  running.wait();
  auto waiting = start(Priority::urgent, "waiting");
  ASSERT_TRUE(testing::eventually([&] { return worker_.waitingJobs() == 1; }));
  worker_.stop();
  EXPECT_TRUE(long_.get());
  EXPECT_THROW(waiting.get(), ConcurrencyError);
  EXPECT_THROW(start(Priority::urgent, "late").get(), ConcurrencyError);
}

}  // namespace
}  // namespace murmory::platform
