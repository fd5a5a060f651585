#pragma once
// Every tuning value of the meeting roster: accessibility polling, how looks become events, how
// loosely two spellings may differ and still be one person, and how roster names reach transcript
// speakers. Consumers take it by value so a changed copy can be passed in.
#include <cstdint>

namespace murmory::ai {

struct MeetingRosterConfiguration {
  double axContainerSearchInterval = 3.0;
  double axSpeakingPollInterval = 0.4;
  double axRosterPollInterval = 2.0;
  float axMessagingTimeout = 0.25f;
  std::int64_t axMaxNodesPerSearch = 6000;
  double axSpeakingCueLag = 0.5;
  double videoSampleInterval = 0.5;
  double videoRosterOCRInterval = 5.0;
  double videoSpeakingCueLag = 0.5;
  std::int64_t joinConfirmSamples = 2;
  double leaveAfterMissing = 10.0;
  double speakingMinDuration = 0.6;
  double speakingGapClose = 1.0;
  std::int64_t nameOneEditFromLength = 10;
  std::int64_t nameTwoEditsFromLength = 18;
  std::int64_t nameSharedPrefixLength = 3;
  double clusterMajorityShare = 0.8;
  double clusterMinEvidence = 5.0;
  double clusterMinSpokenShare = 0.5;
  double segmentOverrideMinCoverage = 0.7;
  double segmentOverrideMinClusterShare = 0.1;
  double segmentMinOverlapShare = 0.5;
  double shortSwitchMaxDuration = 3.2;
  double shortSwitchMaxGap = 2.5;

  static const MeetingRosterConfiguration standard;
  bool operator==(const MeetingRosterConfiguration&) const = default;
};

}  // namespace murmory::ai
