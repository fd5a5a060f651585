#pragma once
// The window layouts of Zoom, Microsoft Teams and Google Meet as the video roster reads them:
// their word tables, highlight colours, panel badges and switches, and the readers that belong to
// one app alone (Zoom's stage name and microphone meter, Meet's call evidence and notices).
// Built once; shared read-only.
#include <string>

#include "Intelligence/MeetingRoster/Video/VideoLayoutProfile.h"

namespace murmory::ai {

struct MeetingVideoProfiles {
  MeetingVideoProfiles() = delete;

  // The host of Google Meet's meeting links, as the Meet layout looks for it in a frame.
  static constexpr const char* standardMeetLinkHost = "meet.google.com";

  static const VideoLayoutProfile& profile(MeetingPlatform platform);
  static const VideoLayoutProfile& zoom();
  static const VideoLayoutProfile& teams();
  static const VideoLayoutProfile& meet();
  // Meet's layout with another link host.
  static VideoLayoutProfile meet(std::string linkHost);
};

}  // namespace murmory::ai
