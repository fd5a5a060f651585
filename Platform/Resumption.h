#pragma once
// A coroutine suspended until something else resumes it: a job's end, a thread's answer, the end
// of an earlier sweep. suspendUntilResumed hands the one who will resume it a Resumption, which
// resumes the coroutine once, with the values it is given, always on the coroutine's own executor
// and never inline in the caller (who may hold a lock, or run on a thread the coroutine must not).
// While suspended the coroutine's executor is kept from running out of work.
//
// A Resumption may be copied and called from any thread; only the first call resumes.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murmory::platform {

template <class... Args>
class Resumption {
 public:
  Resumption() = default;
  // Takes the completion handler of an asynchronous operation as its initiation receives it.
  template <class Handler>
  explicit Resumption(Handler handler) : state_(std::make_shared<State>()) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Pending = std::pair<Handler, decltype(work)>;
    // std::function copies what it holds; the handler is moved once, out of this box.
    auto box = std::make_shared<std::optional<Pending>>(std::in_place, std::move(handler), std::move(work));
    state_->slot = slot;
    state_->resume = [box, slot](Args... args) mutable {
      Pending pending = std::move(**box);
      box->reset();
      auto target = pending.second;
      asio::post(target, [slot, h = std::move(pending.first), w = std::move(pending.second),
                          ... args = std::move(args)]() mutable {
        // Cleared where the coroutine uses it, as it resumes.
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(args)...);
      });
    };
  }

  // Resumes the coroutine with `args`; does nothing once it was resumed.
  void operator()(Args... args) const {
    if (!state_) return;
    std::function<void(Args...)> resume;
    {
      std::lock_guard lock(state_->mutex);
      resume = std::exchange(state_->resume, nullptr);
    }
    if (resume) resume(std::move(args)...);
  }

  // Calls `onCancel` on the thread that asks, when the suspended coroutine's cancellation is asked
  // for (it stays suspended until it is resumed). Call it before anything may resume it; nothing
  // happens when the coroutine cannot be cancelled.
  void onCancellation(std::function<void()> onCancel) const {
    if (state_ && state_->slot.is_connected())
      state_->slot.assign([onCancel = std::move(onCancel)](asio::cancellation_type) { onCancel(); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::function<void(Args...)> resume;  // REQUIRES: mutex; empty once used
    asio::cancellation_slot slot;
  };
  std::shared_ptr<State> state_;
};

// Suspends the calling coroutine and calls `wait` with the Resumption that resumes it; the
// coroutine gets the values the Resumption is called with (none, one, or an exception_ptr that is
// thrown and a value). `wait` runs at once, before the coroutine has suspended: it must not resume
// the coroutine inline (a Resumption never does).
template <class... Args, class Wait>
auto suspendUntilResumed(Wait wait) {
  auto initiation = [wait = std::move(wait)](auto handler) mutable { wait(Resumption<Args...>(std::move(handler))); };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Args...)>(std::move(initiation), asio::use_awaitable);
}

}  // namespace murmory::platform
