#pragma once
// Reading Gemini's transcription answers (Interactions and generateContent shapes) into timed,
// speaker-labelled segments relative to the chunk, checking them against the chunk's length, and
// reading remote-speaker numbers out of labels. Pure functions; never crash on odd answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Error.h"

namespace murmory::ai {

struct GeminiRelativeSegment {
  double start = 0;
  double end = 0;
  std::string speaker;
  std::string text;
  bool operator==(const GeminiRelativeSegment&) const = default;
};

enum class GeminiStructuredResponseErrorCode {
  unexpectedFinishReason,
  missingCandidate,
  missingFinishReason,
  missingStructuredContent,
  malformedStructuredContent
};

class GeminiStructuredResponseError : public platform::TypedError<GeminiStructuredResponseErrorCode> {
 public:
  explicit GeminiStructuredResponseError(GeminiStructuredResponseErrorCode code, std::string reason = {});
  const std::string& reason() const noexcept { return reason_; }
  bool operator==(const GeminiStructuredResponseError& other) const {
    return code() == other.code() && reason_ == other.reason_;
  }

 private:
  std::string reason_;
};

struct GeminiStructuredResponseParser {
  struct WordInfo {
    std::string text;
    double start = 0;
    double end = 0;
    std::string speaker;
    bool operator==(const WordInfo&) const = default;
  };

  // Throws GeminiStructuredResponseError. An empty list is a chunk without speech.
  static std::vector<GeminiRelativeSegment> parse(std::string_view body);
  // The error answer's "error"."message", at most 300 characters.
  static std::optional<std::string> apiErrorMessage(std::string_view body);

  static std::optional<std::vector<GeminiRelativeSegment>> parseInteractionsResponse(const nlohmann::json& object);
  static std::optional<GeminiRelativeSegment> segmentFromTranscriptionDict(const nlohmann::json& record);
  // Seconds from a number, or from a decimal text with an optional lower-case "s".
  static std::optional<double> parseTimeOffset(const nlohmann::json* value);
  static std::vector<GeminiRelativeSegment> segmentsFromWords(const std::vector<WordInfo>& words);
};

struct GeminiTimestampSanitizer {
  // Drops what starts at or past `duration` or ends more than 5 s past it, clamps the rest to it.
  // Throws TranscriptQualityError.
  static std::vector<GeminiRelativeSegment> sanitize(const std::vector<GeminiRelativeSegment>& segments,
                                                     double duration);
};

struct GeminiSpeakerLabel {
  // "Speaker 1" -> 0, "spk_3" -> 3; none for labels that name no remote speaker.
  static std::optional<std::int64_t> remoteIndex(std::string_view label);
};

}  // namespace murmory::ai
