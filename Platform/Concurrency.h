#pragma once
// The concurrency model: one main asio::io_context run by the main thread for coordination
// objects, a worker pool for blocking work, and coroutines (asio::awaitable) in between.
//
// A g++ 12 hazard every coroutine must respect: a value made by brace initialisation, or a closure
// that copies what it captures, in a statement that awaits is destroyed twice when it has members
// with destructors (a shared_ptr, a string). That is any such statement, not only a lambda written
// inside the co_await: `Agg a{sp, co_await x};`, `co_return Agg{s, co_await x};`,
// `co_await f(Options{name})`, `co_await offload(pool, [sp] { ... })`. Name the value in a
// statement of its own, then move it in:
//   auto stop = [recorder](std::stop_token) { return recorder->stopRecording(); };
//   auto metadata = co_await offloadWithDeadline(limit, std::move(stop));
//   auto fetched = co_await fetch(name);
//   Agg a{sp, std::move(fetched)};
// Values with no destructor to run (numbers, an empty {}, a lambda capturing references or
// numbers) are unaffected. tests/Platform/check-coroutine-temporaries.py, run by the suite,
// refuses the shape.
#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Error.h"

namespace murmory::platform {

// The main loop's context. Created on first use; run by the application's main thread.
asio::io_context& mainContext();
// The shared pool for blocking work (I/O, locks held elsewhere, model runs).
asio::thread_pool& workerPool();
// The pool of the recording's own blocking work: noticing a call, starting and stopping the
// capture, saving and muxing the recording. It runs nothing else, so a recording never waits
// behind the searches, indexing or generation that may fill the shared pool.
asio::thread_pool& recordingPool();
// The pool of the library searches' own reads: each search's retrievers side by side, a second
// search's beside them. Bounded to that work, so the small blocks a search frees stay cached by
// these few threads, not by every thread of the shared pool (a thread keeps what it caches for
// as long as it lives).
asio::thread_pool& searchPool();

enum class ConcurrencyErrorCode { timedOut, cancelled };
class ConcurrencyError : public TypedError<ConcurrencyErrorCode> {
 public:
  using TypedError::TypedError;
  bool isCancellation() const noexcept override { return code() == ConcurrencyErrorCode::cancelled; }
};

// Hands `fn` to `pool`. Called from one of the pool's own threads (a coroutine on a strand of the
// pool), `fn` continues on this thread once the caller's handler returns, instead of waking another
// one; the pool still spreads what piles up over its idle threads.
template <class Fn>
void submit(asio::thread_pool& pool, Fn fn) {
  if (pool.get_executor().running_in_this_thread()) {
    asio::defer(pool, std::move(fn));
  } else {
    asio::post(pool, std::move(fn));
  }
}

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result (or
// the exception `fn` threw). `fn` is neither interrupted nor abandoned by cancellation: the caller
// waits for it. A call that may block for long takes a std::stop_token instead (below).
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
        auto run = [&, handler = std::move(handler), work = std::move(work)]() mutable {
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
        };
        submit(pool, std::move(run));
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

[[noreturn]] void throwCancelled();

// Puts the calling thread at idle processor (nice 19) and idle disk priority, for long background
// work such as a model download that must never slow a recording down. Other threads keep theirs;
// a priority the system refuses is left as it was.
void useIdlePriorityOnThisThread();

// Runs `fn(stopToken)` on `pool`, abandonably. When the awaiting coroutine is cancelled (Task::cancel,
// a withTimeout that expired, a parallel group), the token is requested and the coroutine resumes
// at once on its own executor with ConcurrencyError(cancelled); `fn` goes on on its pool thread
// until it returns (it should return early once the token is requested), its result or exception
// dropped. So `fn` must own what it uses: capture shared_ptrs and values, never references into
// the caller's frame.
template <class Fn>
  requires std::invocable<Fn&, std::stop_token>
auto offload(asio::thread_pool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> {
  using R = std::invoke_result_t<Fn&, std::stop_token>;
  struct Shared {
    std::mutex mutex;
    std::stop_source stop;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
    std::exception_ptr error;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  // Named, not a temporary of the co_await: g++ 12 destroys by-copy captures of such temporaries
  // once too often (here: the shared state, freed while the caller still reads it).
  auto initiation = [&pool, shared, fn = std::move(fn)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Keeps the caller's context alive (run() does not return) until the caller has resumed,
        // not while an abandoned call goes on.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Work = decltype(work);
        struct Pending {
          Handler handler;
          Work work;
        };
        // Whichever comes first, the end of `fn` or the cancellation, takes the handler.
        auto box = std::make_shared<std::optional<Pending>>(Pending{std::move(handler), std::move(work)});
        auto take = [shared, box]() -> std::optional<Pending> {
          std::lock_guard lock(shared->mutex);
          std::optional<Pending> taken;
          if (*box) {
            taken.emplace(std::move(**box));
            box->reset();
          }
          return taken;
        };
        // Resumes the caller on its executor; the slot is cleared there, where it is used.
        auto resume = [slot](Pending pending) {
          auto target = pending.work;
          asio::post(target, [slot, h = std::move(pending.handler), w = std::move(pending.work)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)();
          });
        };
        if (slot.is_connected()) {
          slot.assign([shared, take, resume](asio::cancellation_type) mutable {
            auto h = take();
            if (!h) return;
            {
              std::lock_guard lock(shared->mutex);
              shared->abandoned = true;
            }
            shared->stop.request_stop();
            resume(std::move(*h));
          });
        }
        asio::post(pool, [shared, take, resume, fn = std::optional<Fn>(std::move(fn))]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              (*fn)(shared->stop.get_token());
              std::lock_guard lock(shared->mutex);
              shared->result.emplace();
            } else {
              auto value = (*fn)(shared->stop.get_token());
              std::lock_guard lock(shared->mutex);
              shared->result.emplace(std::move(value));
            }
          } catch (...) {
            std::lock_guard lock(shared->mutex);
            shared->error = std::current_exception();
          }
          // What `fn` owns goes before the caller resumes: a work folder it shares with the caller
          // is gone when the caller's last reference is, not some time after the caller returned.
          fn.reset();
          if (auto h = take()) resume(std::move(*h));
        });
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  std::unique_lock lock(shared->mutex);
  if (shared->abandoned) {
    lock.unlock();
    throwCancelled();
  }
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*shared->result);
}

template <class Fn>
  requires std::invocable<Fn&, std::stop_token>
auto offload(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> {
  return offload(workerPool(), std::move(fn));
}

// Sleeps for `duration`; throws ConcurrencyError::cancelled when the coroutine is cancelled.
// Whether the running coroutine's cancellation has been asked for.
asio::awaitable<bool> currentTaskCancelled();
// Whether `error` is a cancellation: a service error that says so (the cancellation error above, a
// cancelled download or audio file) or asio's operation_aborted.
bool isCancellation(const std::exception_ptr& error);
bool isCancellation(const std::exception& error);
// For a catch-all that turns a failure into a decision: rethrows `error` when it is a cancellation,
// which the caller must let end its work, and returns otherwise.
void rethrowIfCancellation(const std::exception_ptr& error);
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

// Races `operation` against a timer: returns its result (or rethrows its exception) when it ends
// first; when the timer wins, cancels the operation, waits for it to end and throws
// ConcurrencyError::timedOut. The operation must honour asio cancellation.
[[noreturn]] void throwTimedOut();

template <class T>
asio::awaitable<T> withTimeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit);

// Runs `fn(stopToken)` on the shared pool and resumes the caller by `limit` at the latest: when
// the limit passes first, the token is requested, the caller resumes with
// ConcurrencyError(timedOut) at once, and `fn` finishes on its own with its result dropped (see
// the abandonable offload above for what `fn` may capture). Its pool thread comes back when `fn`
// returns. Cancelling the caller abandons `fn` the same way.
template <class Fn>
  requires std::invocable<Fn&, std::stop_token>
auto offloadWithDeadline(asio::thread_pool& pool, std::chrono::steady_clock::duration limit, Fn fn)
    -> asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> {
  return withTimeout(offload(pool, std::move(fn)), limit);
}
template <class Fn>
  requires std::invocable<Fn&, std::stop_token>
auto offloadWithDeadline(std::chrono::steady_clock::duration limit, Fn fn)
    -> asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> {
  return withTimeout(offload(workerPool(), std::move(fn)), limit);
}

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

// asio::co_spawn that never starts the work on the calling thread. co_spawn begins by dispatch,
// which runs the coroutine inline up to its first suspension when the caller already runs on the
// executor (any thread of a pool, under whatever strand), so a caller that holds a lock the work
// takes deadlocks on itself, and one that goes on after the spawn finds the work half begun. Here
// the work's first step is a post: nothing of it runs before spawn returns. `work` is a callable
// giving an awaitable, kept in the coroutine's frame (so a lambda coroutine's captures outlive
// it), or an awaitable itself. Every coroutine started without being awaited starts through this.
template <class Executor, class Work, class CompletionToken>
auto spawn(Executor&& executor, Work work, CompletionToken&& token) {
  if constexpr (requires { typename Work::value_type; typename Work::executor_type; }) {
    auto call = [awaitable = std::move(work)]() mutable { return std::move(awaitable); };
    return spawn(std::forward<Executor>(executor), std::move(call), std::forward<CompletionToken>(token));
  } else {
    using T = typename std::invoke_result_t<Work&>::value_type;
    auto posted = [work = std::move(work)]() mutable -> asio::awaitable<T> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if constexpr (std::is_void_v<T>) {
        co_await work();
      } else {
        co_return co_await work();
      }
    };
    return asio::co_spawn(std::forward<Executor>(executor), std::move(posted), std::forward<CompletionToken>(token));
  }
}

// Stops `loop` (the main context or a pool) for good and releases every thread waiting in
// waitForWork for work given to it, which then throws the cancellation: work queued on a stopped
// loop never runs, and a pool's thread left waiting for it would hold that pool's join for ever.
// A wait that begins after the stop ends at once.
void stopLoop(asio::io_context& loop);
void stopLoop(asio::thread_pool& pool);

namespace detail {
// One blocked thread's wait for work it gave a loop.
class LoopWait {
 public:
  explicit LoopWait(asio::execution_context& loop) : loop_(&loop) {}
  void finish();
  // True once finish() was called; false when the loop was stopped first.
  bool wait();

 private:
  friend void releaseLoopWaits(asio::execution_context& loop);
  asio::execution_context* loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool released_ = false;
};
}  // namespace detail

// Runs the coroutine `work()` on `executor` and blocks the calling thread (one that may wait, never
// one running `executor`) until it ends: returns its result or rethrows its failure. A request on
// `stop` cancels the work where it runs (asio terminal cancellation), and the call throws the
// cancellation; the stop of the executor's loop by stopLoop before the work ended does too.
template <class T>
T waitForWork(const asio::any_io_executor& executor, std::function<asio::awaitable<T>()> work,
              const std::stop_token& stop = {}) {
  if (stop.stop_requested()) throwCancelled();
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Run {
    explicit Run(asio::execution_context& loop) : wait(loop) {}
    detail::LoopWait wait;
    asio::cancellation_signal signal;  // used on the executor only
    bool ended = false;                // on the executor
    std::optional<Value> value;        // written before finish()
    std::exception_ptr error;
  };
  auto run = std::make_shared<Run>(asio::query(executor, asio::execution::context));
  auto wrapped = [run, work = std::move(work)]() -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await work();
        run->value.emplace();
      } else {
        T value = co_await work();
        run->value.emplace(std::move(value));
      }
    } catch (...) {
      run->error = std::current_exception();
    }
    run->ended = true;
    run->wait.finish();
  };
  // A cancellation that lands before `wrapped` begins ends the coroutine without it: the wait
  // must end then too, or the caller waits for good.
  auto ended = [run](std::exception_ptr error) {
    if (run->ended) return;
    run->error = error ? error : std::make_exception_ptr(ConcurrencyError(ConcurrencyErrorCode::cancelled, "cancelled"));
    run->ended = true;
    run->wait.finish();
  };
  spawn(executor, std::move(wrapped), asio::bind_cancellation_slot(run->signal.slot(), std::move(ended)));
  // The signal belongs to the executor: it is emitted there, and not once the work has ended.
  std::stop_callback onStop(stop, [executor, run] {
    asio::post(executor, [run] {
      if (!run->ended) run->signal.emit(asio::cancellation_type::terminal);
    });
  });
  if (!run->wait.wait()) throwCancelled();
  if (run->error) {
    if (stop.stop_requested()) throwCancelled();
    std::rethrow_exception(run->error);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*run->value);
}

// A cancellable task started with co_spawn. Destroying the handle does not cancel; cancel() does.
class Task {
 public:
  Task() = default;
  // Starts `work` on a strand of `executor`, never inline: none of it runs before spawn returns,
  // so a caller may hold a lock the work takes. `onDone` (optional) runs there with the exception the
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
