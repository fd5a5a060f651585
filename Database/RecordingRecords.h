#pragma once
// Recordings, their transcripts, segments, embeddings and chat messages, and the count of rows that
// outlived their recording. Defined apart from DatabaseManager (which names them under the same
// names) so that code using only the records need not include the manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

struct Recording {
  std::int64_t id = 0;
  std::string title;
  Date date;
  double duration = 0;
  std::filesystem::path fileURL;  // the audio file
  std::int64_t fileSize = 0;      // bytes
  std::optional<std::string> appName;
  bool hasTranscript = false;
  bool isFavorite = false;
  std::optional<std::string> summary;
  std::optional<std::string> actionItems;
  std::optional<std::string> summaryTemplateId;
  bool operator==(const Recording&) const = default;
};

struct Transcript {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  std::string fullText;
  std::optional<std::string> language;
  double processingTime = 0;
  Date createdAt;
  bool operator==(const Transcript&) const = default;
};

struct TranscriptSegment {
  std::int64_t id = 0;
  std::int64_t transcriptId = 0;
  double startTime = 0;  // seconds from the start of the recording
  double endTime = 0;
  std::string text;
  std::string speaker;  // the name shown
  float confidence = 0;
  std::optional<std::string> speakerId;  // voice cluster key within the recording
  std::optional<int> channel;
  std::optional<std::string> rawSpeaker;  // the attribution's label before any naming
  std::optional<std::string> nameSource;  // "roster", "user", "voice" or "llm"
  std::optional<std::int64_t> voiceProfileId;
  std::optional<std::string> fallbackSpeaker;
  std::optional<double> voiceScore;
  bool operator==(const TranscriptSegment&) const = default;
};

struct SegmentSpan {
  double startTime = 0;
  double endTime = 0;
  std::string speaker;
  bool operator==(const SegmentSpan&) const = default;
};

struct Embedding {
  std::int64_t id = 0;
  std::int64_t segmentId = 0;
  std::vector<float> vector;
  std::string model;
  Date createdAt;
  bool operator==(const Embedding&) const = default;
};

struct RecordingEmbeddingText {
  std::string text;
  std::vector<float> vector;
  bool operator==(const RecordingEmbeddingText&) const = default;
};

struct RecordingEmbeddingVector {
  std::int64_t recordingId = 0;
  std::vector<float> vector;
  std::string model;  // the label of the model that made the vector
  bool operator==(const RecordingEmbeddingVector&) const = default;
};

struct ChatMessage {
  std::int64_t id = 0;
  std::string sessionId;
  std::optional<std::int64_t> recordingId;
  std::string role;
  std::string content;
  std::optional<std::vector<std::int64_t>> citations;
  Date timestamp;
  bool operator==(const ChatMessage&) const = default;
};

struct OrphanedIndexRows {
  int transcripts = 0;
  int segments = 0;
  int segmentVectors = 0;
  int recordingVectors = 0;
  int searchRows = 0;
  int chatMessages = 0;
  int total() const { return transcripts + segments + segmentVectors + recordingVectors + searchRows + chatMessages; }
  bool isEmpty() const { return total() == 0; }
  bool operator==(const OrphanedIndexRows&) const = default;
};

}  // namespace murmory::db
