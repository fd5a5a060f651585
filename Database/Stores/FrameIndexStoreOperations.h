#pragma once
// The frame index of a recording's video (frame text, vectors, the indexing journal).
// DatabaseManager's part for them: the manager derives from this class, and its operations are safe
// from any thread as the manager's are. A caller includes Database/FrameIndexStore.h, which brings
// the manager and the records these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class FrameIndexStore : public virtual DatabaseCore {
 public:
  using FrameIndexPhase = db::FrameIndexPhase;
  static const FrameIndexPhase allFrameIndexPhases[5];  // every value, in declaration order
  static std::string_view rawValue(FrameIndexPhase phase);
  static std::optional<FrameIndexPhase> frameIndexPhase(std::string_view rawValue);

  using FrameIndexState = db::FrameIndexState;
  using IndexedFrame = db::IndexedFrame;
  using FrameTextHit = db::FrameTextHit;
  using FrameVector = db::FrameVector;
  using FrameVectorInput = db::FrameVectorInput;
  using FrameWriteResult = db::FrameWriteResult;
  // Frame text row ids are recordingId * frameTextRowsPerRecording + t_ms.
  static constexpr std::int64_t frameTextRowsPerRecording = 100000000;

  std::optional<FrameIndexState> frameIndexState(std::int64_t recordingId);
  std::vector<FrameIndexState> allFrameIndexStates();  // by recording id
  // Resumes an unfinished pass over the same video and pipeline, or starts afresh.
  FrameWriteResult beginFrameIndex(std::int64_t recordingId, int pipelineVersion, std::int64_t videoSize,
                                   double videoModificationTime, std::int64_t durationMs, bool reset);
  // Stores one kept frame with its text (and vector) and advances the journal, all or nothing.
  // A time outside 0...99,999,999 ms throws invalidArgument. A changed fraction that is not finite
  // is stored as 0.
  FrameWriteResult commitIndexedFrame(const IndexedFrame& frame, const std::string& text,
                                      const std::optional<FrameVectorInput>& vector, std::int64_t cursorMs,
                                      int sampledCount, int keptCount);
  FrameWriteResult checkpointFrameIndex(std::int64_t recordingId, std::int64_t cursorMs, int sampledCount);
  FrameWriteResult finishFrameIndex(std::int64_t recordingId, std::int64_t durationMs,
                                    const std::optional<std::string>& visualModelID);
  void setFrameIndexPhase(std::int64_t recordingId, FrameIndexPhase phase, const std::optional<std::string>& lastError,
                          bool countsAsFailure);
  std::optional<IndexedFrame> lastIndexedFrame(std::int64_t recordingId);
  std::vector<IndexedFrame> indexedFrames(std::int64_t recordingId);  // by time
  FrameWriteResult saveFrameVector(std::int64_t recordingId, std::int64_t timeMs, const std::string& modelID,
                                   const std::vector<float>& values);
  std::vector<FrameVector> frameVectors(std::int64_t recordingId, const std::string& modelID);
  std::vector<IndexedFrame> framesMissingVector(std::int64_t recordingId, const std::string& modelID);
  void deleteFrameVectors(std::int64_t recordingId, const std::optional<std::string>& exceptModelID);
  void deleteFrameVectorsEverywhere(const std::optional<std::string>& exceptModelID);
  void setFrameIndexVisualModel(std::int64_t recordingId, const std::optional<std::string>& modelID);
  // `matchExpression` is an FTS5 expression whose terms were quoted with platform::sqlite::quoteFtsToken.
  // `limit` is clamped to maxSearchLimit.
  std::vector<FrameTextHit> searchFrameText(std::int64_t recordingId, const std::string& matchExpression, int limit);
  void deleteFrameIndex(std::int64_t recordingId);
  void deleteAllFrameIndexes();
  // The text without the snippet markers U+E000 and U+E001.
  static std::string storableFrameText(std::string_view text);

 protected:
  FrameIndexStore() = default;
};

}  // namespace murmory::db
