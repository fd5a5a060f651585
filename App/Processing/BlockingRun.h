#pragma once
// A coroutine run from a blocking thread (a worker of the pool) on the executor that owns what it
// touches, with the caller's stop token reaching it as asio cancellation.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <stop_token>

#include "Platform/Concurrency.h"

namespace murmory::app {

// Runs `work` on `executor` and blocks the calling thread until it ends. A stop request cancels it
// there (the engine's stream stops with it) and the call throws the cancellation.
template <class T>
T runBlocking(const asio::any_io_executor& executor, const std::stop_token& stop,
              const std::function<asio::awaitable<T>()>& work) {
  if (stop.stop_requested()) platform::throwCancelled();
  struct Run {
    asio::cancellation_signal signal;
    bool done = false;  // on the executor
  };
  auto run = std::make_shared<Run>();
  auto wrapped = [run, &work]() -> asio::awaitable<T> {
    try {
      T value = co_await work();
      run->done = true;
      co_return value;
    } catch (...) {
      run->done = true;
      throw;
    }
  };
  auto future = platform::spawn(executor, wrapped, asio::bind_cancellation_slot(run->signal.slot(), asio::use_future));
  // The signal belongs to the executor: it is emitted there, and not once the work has ended.
  std::stop_callback onStop(stop, [executor, run] {
    asio::post(executor, [run] {
      if (!run->done) run->signal.emit(asio::cancellation_type::terminal);
    });
  });
  try {
    return future.get();
  } catch (...) {
    if (stop.stop_requested()) platform::throwCancelled();
    throw;
  }
}

}  // namespace murmory::app
