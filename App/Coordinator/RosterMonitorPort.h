#pragma once
// The coordinator's roster-monitor port filled by the accessibility monitor on the desktop's
// accessibility service, and whether that service can be used at all.
#include <cstdint>
#include <memory>

#include "App/Coordinator/CapturePorts.h"
#include "Intelligence/MeetingRoster/MeetingPlatform.h"

namespace murmory::app {

// The accessibility bus answers.
bool liveAccessibilityTrusted();
std::shared_ptr<RosterMonitoring> liveRosterMonitor(ai::MeetingPlatform platform, std::int32_t pid);

}  // namespace murmory::app
