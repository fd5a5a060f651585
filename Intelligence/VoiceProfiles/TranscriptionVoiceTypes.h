#pragma once
// The least of the diarizer's voice record that naming by voice reads. The speaker subsystem owns it;
// when its own lands, this goes and the includes point there.
#include <cstdint>
#include <vector>

// The engine's line types, for code that still includes this file for them.
#include "Intelligence/Transcription/TranscriptionEngine.h"

namespace murmory::ai {

struct SpeakerDiarizationEngine {
  struct RemoteVoice {
    std::int64_t speakerIndex = 0;
    std::vector<float> centroid;
    double speechSeconds = 0;
    bool operator==(const RemoteVoice&) const = default;
  };
};

}  // namespace murmory::ai
