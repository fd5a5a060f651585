#pragma once
// Driving the application's main loop from a test: run it until something holds, or until a
// coroutine started on it has ended.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "Platform/Concurrency.h"

namespace murmory::testing {

// Runs the main loop in short slices until `predicate` holds; false when `limit` passed first. The
// default limit only ends a run that broke: it returns as soon as the predicate holds, and must
// outlast a loaded machine.
template <class P>
bool runMainUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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

// The same for a loop of the test's own.
template <class P>
bool runUntil(asio::io_context& context, P predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts the coroutine `work()` on the main loop and runs the loop until it ends; an exception it
// ends with is rethrown here, and a run longer than `limit` throws once it has ended. It is never
// left running: it refers to the caller's locals.
template <class F>
void runOnMain(F work, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  asio::co_spawn(platform::mainContext(), work(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const bool inTime = runMainUntil([&] { return done.load(); }, limit);
  if (!inTime) runMainUntil([&] { return done.load(); }, std::chrono::hours(1));
  if (failure) std::rethrow_exception(failure);
  if (!inTime) throw std::runtime_error("the work on the main loop ran past its time limit");
}

}  // namespace murmory::testing
