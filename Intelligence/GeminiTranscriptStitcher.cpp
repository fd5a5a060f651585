#include "Intelligence/GeminiTranscriptStitcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "Intelligence/Transcription/TranscriptQualityValidator.h"

namespace murmory::ai {

std::vector<GeminiAudioChunkRange> GeminiAudioChunkPlanner::ranges(double duration, double chunkDuration,
                                                                   double overlap) {
  std::vector<GeminiAudioChunkRange> out;
  if (!std::isfinite(duration) || !(duration > 0) || !std::isfinite(chunkDuration) || !(chunkDuration > 0) ||
      !std::isfinite(overlap) || overlap < 0 || !(overlap < chunkDuration)) {
    return out;
  }
  double start = 0;
  while (true) {
    const double end = std::min(start + chunkDuration, duration);
    out.push_back({start, end});
    if (!(end < duration)) break;
    start = end - overlap;
  }
  return out;
}

std::vector<GeminiRelativeSegment> GeminiTranscriptStitcher::stitch(std::vector<GeminiChunkTranscript> chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) {
    if (a.range.start != b.range.start) return a.range.start < b.range.start;
    return a.range.end < b.range.end;
  });
  // Keys are formed only for segments that meet a candidate: normalising is the costly part.
  struct Located {
    GeminiRelativeSegment segment;
    std::optional<std::string> key;
    std::size_t chunkIndex;
    std::size_t insertionIndex;
  };
  std::vector<Located> accepted;
  std::size_t insertion = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const auto& chunk = chunks[c];
    std::optional<GeminiAudioChunkRange> window;
    if (c > 0) {
      const double windowEnd = std::min(chunks[c - 1].range.end, chunk.range.end);
      if (windowEnd > chunk.range.start) window = GeminiAudioChunkRange{chunk.range.start, windowEnd};
    }
    for (const auto& relative : chunk.segments) {
      GeminiRelativeSegment segment = relative;
      segment.start = chunk.range.start + relative.start;
      segment.end = chunk.range.start + relative.end;
      std::optional<std::string> key;
      bool duplicate = false;
      // A segment that does not reach into the window meets no candidate: the scan is skipped.
      if (window && segment.start < window->end && window->start < segment.end) {
        for (auto& earlier : accepted) {
          if (earlier.chunkIndex >= c) continue;
          const auto& a = earlier.segment;
          const bool overlapping = a.start < window->end && window->start < a.end && segment.start < window->end &&
                                   window->start < segment.end && a.start < segment.end && segment.start < a.end;
          if (!overlapping) continue;
          if (!key) key = TranscriptQualityValidator::normalize(segment.text);
          if (!earlier.key) earlier.key = TranscriptQualityValidator::normalize(a.text);
          if (*earlier.key == *key) {
            duplicate = true;
            break;
          }
        }
      }
      if (!duplicate) accepted.push_back({std::move(segment), std::move(key), c, insertion++});
    }
  }
  std::sort(accepted.begin(), accepted.end(), [](const Located& a, const Located& b) {
    if (a.segment.start != b.segment.start) return a.segment.start < b.segment.start;
    if (a.segment.end != b.segment.end) return a.segment.end < b.segment.end;
    return a.insertionIndex < b.insertionIndex;
  });
  std::vector<GeminiRelativeSegment> out;
  out.reserve(accepted.size());
  for (auto& located : accepted) out.push_back(std::move(located.segment));
  return out;
}

}  // namespace murmory::ai
