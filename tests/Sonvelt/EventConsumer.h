#pragma once
// An owner's loop for event tests: a context on a thread of its own, and a coroutine on a strand
// of it that awaits a capture object's events.
#include <asio.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "Platform/Concurrency.h"
#include "Platform/EventChannel.h"

namespace murmory::testsupport {

class EventConsumer {
 public:
  EventConsumer() : thread_([this] { context_.run(); }) {}
  ~EventConsumer() {
    guard_.reset();
    thread_.join();
  }
  // The next event and whether it was handed over on the consumer's strand.
  template <class Event>
  std::optional<std::pair<Event, bool>> next(platform::EventChannel<Event>& channel) {
    auto future = asio::co_spawn(
        strand_,
        [&]() -> asio::awaitable<std::optional<std::pair<Event, bool>>> {
          auto event = co_await platform::withTimeout(channel.receive(), std::chrono::seconds(30));
          if (!event) co_return std::nullopt;
          co_return std::make_pair(*event, strand_.running_in_this_thread());
        },
        asio::use_future);
    return future.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(context_);
  std::thread thread_;
};

}  // namespace murmory::testsupport
