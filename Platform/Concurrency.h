#pragma once
// The concurrency model: one main asio::io_context run by the main thread for coordination
// objects, a worker pool for blocking work, and coroutines (asio::awaitable) in between.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Error.h"

namespace murmory::platform {

// The main loop's context. Created on first use; run by the application's main thread.
asio::io_context& mainContext();
// The shared pool for blocking work (I/O, locks held elsewhere, model runs).
asio::thread_pool& workerPool();

enum class ConcurrencyErrorCode { timedOut, cancelled };
class ConcurrencyError : public TypedError<ConcurrencyErrorCode> {
 public:
  using TypedError::TypedError;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result (or
// the exception `fn` threw).
template <class Fn>
auto offload(asio::thread_pool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  // use_awaitable dispatches the completion through the awaiting coroutine's executor.
  co_return co_await asio::co_spawn(
      pool.get_executor(), [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// Simpler spelling used by most callers: offload to the shared pool.
template <class Fn>
auto offload(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
  return offload(workerPool(), std::move(fn));
}

// Sleeps for `duration`; throws ConcurrencyError::cancelled when the coroutine is cancelled.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

// Races `operation` against a timer: returns its result, or throws ConcurrencyError::timedOut and
// cancels the operation when the timer wins. The operation must honour asio cancellation.
[[noreturn]] void throwTimedOut();

template <class T>
asio::awaitable<T> withTimeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) throwTimedOut();
  if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(result));
}

// A cancellable task started with co_spawn. Destroying the handle does not cancel; cancel() does.
class Task {
 public:
  Task() = default;
  // Starts `work` on `executor`; `onDone` (optional) gets the exception the task ended with.
  static Task spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> work,
                    std::function<void(std::exception_ptr)> onDone = {});
  // Requests cancellation (asio terminal cancellation); safe from any thread, idempotent.
  void cancel();
  bool isCancelled() const;
  bool isFinished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmory::platform
