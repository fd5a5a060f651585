#pragma once
// The thresholds every voice-profile component reads, the user's switch for the feature, and the
// subsystem's notifications.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

struct VoiceProfileConfiguration {
  double minLearnSpanSeconds = 2.0;
  double minLearnTotalSeconds = 10.0;
  float spanOutlierSimilarity = 0.65f;
  float sameNameConsistency = 0.45f;
  std::int64_t maxLearnSpansPerPerson = 40;
  double minMatchSpeechSeconds = 5.0;
  float acceptSimilarity = 0.5f;
  float runnerUpMargin = 0.1f;
  float rosterParticipantBonus = 0.0f;
  float crossTrackAcceptSimilarity = 0.6f;
  float crossTrackRunnerUpMargin = 0.15f;
  double selfMinMicShare = 0.9;
  double selfDominantShare = 0.9;
  double roomMinSpeechSeconds = 40.0;
  double roomMinSpeechShare = 0.05;
  float roomMaxSelfSimilarity = 0.55f;
  double roomMinMicDominance = 0.85;
  float relabelAcceptBonus = 0.05f;
  float spanCentroidAcceptBonus = 0.05f;
  std::int64_t relabelMaxRecordingsPerRun = 20;
  double relabelDebounceSeconds = 10.0;
  float rejectionSimilarity = 0.85f;
  double spanCentroidMinConsistentShare = 0.8;
  std::int64_t unrecognisedMinRecordings = 2;
  std::int64_t maxSamplesPerProfile = 10;

  // Field by field; a NaN field makes two records unequal.
  bool operator==(const VoiceProfileConfiguration&) const = default;

  static const VoiceProfileConfiguration standard;
};

// The user's switch for the whole feature. Nothing in the voice-profile code writes it.
struct VoiceProfileAccess {
  static constexpr std::string_view enabledKey = "voiceProfiles.enabled";
  // Absent -> on; a boolean -> it; a number -> non-zero; anything else -> on. Read on every call.
  static bool isEnabled(const platform::UserDefaults& defaults);
};

struct VoiceProfileEvents {
  static constexpr std::string_view voiceProfilesDidChange = "Murmory.voiceProfilesDidChange";
  static constexpr std::string_view voiceRelabelStatusDidChange = "Murmory.voiceRelabelStatusDidChange";

  // Posts without waiting; the center delivers on its own executor (the main loop for the default
  // center), in post order.
  static void post(std::string_view name, const platform::UserInfo& userInfo, platform::NotificationCenter& center);
  static void profilesDidChange(platform::NotificationCenter& center);
};

}  // namespace murmory::ai
