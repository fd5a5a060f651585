#pragma once
// What post-recording work uses of the AI service and of the action-item store. The application
// wires the live services; tests pass fakes. Calls block while the service works (callers run them
// off their loop) and are safe from any thread.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "Database/RecordingStore.h"

namespace murmory::app {

class AIServicing {
 public:
  virtual ~AIServicing() = default;

  enum class Readiness { ready, preparing, unavailable };
  struct GenerationReadiness {
    Readiness state = Readiness::unavailable;
    std::string reason;  // why it is unavailable
  };

  // Brings the configured backend up for generation; throws when it cannot be made ready.
  virtual void ensureReadyForInference() = 0;
  virtual GenerationReadiness generationReadiness() = 0;
  virtual bool isReady() = 0;
  // True when no usable model exists until the fallback model has been downloaded.
  virtual bool fallbackDownloadRequired() = 0;
  // Adds the transcript's segments to the retrieval index behind chat and search; throws, the
  // cancellation when `stop` is requested meanwhile.
  virtual void indexRecording(const db::DatabaseManager::Recording& recording,
                              const db::DatabaseManager::Transcript& transcript,
                              const std::vector<db::DatabaseManager::TranscriptSegment>& segments,
                              std::stop_token stop) = 0;
  // Recomputes the recording's summary vector; throws.
  virtual void indexRecordingSummary(std::int64_t recordingId) = 0;
};

class ActionItemRows {
 public:
  virtual ~ActionItemRows() = default;
  // Parses an action-item answer and merges its items into the recording's rows; throws when the
  // store fails.
  virtual void reconcile(std::int64_t recordingId, const std::string& text) = 0;
};

}  // namespace murmory::app
