#include "Sonvelt/RecordingRecoveryDecision.h"

#include <cmath>

namespace murmory::sonvelt {

RecordingRecoveryDecision RecordingRecoveryDecision::decision(const PlaybackAssetInspection& inspection,
                                                              std::optional<double> persistedAudioLeadTime) {
  RecordingRecoveryDecision d;
  switch (inspection.kind) {
    case PlaybackAssetInspection::Kind::invalidTrackLayout:
      d.kind = Kind::skipInvalidLayout;
      d.videoTrackCount = inspection.videoTrackCount;
      d.audioTrackCount = inspection.audioTrackCount;
      return d;
    case PlaybackAssetInspection::Kind::validMuxed:
      d.kind = Kind::skipValidMuxed;
      return d;
    case PlaybackAssetInspection::Kind::missingAudio:
      if (persistedAudioLeadTime && std::isfinite(*persistedAudioLeadTime) && *persistedAudioLeadTime >= 0) {
        d.kind = Kind::repairMissingAudio;
        d.audioLeadTime = *persistedAudioLeadTime;
      } else {
        d.kind = Kind::skipMissingAlignmentMetadata;
      }
      return d;
  }
  return d;
}

bool RecordingRecoveryDecision::operator==(const RecordingRecoveryDecision& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::repairMissingAudio: return audioLeadTime == other.audioLeadTime;
    case Kind::skipInvalidLayout:
      return videoTrackCount == other.videoTrackCount && audioTrackCount == other.audioTrackCount;
    default: return true;
  }
}

}  // namespace murmory::sonvelt
