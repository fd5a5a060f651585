#pragma once
// The frame index of a recording's video: its progress, the frames kept with their text and
// vectors, and its hits. Defined apart from DatabaseManager (which names them under the same names)
// so that code using only the records need not include the manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

enum class FrameIndexPhase { pending, indexing, ready, failed, cancelled };

struct FrameIndexState {
  std::int64_t recordingId = 0;
  FrameIndexPhase phase = FrameIndexPhase::pending;
  int pipelineVersion = 0;
  std::int64_t videoSize = 0;
  double videoModificationTime = 0;  // seconds since 1970
  std::int64_t durationMs = 0;
  std::int64_t cursorMs = -1;  // every sample at or before it is committed
  int sampledCount = 0;
  int keptCount = 0;
  std::optional<std::string> visualModelID;  // the model whose vectors cover every kept frame
  int failureCount = 0;
  std::optional<std::string> lastError;
  Date updatedAt;
  bool operator==(const FrameIndexState&) const = default;
};

struct IndexedFrame {
  std::int64_t recordingId = 0;
  std::int64_t timeMs = 0;    // presentation time of the decoded frame
  std::int64_t sampleMs = 0;  // requested sample time
  std::int64_t endTimeMs = 0;
  double changedFraction = 0;
  bool operator==(const IndexedFrame&) const = default;
};

struct FrameTextHit {
  std::int64_t timeMs = 0;
  std::string markedSnippet;  // matches between U+E000 and U+E001
  double rank = 0;            // lower is better
  bool operator==(const FrameTextHit&) const = default;
};

struct FrameVector {
  std::int64_t timeMs = 0;
  std::vector<float> values;
  bool operator==(const FrameVector&) const = default;
};

struct FrameVectorInput {
  std::string modelID;
  std::vector<float> values;
};

enum class FrameWriteResult { written, recordingMissing };

}  // namespace murmory::db
