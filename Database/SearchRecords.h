#pragma once
// The hits of the library searches: by word, by metadata, and the unified search over speech,
// slides, key screens and video frames. Defined apart from DatabaseManager (which names them under
// the same names) so that code using only the records need not include the manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Database/MediaRecords.h"
#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

// A recording found by the word searches; matchCount is a scaled relevance for the index search
// and a capped number of segments for the unindexed one.
struct RecordingSearchHit {
  std::int64_t recordingId = 0;
  int matchCount = 0;
  bool operator==(const RecordingSearchHit&) const = default;
};

struct SegmentSearchHit {
  std::string text;
  std::optional<std::string> speaker;
  double startTime = 0;
  std::int64_t recordingId = 0;
  double endTime = 0;
  std::int64_t segmentId = 0;
  bool operator==(const SegmentSearchHit&) const = default;
};

struct ScoredRecording {
  Recording recording;
  float score = 0;
  bool operator==(const ScoredRecording&) const = default;
};

// `rank` is the BM25 score (lower is better); `markedSnippet` marks matches with U+E000 / U+E001.
struct SegmentMomentHit {
  std::int64_t segmentId = 0;
  std::int64_t recordingId = 0;
  double startTime = 0;  // audio clock
  double endTime = 0;
  std::string speaker;
  std::string markedSnippet;
  double rank = 0;
  bool operator==(const SegmentMomentHit&) const = default;
};

struct SlideTextHit {
  std::int64_t slideId = 0;
  std::int64_t recordingId = 0;
  int ordinal = 0;
  std::int64_t firstTimeMs = 0;  // video clock
  std::optional<std::string> title;
  std::string markedSnippet;
  double rank = 0;
  std::vector<SlideAppearance> appearances;
  bool operator==(const SlideTextHit&) const = default;
};

struct ScreenCaptureTextHit {
  std::int64_t captureId = 0;
  std::int64_t recordingId = 0;
  int ordinal = 0;
  std::int64_t firstTimeMs = 0;
  std::optional<std::string> title;
  bool featured = false;
  std::string markedSnippet;
  double rank = 0;
  std::vector<SlideAppearance> appearances;
  bool operator==(const ScreenCaptureTextHit&) const = default;
};

struct LibraryFrameTextHit {
  std::int64_t recordingId = 0;
  std::int64_t timeMs = 0;  // video clock
  std::int64_t endTimeMs = 0;
  std::string markedSnippet;
  double rank = 0;
  bool operator==(const LibraryFrameTextHit&) const = default;
};

// The full-text indexes of the library-wide search.
enum class MomentIndex { transcripts, slides, screens, frames };

// How much of an index a prefix query reaches: the index words it begins and the rows that hold
// them (a row counted once for each such word it holds), counted until a bound was passed.
struct PrefixReach {
  std::int64_t words = 0;
  std::int64_t rows = 0;
  bool beyondBound = false;  // counting stopped: the prefix reaches further
  bool operator==(const PrefixReach&) const = default;
};

struct SpeechSpan {
  std::int64_t recordingId = 0;
  std::string name;
  double start = 0;
  double end = 0;
  bool operator==(const SpeechSpan&) const = default;
};

}  // namespace murmory::db
