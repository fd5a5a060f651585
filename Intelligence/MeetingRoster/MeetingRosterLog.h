#pragma once
// The shared logger of the roster code, the accessibility readers included.
#include "Platform/Logger.h"

namespace murmory::ai {

struct MeetingRosterLog {
  static const platform::Logger& logger() {
    static const platform::Logger instance("MeetingRoster");
    return instance;
  }
};

}  // namespace murmory::ai
