#pragma once
// The one way events reach a coordinator: a source sends from whatever thread it runs on (a sound
// server callback, a capture thread, a timer), never blocking; the consumer awaits receive() from
// a coroutine on its own executor (the main loop, a strand) and is resumed there, one event at a
// time, in the order sent. Unbounded: events are rare and small.
#include <asio.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Concurrency.h"

namespace murmory::platform {

template <class T>
class EventChannel {
 public:
  EventChannel() : state_(std::make_shared<State>()) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Any thread. False (the event dropped) once the channel is closed.
  bool send(T event) {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->queue.push_back(std::move(event));
      wake = std::exchange(state_->wake, {});
    }
    if (wake) wake();
    return true;
  }

  // Any thread; idempotent. Events already sent are still received, then receive() gives none.
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wake = std::exchange(state_->wake, {});
    }
    if (wake) wake();
  }

  bool isClosed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(state_->mutex);
    return popLocked();
  }

  // The next event, on the awaiting coroutine's executor; none once the channel is closed and
  // drained. Cancelling the coroutine ends the wait with ConcurrencyError(cancelled) and loses no
  // event. One receiver at a time.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (auto event = popLocked()) co_return event;
        if (state_->closed) co_return std::nullopt;
      }
      if (co_await waitForEvent()) throwCancelled();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    bool closed = false;
    std::function<void()> wake;  // set while a receive waits
  };

  std::optional<T> popLocked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> event(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return event;
  }

  // Completes with true when cancelled, false when an event or the close arrived.
  asio::awaitable<bool> waitForEvent() {
    // Named, not made in the statement that awaits (the g++ 12 rule at the top of Concurrency.h).
    auto initiation = [state = state_](auto handler) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      using Work = decltype(work);
      struct Pending {
        Handler handler;
        Work work;
      };
      auto box = std::make_shared<std::optional<Pending>>(Pending{std::move(handler), std::move(work)});
      // Whoever comes first takes the handler and resumes the consumer on its executor.
      auto finish = [state, box, slot](bool cancelled) mutable {
        std::optional<Pending> pending;
        {
          std::lock_guard lock(state->mutex);
          if (!*box) return;
          pending.emplace(std::move(**box));
          box->reset();
          if (cancelled) state->wake = nullptr;
        }
        auto target = pending->work;
        asio::post(target, [slot, p = std::move(*pending), cancelled]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(p.handler)(cancelled);
        });
      };
      if (slot.is_connected()) slot.assign([finish](asio::cancellation_type) mutable { finish(true); });
      bool ready;
      {
        std::lock_guard lock(state->mutex);
        ready = !state->queue.empty() || state->closed;
        if (!ready) state->wake = [finish]() mutable { finish(false); };
      }
      if (ready) finish(false);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation),
                                                                                      asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
};

// A source's list of consumers: each opens its own channel; the source sends to every channel
// still open and still held by its consumer. Thread-safe.
template <class T>
class EventChannels {
 public:
  std::shared_ptr<EventChannel<T>> open() {
    auto channel = std::make_shared<EventChannel<T>>();
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    channels_.push_back(channel);
    return channel;
  }
  void send(const T& event) {
    for (const auto& channel : live()) channel->send(event);
  }
  void closeAll() {
    std::vector<std::weak_ptr<EventChannel<T>>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(channels_);
    }
    for (const auto& weak : all) {
      if (auto channel = weak.lock()) channel->close();
    }
  }

 private:
  std::vector<std::shared_ptr<EventChannel<T>>> live() {
    std::vector<std::shared_ptr<EventChannel<T>>> result;
    std::lock_guard lock(mutex_);
    for (const auto& weak : channels_) {
      if (auto channel = weak.lock()) result.push_back(std::move(channel));
    }
    return result;
  }
  std::mutex mutex_;
  std::vector<std::weak_ptr<EventChannel<T>>> channels_;
};

}  // namespace murmory::platform
