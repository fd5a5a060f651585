#pragma once
// Whether a launch leads the user through setup or goes straight to work: once `murmory setup` has
// been run, or once the library holds a recording, setup is not offered again unless forced.
#include "Platform/UserDefaults.h"

namespace murmory::ui {

enum class SetupLaunch { runSetup, resumeSetup, skipSetup };

struct SetupGate {
  static constexpr const char* completedKey = "setup.completed";

  static SetupLaunch launchDecision(const platform::UserDefaults& defaults, bool hasRecordings, bool forced) {
    if (forced) return SetupLaunch::runSetup;
    if (defaults.boolean(completedKey, false) || hasRecordings) return SetupLaunch::skipSetup;
    return SetupLaunch::runSetup;
  }
};

}  // namespace murmory::ui
