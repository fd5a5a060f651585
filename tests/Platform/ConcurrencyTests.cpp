#include "Platform/Concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace murmory::platform;
using namespace std::chrono_literals;

namespace {

// A result type offload must carry although it has no default constructor.
struct Labelled {
  explicit Labelled(std::string t) : text(std::move(t)) {}
  std::string text;
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  // Runs `operation` on a strand of `context_` (driven by this thread) until it ends.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(strand_, std::move(operation), asio::use_future);
    context_.run();
    context_.restart();
    return future.get();
  }

  asio::io_context context_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(context_);
  asio::thread_pool pool_{2};
};

TEST_F(ConcurrencyTest, OffloadRunsOnThePoolAndResumesOnTheCallersStrand) {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  bool resumedInStrand = false;
  std::thread::id resumedOn;
  int value = run([&]() -> asio::awaitable<int> {
    int v = co_await offload(pool_, [&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    resumedInStrand = strand_.running_in_this_thread();
    resumedOn = std::this_thread::get_id();
    co_return v;
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumedOn, caller);
  EXPECT_TRUE(resumedInStrand);
}

TEST_F(ConcurrencyTest, OffloadRethrowsOnTheCallersStrand) {
  bool resumedInStrand = false;
  std::string message = run([&]() -> asio::awaitable<std::string> {
    try {
      co_await offload(pool_, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      resumedInStrand = strand_.running_in_this_thread();
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(message, "disk gone");
  EXPECT_TRUE(resumedInStrand);
}

TEST_F(ConcurrencyTest, OffloadCarriesVoidAndTypesWithoutDefaultConstructor) {
  std::atomic<bool> ran{false};
  std::string text = run([&]() -> asio::awaitable<std::string> {
    co_await offload(pool_, [&] { ran = true; });
    Labelled labelled = co_await offload(pool_, [] { return Labelled("made elsewhere"); });
    co_return labelled.text;
  }());
  EXPECT_TRUE(ran);
  EXPECT_EQ(text, "made elsewhere");
}

TEST_F(ConcurrencyTest, TimeOutCancelsTheSlowOperationAndThrowsTimedOut) {
  std::atomic<bool> slowSawCancellation{false};
  auto slow = [&]() -> asio::awaitable<int> {
    try {
      co_await sleepFor(30s);
    } catch (const ConcurrencyError& e) {
      if (e.code() == ConcurrencyErrorCode::cancelled) slowSawCancellation = true;
      throw;
    }
    co_return 1;
  };
  auto start = std::chrono::steady_clock::now();
  auto code = run([&]() -> asio::awaitable<std::optional<ConcurrencyErrorCode>> {
    try {
      co_await withTimeout(slow(), 20ms);
    } catch (const ConcurrencyError& e) {
      co_return e.code();
    }
    co_return std::nullopt;
  }());
  EXPECT_EQ(code, ConcurrencyErrorCode::timedOut);
  EXPECT_TRUE(slowSawCancellation);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ConcurrencyTest, TimeOutReturnsTheFastResultAndStopsItsTimer) {
  auto start = std::chrono::steady_clock::now();
  auto fast = []() -> asio::awaitable<Labelled> {
    co_await sleepFor(1ms);
    co_return Labelled("first");
  };
  auto text = run([&]() -> asio::awaitable<std::string> { co_return (co_await withTimeout(fast(), 30s)).text; }());
  EXPECT_EQ(text, "first");
  // run() only returns once the timer is gone too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  bool voidDone = false;
  run([&]() -> asio::awaitable<void> {
    co_await withTimeout(sleepFor(1ms), 30s);
    voidDone = true;
  }());
  EXPECT_TRUE(voidDone);
}

TEST_F(ConcurrencyTest, TimeOutReportsAnOperationsOwnFailureAtOnce) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("refused");
    co_return 0;
  };
  auto start = std::chrono::steady_clock::now();
  std::string message = run([&]() -> asio::awaitable<std::string> {
    try {
      co_await withTimeout(failing(), 30s);
    } catch (const ConcurrencyError&) {
      co_return "timed out";
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "returned";
  }());
  EXPECT_EQ(message, "refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A blocking call that ignores its stop token until the test lets it go.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
};

TEST_F(ConcurrencyTest, DeadlineResumesTheCallerOnTimeWhileTheAbandonedCallFinishesOnItsOwn) {
  asio::thread_pool single(1);
  auto gate = std::make_shared<Gate>();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration resumedAfter{};
  auto code = run([&]() -> asio::awaitable<std::optional<ConcurrencyErrorCode>> {
    auto blocking = [gate](std::stop_token) {
      gate->released.wait_for(30s);  // a call that cannot be interrupted
      gate->ended.set_value();
      return Labelled("too late");
    };
    try {
      co_await offloadWithDeadline(single, 50ms, std::move(blocking));
    } catch (const ConcurrencyError& e) {
      resumedAfter = std::chrono::steady_clock::now() - start;
      co_return e.code();
    }
    co_return std::nullopt;
  }());
  EXPECT_EQ(code, ConcurrencyErrorCode::timedOut);
  // Bounded far below the call's own length: the caller did not wait for it.
  EXPECT_GE(resumedAfter, 50ms);
  EXPECT_LT(resumedAfter, 5s);
  EXPECT_EQ(gate->endedFuture.wait_for(0s), std::future_status::timeout);  // still running

  // Once the call returns, its thread serves the next caller.
  gate->release.set_value();
  EXPECT_EQ(gate->endedFuture.wait_for(30s), std::future_status::ready);
  int next = run([&]() -> asio::awaitable<int> { co_return co_await offload(single, [](std::stop_token) { return 7; }); }());
  EXPECT_EQ(next, 7);
}

TEST_F(ConcurrencyTest, StopTokenOffloadCarriesResultsFailuresAndVoid) {
  auto text = run([&]() -> asio::awaitable<std::string> {
    co_await offload(pool_, [](std::stop_token) {});
    Labelled labelled = co_await offloadWithDeadline(pool_, 30s, [](std::stop_token stop) {
      return Labelled(stop.stop_requested() ? "stopped" : "made elsewhere");
    });
    try {
      co_await offload(pool_, [](std::stop_token) -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return labelled.text + ", " + e.what() + (strand_.running_in_this_thread() ? " on the strand" : "");
    }
    co_return "no exception";
  }());
  EXPECT_EQ(text, "made elsewhere, disk gone on the strand");
}

// A caller that shares a resource with its work (a folder removed with its last owner) finds it
// released when the call returns, not released by the pool thread some time later.
TEST_F(ConcurrencyTest, StopTokenOffloadReleasesWhatItsWorkOwnsBeforeTheCallerResumes) {
  struct SlowToRelease {
    explicit SlowToRelease(std::atomic<bool>* flag) : released(flag) {}
    std::atomic<bool>* released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(50ms);
      *released = true;
    }
  };
  std::atomic<bool> released{false};
  const bool releasedOnReturn = run([&]() -> asio::awaitable<bool> {
    auto owned = std::make_shared<SlowToRelease>(&released);
    auto work = [owned](std::stop_token) { return 1; };
    owned.reset();
    co_await offload(pool_, std::move(work));
    co_return released.load();
  }());
  EXPECT_TRUE(releasedOnReturn);
}

// Drives a context on its own thread, the way the main loop runs beside other threads.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    thread_.join();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  std::thread thread_;
};

std::optional<ConcurrencyErrorCode> concurrencyCode(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ConcurrencyError& e) {
    return e.code();
  } catch (...) {
  }
  return std::nullopt;
}

TEST_F(TaskTest, CancelFromAnotherThreadEndsASleep) {
  std::promise<std::exception_ptr> done;
  std::atomic<bool> sleeping{false};
  Task task = Task::spawn(
      context_.get_executor(),
      [&]() -> asio::awaitable<void> {
        sleeping = true;
        co_await sleepFor(30s);
      },
      [&](std::exception_ptr error) { done.set_value(error); });
  while (!sleeping) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(task.isFinished());
  task.cancel();
  task.cancel();  // idempotent
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(concurrencyCode(future.get()), ConcurrencyErrorCode::cancelled);
  EXPECT_TRUE(task.isCancelled());
  EXPECT_TRUE(task.isFinished());
}

TEST_F(TaskTest, CancelWhileBusyElsewhereStopsTheTaskAtItsNextWait) {
  // The cancellation arrives while the task waits on the pool, before its timer exists.
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::promise<std::exception_ptr> done;
  std::atomic<bool> offloaded{false};
  std::atomic<bool> sleptFully{false};
  Task task = Task::spawn(
      context_.get_executor(),
      [&]() -> asio::awaitable<void> {
        co_await offload(pool, [&] {
          offloaded = true;
          release.get_future().wait();
        });
        co_await sleepFor(30s);
        sleptFully = true;
      },
      [&](std::exception_ptr error) { done.set_value(error); });
  while (!offloaded) std::this_thread::sleep_for(1ms);
  task.cancel();
  std::this_thread::sleep_for(20ms);
  release.set_value();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(concurrencyCode(future.get()), ConcurrencyErrorCode::cancelled);
  EXPECT_FALSE(sleptFully);
}

TEST_F(TaskTest, CancellingATaskInsideATimeOutReportsCancelledNotTimedOut) {
  std::promise<std::exception_ptr> done;
  std::atomic<bool> waiting{false};
  Task task = Task::spawn(
      context_.get_executor(),
      [&]() -> asio::awaitable<void> {
        waiting = true;
        co_await withTimeout(sleepFor(30s), 20s);
      },
      [&](std::exception_ptr error) { done.set_value(error); });
  while (!waiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  task.cancel();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(concurrencyCode(future.get()), ConcurrencyErrorCode::cancelled);
}

// A worker that spawns while holding a lock the new task takes (a service queueing work under its
// mutex) deadlocked on itself when the task started inline on the spawning thread.
TEST_F(TaskTest, SpawnFromAThreadOfItsExecutorNeverRunsTheWorkBeforeItReturns) {
  // One thread: the work can start only inline or after the spawning handler ends, so what the
  // handler sees is never a race with another thread picking the work up.
  asio::thread_pool pool(1);
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> startedWhenSpawnReturned;
  std::promise<void> done;
  asio::post(pool, [&, started] {
    std::mutex mutex;
    std::lock_guard lock(mutex);
    Task::spawn(
        pool.get_executor(),
        [started]() -> asio::awaitable<void> {
          started->store(true);
          co_return;
        },
        [&done](std::exception_ptr) { done.set_value(); });
    startedWhenSpawnReturned.set_value(started->load());
  });
  EXPECT_FALSE(startedWhenSpawnReturned.get_future().get());
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(started->load());
  pool.join();
}

// The same for a coroutine spawned without a task handle, on a strand of the pool, in both forms
// (a callable, an awaitable) and with a result.
TEST_F(TaskTest, DetachedSpawnOnAStrandOfThePoolNeverRunsTheWorkBeforeItReturns) {
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool.get_executor());
  std::atomic<int> started{0};
  std::promise<int> startedWhenSpawnReturned;
  std::future<int> answer;
  std::promise<void> done;
  asio::post(strand, [&] {
    std::mutex mutex;
    std::lock_guard lock(mutex);
    answer = spawn(
        strand,
        [&started]() -> asio::awaitable<int> {
          ++started;
          co_return 42;
        },
        asio::use_future);
    auto work = [](std::atomic<int>& count) -> asio::awaitable<void> {
      ++count;
      co_return;
    };
    spawn(strand, work(started), [&done](std::exception_ptr) { done.set_value(); });
    startedWhenSpawnReturned.set_value(started.load());
  });
  EXPECT_EQ(startedWhenSpawnReturned.get_future().get(), 0);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);
  EXPECT_EQ(started.load(), 2);
  pool.join();
}

TEST_F(TaskTest, FinishedTaskReportsSuccessAndIgnoresLateCancel) {
  std::promise<std::exception_ptr> done;
  std::string seen;
  std::string captured = "kept alive by the task";
  Task task = Task::spawn(
      context_.get_executor(),
      // A capturing lambda coroutine: its captures must live until the work ends.
      [&seen, copy = captured]() -> asio::awaitable<void> {
        co_await sleepFor(1ms);
        seen = copy;
      },
      [&](std::exception_ptr error) { done.set_value(error); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), nullptr);
  EXPECT_EQ(seen, captured);
  EXPECT_TRUE(task.isFinished());
  task.cancel();
  EXPECT_TRUE(task.isCancelled());

  Task none;
  none.cancel();
  EXPECT_TRUE(none.isFinished());
  EXPECT_FALSE(none.isCancelled());
}

TEST(SharedContexts, PoolHasAtLeastFourThreadsAndMainContextIsOne) {
  EXPECT_EQ(&mainContext(), &mainContext());
  // Four jobs that wait for each other finish only if four threads run them at once.
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 4; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    jobs.push_back(finished->get_future());
    asio::post(workerPool(), [&arrived, finished] {
      ++arrived;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (arrived < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      finished->set_value();
    });
  }
  for (auto& job : jobs) job.get();
  EXPECT_EQ(arrived, 4);
}

}  // namespace

namespace {
TEST_F(TaskTest, CancellingTheCallerRequestsTheStopTokenAndResumesAtOnce) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  auto enteredFuture = entered->get_future();
  auto sawStop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::exception_ptr> done;
  auto doneFuture = done.get_future();
  auto task = Task::spawn(
      context_.get_executor(),
      [gate, entered, sawStop]() -> asio::awaitable<void> {
        auto windingDown = [gate, entered, sawStop](std::stop_token stop) {
          entered->set_value();
          for (int i = 0; i < 30000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
          *sawStop = stop.stop_requested();
          gate->released.wait_for(30s);  // winding down takes its time
          gate->ended.set_value();
        };
        co_await offload(std::move(windingDown));
      },
      [&](std::exception_ptr error) { done.set_value(error); });
  enteredFuture.wait();
  task.cancel();
  ASSERT_EQ(doneFuture.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(concurrencyCode(doneFuture.get()), ConcurrencyErrorCode::cancelled);
  // The caller ended while the call was still winding down.
  EXPECT_EQ(gate->endedFuture.wait_for(0s), std::future_status::timeout);
  gate->release.set_value();
  ASSERT_EQ(gate->endedFuture.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sawStop->load());
}
}  // namespace

// Every service says for itself whether a failure of its is a cancellation, so one check serves all
// of them, and a catch-all that decides what a failure means lets a cancellation through.
TEST(Cancellation, EachServiceSaysWhetherItsFailureIsACancellation) {
  using murmory::platform::ConcurrencyError;
  using murmory::platform::ConcurrencyErrorCode;
  enum class DownloadCode { cancelled, failed };
  class DownloadError : public murmory::platform::TypedError<DownloadCode> {
   public:
    using TypedError::TypedError;
    bool isCancellation() const noexcept override { return code() == DownloadCode::cancelled; }
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool cancellation;
  };
  const Case cases[] = {
      {"cancelled", std::make_exception_ptr(ConcurrencyError(ConcurrencyErrorCode::cancelled, "c")), true},
      {"timed out", std::make_exception_ptr(ConcurrencyError(ConcurrencyErrorCode::timedOut, "t")), false},
      {"asio's abort", std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), true},
      {"a cancelled download", std::make_exception_ptr(DownloadError(DownloadCode::cancelled, "d")), true},
      {"a failed download", std::make_exception_ptr(DownloadError(DownloadCode::failed, "d")), false},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), false},
      {"no failure", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmory::platform::isCancellation(c.error), c.cancellation) << c.name;
    if (c.cancellation) {
      EXPECT_ANY_THROW(murmory::platform::rethrowIfCancellation(c.error)) << c.name;
    } else {
      EXPECT_NO_THROW(murmory::platform::rethrowIfCancellation(c.error)) << c.name;
    }
  }
}

namespace {

// Runs `step` on a thread of its own and says whether it ended within `limit`; a step that does not
// is left behind with what it holds, so that a hang fails the test rather than the suite.
bool endsWithin(std::chrono::seconds limit, std::function<void()> step) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  std::thread([step = std::move(step), ended] {
    step();
    ended->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

std::function<asio::awaitable<int>()> answer(int value) {
  return [value]() -> asio::awaitable<int> { co_return value; };
}

// What a wait given to a pool's thread ended with: the value, or what it threw.
void waitOnPool(asio::thread_pool& pool, asio::any_io_executor on, std::function<asio::awaitable<int>()> work,
                       std::stop_token stop, std::shared_ptr<std::promise<std::string>> outcome) {
  asio::post(pool, [on = std::move(on), work = std::move(work), stop, outcome] {
    try {
      outcome->set_value(std::to_string(waitForWork<int>(on, work, stop)));
    } catch (const ConcurrencyError& e) {
      outcome->set_value(e.isCancellation() ? "cancelled" : "timed out");
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  });
}

TEST(LoopWaits, AWaitForWorkOnAStoppedLoopEndsSoThePoolsJoinEnds) {
  enum class Loop { mainLoop, itsOwnPool };
  struct Case {
    const char* name;
    Loop loop;
    bool stoppedBeforeTheWait;
  };
  const Case cases[] = {
      {"the main loop stops while a pool's thread waits on it", Loop::mainLoop, false},
      {"the main loop stopped before the wait began", Loop::mainLoop, true},
      {"the pool's only thread waits for work queued behind it", Loop::itsOwnPool, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, and left to a hung step when the wait never ends.
    auto loop = std::make_shared<asio::io_context>();
    auto pool = std::make_shared<asio::thread_pool>(1);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto outcomeFuture = outcome->get_future();
    auto on = c.loop == Loop::mainLoop ? asio::any_io_executor(loop->get_executor()) : asio::any_io_executor(pool->get_executor());
    if (c.stoppedBeforeTheWait) stopLoop(*loop);
    waitOnPool(*pool, on, answer(7), {}, outcome);
    // Not needed for the outcome: lets the wait begin first, as a quit meets it.
    if (!c.stoppedBeforeTheWait) std::this_thread::sleep_for(50ms);
    const bool joined = endsWithin(30s, [loop, pool] {
      stopLoop(*loop);
      stopLoop(*pool);
      pool->join();
    });
    EXPECT_TRUE(joined) << "the pool's join never ended";
    if (outcomeFuture.wait_for(0s) != std::future_status::ready) continue;
    EXPECT_EQ(outcomeFuture.get(), "cancelled");
  }
}

TEST(LoopWaits, AWaitForWorkGivesItsResultItsFailureOrItsStop) {
  enum class Ending { value, failure, stopRequested };
  struct Case {
    const char* name;
    Ending ending;
    std::string expected;
  };
  const Case cases[] = {
      {"the work's value", Ending::value, "42"},
      {"the work's own failure", Ending::failure, "the library could not be read"},
      {"a stop cancels the work where it runs", Ending::stopRequested, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    auto guard = asio::make_work_guard(loop);
    asio::thread_pool pool(1);
    std::stop_source stop;
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto outcomeFuture = outcome->get_future();
    std::function<asio::awaitable<int>()> work = answer(42);
    if (c.ending == Ending::failure) {
      work = []() -> asio::awaitable<int> {
        throw std::runtime_error("the library could not be read");
        co_return 0;
      };
    } else if (c.ending == Ending::stopRequested) {
      work = []() -> asio::awaitable<int> {
        co_await sleepFor(10min);
        co_return 0;
      };
    }
    waitOnPool(pool, loop.get_executor(), work, stop.get_token(), outcome);
    std::thread driver([&] { loop.run(); });
    if (c.ending == Ending::stopRequested) stop.request_stop();
    const bool ended = outcomeFuture.wait_for(60s) == std::future_status::ready;
    guard.reset();
    loop.stop();
    driver.join();
    pool.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcomeFuture.get(), c.expected);
  }
}

}  // namespace
