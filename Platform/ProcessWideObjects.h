#pragma once
// The objects a process holds exactly once: the main context, the worker pool, the default
// notification centre, the standard settings and the log sink. Each library that links Platform
// exports a function returning their addresses as its own code reaches them, so a test can prove
// that every library shares Platform's one copy rather than carrying a copy of its own.
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

namespace murmory::platform {

struct ProcessWideObjects {
  const void* mainContext = nullptr;
  const void* workerPool = nullptr;
  const void* notificationCenter = nullptr;
  const void* userDefaults = nullptr;
  const void* logSink = nullptr;

  bool operator==(const ProcessWideObjects&) const = default;
};

// Reads the addresses from the including library's own code: internal linkage, so the dynamic
// linker can never fold the libraries' copies of this function into one. Call it from exactly one
// exported function per library. Touches the standard settings, which creates its folder.
[[maybe_unused]] static ProcessWideObjects gatherProcessWideObjects() {
  return {&mainContext(), &workerPool(), &NotificationCenter::defaultCenter(), &UserDefaults::standard(),
          Logger::sinkIdentity()};
}

}  // namespace murmory::platform
