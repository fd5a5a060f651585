#pragma once
// Driving the application's main loop from a test: run it until something holds, or until a
// coroutine started on it has ended.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <exception>

#include "Platform/Concurrency.h"

namespace murmory::testing {

// Runs the main loop in short slices until `predicate` holds; false when `limit` passed first.
template <class P>
bool runMainUntil(P predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto& context = platform::mainContext();
  auto guard = asio::make_work_guard(context);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts the coroutine `work()` on the main loop and runs the loop until it ends (or `limit`
// passes); an exception it ends with is rethrown here.
template <class F>
void runOnMain(F work, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  asio::co_spawn(platform::mainContext(), work(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  runMainUntil([&] { return done.load(); }, limit);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace murmory::testing
