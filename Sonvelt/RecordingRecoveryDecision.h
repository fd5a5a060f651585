#pragma once
// What launch recovery does with a leftover window video, from its inspection and stored lead.
#include <optional>

#include "Sonvelt/MediaMuxer.h"

namespace murmory::sonvelt {

struct RecordingRecoveryDecision {
  enum class Kind { repairMissingAudio, skipInvalidLayout, skipValidMuxed, skipMissingAlignmentMetadata };
  Kind kind = Kind::skipMissingAlignmentMetadata;
  double audioLeadTime = 0;  // repairMissingAudio only
  int videoTrackCount = 0;   // skipInvalidLayout only
  int audioTrackCount = 0;   // skipInvalidLayout only

  static RecordingRecoveryDecision decision(const PlaybackAssetInspection& inspection,
                                            std::optional<double> persistedAudioLeadTime);
  bool operator==(const RecordingRecoveryDecision& other) const;
};

}  // namespace murmory::sonvelt
