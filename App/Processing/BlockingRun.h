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
// there (the engine's stream stops with it) and the call throws the cancellation, as does the end of
// the executor's loop at a quit.
template <class T>
T runBlocking(const asio::any_io_executor& executor, const std::stop_token& stop,
              const std::function<asio::awaitable<T>()>& work) {
  return platform::waitForWork<T>(executor, work, stop);
}

}  // namespace murmory::app
