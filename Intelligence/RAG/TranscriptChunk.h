#pragma once
// A run of consecutive transcript lines of one recording handed to a model as one request's
// context: its time span, its size estimate and, when cut by topic, its topic.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmory::ai {

struct TranscriptChunk {
  struct Line {
    std::optional<std::int64_t> segmentId;  // none for free text
    double startTime = 0;
    double endTime = 0;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  std::string id;
  std::int64_t recordingId = 0;
  double startTime = 0;
  double endTime = 0;
  std::string text;
  std::vector<std::int64_t> segmentIds;
  std::int64_t estimatedTokens = 0;
  std::vector<Line> lines;  // never empty
  std::optional<std::string> topic;
  std::optional<std::int64_t> topicIndex;

  // A chunk of free text: one line without a segment id.
  static TranscriptChunk freeText(std::string id, std::int64_t recordingId, double startTime, double endTime,
                                  std::string text, std::vector<std::int64_t> segmentIds,
                                  std::int64_t estimatedTokens);
  // A chunk of the given lines; throws std::invalid_argument for none.
  static TranscriptChunk ofLines(std::string id, std::int64_t recordingId, std::vector<Line> lines,
                                 std::int64_t estimatedTokens);

  // "m:ss - m:ss", hours from the first hour on.
  std::string timeWindow() const;
  // The chunk cut in two halves of about equal text length; none when it cannot be cut.
  std::optional<std::pair<TranscriptChunk, TranscriptChunk>> split() const;

  // Seconds truncated to a whole number (non-finite or negative as 0) as "%d:%02d" or "%d:%02d:%02d".
  static std::string formatTime(double seconds);
};

}  // namespace murmory::ai
