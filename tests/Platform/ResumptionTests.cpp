#include "Platform/Resumption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/MainLoop.h"

namespace murmory::platform {
namespace {

using murmory::testing::runUntil;

TEST(ResumptionTest, ResumesOnceWithItsValuesOnTheCoroutinesOwnThreadNeverInline) {
  asio::io_context loop;
  std::optional<Resumption<std::string>> kept;
  std::optional<std::string> got;
  std::thread::id resumedOn;
  bool waitReturned = false;
  bool resumedBeforeWaitReturned = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto keep = [&](Resumption<std::string> resume) {
      kept = resume;
      resume("at once");  // called inside the suspension: still resumes later, not here
      resumedBeforeWaitReturned = got.has_value();
      waitReturned = true;
    };
    got = co_await suspendUntilResumed<std::string>(std::move(keep));
    resumedOn = std::this_thread::get_id();
  };
  asio::co_spawn(loop, waiter(), asio::detached);
  ASSERT_TRUE(runUntil(loop, [&] { return got.has_value(); }));
  EXPECT_TRUE(waitReturned);
  EXPECT_FALSE(resumedBeforeWaitReturned);
  EXPECT_EQ(*got, "at once");
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  // A second call, from another thread, resumes nothing.
  std::thread([&] { (*kept)("again"); }).join();
  loop.restart();
  loop.poll();
  EXPECT_EQ(*got, "at once");
}

TEST(ResumptionTest, AResumptionCalledFromAnotherThreadResumesOnTheLoopAndAnErrorIsThrownThere) {
  asio::io_context loop;
  std::optional<Resumption<std::exception_ptr, int>> kept;
  std::atomic<bool> waiting{false};
  std::string failure;
  std::thread::id resumedOn;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto keep = [&](Resumption<std::exception_ptr, int> resume) {
      kept = resume;
      waiting = true;
    };
    try {
      co_await suspendUntilResumed<std::exception_ptr, int>(std::move(keep));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    resumedOn = std::this_thread::get_id();
  };
  asio::co_spawn(loop, waiter(), asio::detached);
  ASSERT_TRUE(runUntil(loop, [&] { return waiting.load(); }));
  std::thread([&] { (*kept)(std::make_exception_ptr(std::runtime_error("refused")), 0); }).join();
  ASSERT_TRUE(runUntil(loop, [&] { return !failure.empty(); }));
  EXPECT_EQ(failure, "refused");
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(ResumptionTest, ACancellationReachesItsHandlerAndTheCoroutineWaitsToBeResumed) {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::optional<Resumption<>> kept;
  std::atomic<int> cancellations{0};
  bool resumed = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto keep = [&](Resumption<> resume) {
      resume.onCancellation([&] { ++cancellations; });
      kept = resume;
    };
    co_await suspendUntilResumed(std::move(keep));
    resumed = true;
  };
  asio::co_spawn(loop, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ASSERT_TRUE(runUntil(loop, [&] { return kept.has_value(); }));
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(cancellations.load(), 1);
  loop.restart();
  loop.poll();
  EXPECT_FALSE(resumed);
  (*kept)();
  ASSERT_TRUE(runUntil(loop, [&] { return resumed; }));
}

}  // namespace
}  // namespace murmory::platform
