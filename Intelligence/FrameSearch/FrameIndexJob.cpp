#include "Intelligence/FrameSearch/FrameIndexJob.h"

#include <algorithm>
#include <chrono>

#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Platform/Resumption.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

void ProgressSteps::report(std::int64_t done) {
  int percent = 100;
  if (total_ >= 1) {
    const auto clampedDone = std::clamp<std::int64_t>(done, 0, total_);
    // done × 100 can't overflow: done is at most total, itself far below 2^56.
    percent = static_cast<int>(std::clamp<std::int64_t>(clampedDone * 100 / total_, 0, 100));
  }
  if (percent > lastPercent_) {
    lastPercent_ = percent;
    if (send_) send_(percent / 100.0);
  }
}

void ProgressSteps::finish() {
  if (lastPercent_ <= 99) {
    lastPercent_ = 100;
    if (send_) send_(1.0);
  }
}

std::string FrameIndexJob::logDescription(const std::exception_ptr& error) { return FrameSearchLog::jobDescription(error); }

namespace {

// Runs `pass` on `executor` while the awaiting coroutine waits; cancelling the waiter calls
// `onCancel` (which stops the job's token) instead of abandoning the pass, so the pass saves what it
// can and returns.
asio::awaitable<FrameIndexJobOutcome> underCancellationHandler(asio::any_io_executor executor,
                                                               asio::awaitable<FrameIndexJobOutcome> pass,
                                                               std::function<void()> onCancel) {
  using Ended = platform::Resumption<std::exception_ptr, FrameIndexJobOutcome>;
  auto start = [executor, pass = std::move(pass), onCancel](Ended ended) mutable {
    ended.onCancellation(onCancel);
    asio::co_spawn(executor, std::move(pass), ended);
  };
  co_return co_await platform::suspendUntilResumed<std::exception_ptr, FrameIndexJobOutcome>(std::move(start));
}

}  // namespace

asio::awaitable<FrameIndexJobOutcome> FrameIndexJob::run() const {
  const auto start = std::chrono::steady_clock::now();
  auto token = stopToken;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) token->stop(FrameIndexStopReason::shuttingDown());
  // The pass's own state is touched by its task alone: it runs on a strand of the indexing pool.
  auto strand = asio::make_strand(pool->get_executor());
  FrameIndexJob self = *this;
  auto pass = [self]() -> asio::awaitable<FrameIndexJobOutcome> {
    if (self.request.kind == FrameIndexJobKind::visualOnly) co_return co_await self.runVisualPass();
    co_return co_await self.runFullPass();
  };
  // Every argument is named: temporaries of class type inside a co_await are destroyed twice by g++ 12.
  std::function<void()> onCancel = [token] { token->stop(FrameIndexStopReason::shuttingDown()); };
  asio::any_io_executor executor = strand;
  auto running = pass();
  FrameIndexJobOutcome outcome;
  try {
    auto waiting = underCancellationHandler(std::move(executor), std::move(running), std::move(onCancel));
    outcome = co_await std::move(waiting);
  } catch (...) {
    // A pass returns its failures as outcomes; anything else escaping one is a fault of our own.
    FrameSearchLog::logger().fault("Recording {}: the indexing pass failed unexpectedly ({})", request.recordingId,
                                   pub(logDescription(std::current_exception())));
    outcome = FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::unknown, true});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  FrameSearchLog::logger().info("Recording {}: {} indexing job ended ({}) after {} ms", request.recordingId,
                                pub(std::string(rawValue(request.kind))), pub(outcome.indexingLogName()),
                                static_cast<std::uint64_t>(elapsed.count()));
  co_return outcome;
}

}  // namespace murmory::ai
