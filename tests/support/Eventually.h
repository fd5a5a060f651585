#pragma once
// Waiting on the thing instead of sleeping for it: eventually(condition) polls until the condition
// holds or a generous deadline passes, so a test is as fast as the code allows and never passes
// or fails by a lucky schedule. A check that something did NOT happen first proves, with
// eventually(), that the observer was running.
#include <chrono>
#include <thread>

namespace murmory::testing {

// True as soon as `condition()` is; false when it still is not at the deadline.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

}  // namespace murmory::testing
