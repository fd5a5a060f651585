#pragma once
// Voices: the profiles of known speakers with their samples, and the voice clusters of a recording.
// Defined apart from DatabaseManager (which names them under the same names) so that code using
// only the records need not include the manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

enum class VoiceSampleSource { roster, rename, micSelf };

enum class VoiceSampleTrack { call, mic };

// Seconds into the recording, start before end.
struct VoiceClip {
  double start = 0;
  double end = 0;
  bool operator==(const VoiceClip&) const = default;
};

struct VoiceProfileRow {
  std::int64_t id = 0;
  std::string name;
  std::string nameKey;
  Date createdAt;
  Date updatedAt;
  int sampleCount = 0;
  bool isSelf = false;
  bool operator==(const VoiceProfileRow&) const = default;
};

struct VoiceSampleRow {
  std::int64_t id = 0;
  std::int64_t profileId = 0;
  std::string profileName;
  std::string profileNameKey;
  std::int64_t recordingId = 0;
  std::vector<std::byte> embedding;  // little-endian 32-bit floats
  double speechSeconds = 0;
  VoiceSampleSource source = VoiceSampleSource::roster;
  std::optional<std::string> platform;
  std::string modelId;
  Date createdAt;
  VoiceSampleTrack track = VoiceSampleTrack::call;
  bool profileIsSelf = false;
  std::optional<VoiceClip> clip;
  bool operator==(const VoiceSampleRow&) const = default;
};

struct VoiceProfileUsage {
  int learnedFromRecordings = 0;
  double speechSeconds = 0;
  int namedInRecordings = 0;
  bool operator==(const VoiceProfileUsage&) const = default;
};

enum class VoiceClusterKind { diarizer, spans };

struct VoiceClusterRow {
  std::int64_t recordingId = 0;
  std::string clusterKey;
  VoiceSampleTrack track = VoiceSampleTrack::call;
  std::vector<std::byte> embedding;
  double speechSeconds = 0;
  std::string modelId;
  VoiceClusterKind kind = VoiceClusterKind::diarizer;
  bool operator==(const VoiceClusterRow&) const = default;
};

struct VoiceRejectionRow {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  std::int64_t profileId = 0;
  std::optional<std::string> clusterKey;
  std::optional<std::vector<std::byte>> embedding;
  std::optional<std::string> modelId;
  bool operator==(const VoiceRejectionRow&) const = default;
};

// Change line `segmentId`, while it still shows `expectedSpeaker`, to show `speaker`; an absent
// fallback keeps the line's fallback.
struct VoiceLineChange {
  std::int64_t segmentId = 0;
  std::string expectedSpeaker;
  std::string speaker;
  std::optional<std::string> nameSource;
  std::optional<std::int64_t> voiceProfileId;
  std::optional<double> voiceScore;
  std::optional<std::string> fallbackSpeaker;
  bool operator==(const VoiceLineChange&) const = default;
};

struct VoiceNamedRecording {
  std::int64_t recordingId = 0;
  std::string speaker;
  int lineCount = 0;
  std::optional<double> score;
  double firstLineStart = 0;
  bool operator==(const VoiceNamedRecording&) const = default;
};

}  // namespace murmory::db
