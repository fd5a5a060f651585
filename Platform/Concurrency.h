#pragma once
// The concurrency model: one main asio::io_context run by the main thread for coordination
// objects, a worker pool for blocking work, and coroutines (asio::awaitable) in between.
#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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
// the exception `fn` threw). `fn` itself is not interrupted by cancellation.
template <class Fn>
auto offload(asio::thread_pool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  // Not co_spawn: its completion needs a default-constructible result.
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // Keeps the caller's context alive (run() does not return) while `fn` runs elsewhere.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // The handler's executor is the awaiting coroutine's: it resumes there, never here.
          asio::dispatch(work, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Simpler spelling used by most callers: offload to the shared pool.
template <class Fn>
auto offload(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
  return offload(workerPool(), std::move(fn));
}

// Sleeps for `duration`; throws ConcurrencyError::cancelled when the coroutine is cancelled.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

// Races `operation` against a timer: returns its result (or rethrows its exception) when it ends
// first; when the timer wins, cancels the operation, waits for it to end and throws
// ConcurrencyError::timedOut. The operation must honour asio cancellation.
[[noreturn]] void throwTimedOut();

template <class T>
asio::awaitable<T> withTimeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
  // Not awaitable_operators' ||: it waits for the first *success*, so an operation failing at
  // once would be reported as a time-out only when the timer fires.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, operationError, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::experimental::deferred), timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timerError) throwTimedOut();
    if (operationError) std::rethrow_exception(operationError);
  } else {
    // co_spawn's completion needs a default-constructible value: carry it in an optional.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto [order, operationError, value, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, wrapped(std::move(operation)), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timerError) throwTimedOut();
    if (operationError) std::rethrow_exception(operationError);
    co_return std::move(*value);
  }
}

// A cancellable task started with co_spawn. Destroying the handle does not cancel; cancel() does.
class Task {
 public:
  Task() = default;
  // Starts `work` on a strand of `executor`; `onDone` (optional) runs there with the exception the
  // task ended with (null on success). A cancelled task may end with asio's operation_aborted at
  // its next co_await; onDone sees ConcurrencyError::cancelled in that case too.
  static Task spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> work,
                    std::function<void(std::exception_ptr)> onDone = {});
  // Requests cancellation (asio terminal cancellation); safe from any thread, idempotent.
  void cancel();
  bool isCancelled() const;  // cancel() was called
  bool isFinished() const;   // the work has ended (true for a default-constructed handle)

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmory::platform
