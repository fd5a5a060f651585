#pragma once
// What one transcription hands back.
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"
#include "Intelligence/VoiceProfiles/VoiceRelabelPlanner.h"

namespace murmory::ai {

struct TranscriptionEngine::TranscriptionResult {
  std::string text;               // the lines' texts joined
  std::vector<Segment> segments;  // in time order
  std::optional<std::string> language;
  double processingTime = 0;  // seconds the path took
  std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech;
  std::vector<VoiceRelabelPlanner::Voice> voiceClusters;
};

}  // namespace murmory::ai
