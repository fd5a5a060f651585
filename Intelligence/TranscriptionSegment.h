#pragma once
// One line of a cloud transcript, as every cloud transcriber returns it. The transcription engine
// owns this record; until its file lands these are its least declarations.
#include <cstdint>
#include <optional>
#include <string>

#include "Intelligence/Transcription/TranscriptionEngine.h"

namespace murmory::ai {

struct TranscriptionSegment {
  double start = 0;
  double end = 0;
  std::string text;
  TranscriptionEngine::Speaker speaker;
  std::optional<std::int64_t> microphoneSpeaker;
  bool operator==(const TranscriptionSegment&) const = default;

  TranscriptionEngine::Segment toEngineSegment(float confidence) const {
    TranscriptionEngine::Segment segment;
    segment.start = start;
    segment.end = end;
    segment.text = text;
    segment.speaker = speaker;
    segment.confidence = confidence;
    if (speaker.kind == TranscriptionEngine::Speaker::Kind::remote) segment.diarizationCluster = speaker.index;
    return segment;
  }
};

}  // namespace murmory::ai
