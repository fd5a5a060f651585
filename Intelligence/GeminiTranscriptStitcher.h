#pragma once
// Gemini's fixed-length overlapping chunk ranges, and the join of the chunk transcripts that drops
// the segments heard twice in an overlap. Pure and deterministic.
#include <vector>

#include "Intelligence/GeminiStructuredResponseParser.h"

namespace murmory::ai {

struct GeminiAudioChunkRange {
  double start = 0;
  double end = 0;
  bool operator==(const GeminiAudioChunkRange&) const = default;
};

struct GeminiChunkTranscript {
  GeminiAudioChunkRange range;
  std::vector<GeminiRelativeSegment> segments;  // relative to range.start
};

struct GeminiAudioChunkPlanner {
  // Ranges from 0 to `duration`, each `overlap` seconds before the end of the one before; empty
  // when the arguments cannot be planned.
  static std::vector<GeminiAudioChunkRange> ranges(double duration, double chunkDuration, double overlap);
};

struct GeminiTranscriptStitcher {
  // The chunks in any order; the result on the recording's line, sorted by time.
  static std::vector<GeminiRelativeSegment> stitch(std::vector<GeminiChunkTranscript> chunks);
};

}  // namespace murmory::ai
