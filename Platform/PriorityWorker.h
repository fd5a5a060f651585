#pragma once
// One thread that runs blocking jobs one at a time, urgent jobs before background ones, and that can
// hold its background jobs back (they wait, queued, until released). For a model that must always run
// on the same thread, whose interactive requests must not queue behind a long backlog: an urgent job
// waits at most for the one job already running.
//
// Thread safety: every method may be called from any thread. Jobs run on the worker's own thread.
#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>

#include "Platform/Concurrency.h"

namespace murmory::platform {

class PriorityWorker {
 public:
  enum class Priority { urgent, background };

  PriorityWorker();
  // Stops (see stop()) and joins the thread.
  ~PriorityWorker();
  PriorityWorker(const PriorityWorker&) = delete;
  PriorityWorker& operator=(const PriorityWorker&) = delete;

  // While held, background jobs wait in the queue; urgent ones still run.
  void holdBackground(bool held);
  bool isBackgroundHeld() const;
  // Jobs queued and not yet started.
  std::size_t waitingJobs() const;
  // Ends every waiting job with ConcurrencyError(cancelled), asks the running one to stop through its
  // token, and refuses later jobs the same way. Returns at once.
  void stop();

  // Runs `fn(stopToken)` on the worker and resumes the awaiting coroutine on its own executor with its
  // result or exception. When the coroutine is cancelled the token is requested and the coroutine
  // resumes at once with ConcurrencyError(cancelled): a job still waiting never runs, a running one
  // finishes on its own, its result dropped. So `fn` must own what it uses (values, shared_ptrs).
  template <class Fn>
    requires std::invocable<Fn&, std::stop_token>
  asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> run(Priority priority, Fn fn);

 private:
  // A queued job: `run` runs it (and resumes its caller), `cancel` resumes its caller with the
  // cancellation without running it. Each does nothing once the caller has resumed.
  struct Entry {
    std::function<void()> run;
    std::function<void()> cancel;
    std::stop_source stop;  // the job's own, requested by stop() while it runs
  };
  // False (the job refused) once stopped.
  bool enqueue(Priority priority, Entry entry);
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> urgent_;      // REQUIRES: mutex_
  std::deque<Entry> background_;  // REQUIRES: mutex_
  bool held_ = false;             // REQUIRES: mutex_
  bool stopping_ = false;         // REQUIRES: mutex_
  std::stop_source runningStop_{std::nostopstate};  // REQUIRES: mutex_; the running job's, for stop()
  std::thread thread_;
};

template <class Fn>
  requires std::invocable<Fn&, std::stop_token>
asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> PriorityWorker::run(Priority priority, Fn fn) {
  using R = std::invoke_result_t<Fn&, std::stop_token>;
  struct Shared {
    std::mutex mutex;
    std::stop_source stop;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
    std::exception_ptr error;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  // Named, not a temporary of the co_await (g++ 12 destroys its captures twice).
  auto initiation = [this, priority, shared, fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Work = decltype(work);
    struct Pending {
      Handler handler;
      Work work;
    };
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
    auto resume = [slot](Pending pending) {
      auto target = pending.work;
      asio::post(target, [slot, h = std::move(pending.handler), w = std::move(pending.work)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)();
      });
    };
    auto abandon = [shared, take, resume]() mutable {
      auto h = take();
      if (!h) return;
      {
        std::lock_guard lock(shared->mutex);
        shared->abandoned = true;
      }
      shared->stop.request_stop();
      resume(std::move(*h));
    };
    if (slot.is_connected()) slot.assign([abandon](asio::cancellation_type) mutable { abandon(); });
    auto body = std::make_shared<std::optional<Fn>>(std::move(fn));
    Entry entry;
    entry.run = [shared, take, resume, body]() mutable {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned) return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          (**body)(shared->stop.get_token());
          std::lock_guard lock(shared->mutex);
          shared->result.emplace();
        } else {
          auto value = (**body)(shared->stop.get_token());
          std::lock_guard lock(shared->mutex);
          shared->result.emplace(std::move(value));
        }
      } catch (...) {
        std::lock_guard lock(shared->mutex);
        shared->error = std::current_exception();
      }
      body->reset();
      if (auto h = take()) resume(std::move(*h));
    };
    entry.cancel = abandon;
    entry.stop = shared->stop;
    if (!enqueue(priority, std::move(entry))) abandon();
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

}  // namespace murmory::platform
