#pragma once
// The transcription engine's values: a transcript's timed lines, their speakers and where a name came
// from, the engine's error, and what a transcription hands back (TranscriptionResult.h). Plain values;
// they cross threads freely.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Database/RecordingRecords.h"
#include "Platform/Error.h"

namespace murmory::ai {

enum class TranscriptionErrorCode {
  configurationError,
  geminiError,
  appleSpeechError,
  deepgramError,
  cloudError,
  modelNotLoaded,
  audioConversionFailed,
  transcriptionFailed,
};

class TranscriptionEngine {
 public:
  struct Speaker {
    enum class Kind { remote, custom, user, unknown };
    Kind kind = Kind::unknown;
    std::int64_t index = 0;  // remote: numbers from 0
    std::string name;        // custom
    static Speaker remote(std::int64_t n) { return {Kind::remote, n, {}}; }
    static Speaker custom(std::string name) { return {Kind::custom, 0, std::move(name)}; }
    static Speaker user() { return {Kind::user, 0, {}}; }
    static Speaker unknown() { return {Kind::unknown, 0, {}}; }
    bool operator==(const Speaker&) const = default;
    // "Speaker <n + 1>", the name, "You" or "Unknown".
    std::string displayName() const;
  };

  enum class NameSource { roster, user, voice, llm };
  static std::string_view rawValue(NameSource source);
  // Exact match with "roster", "user", "voice" or "llm"; anything else gives none.
  static std::optional<NameSource> nameSource(std::string_view rawValue);

  struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
    Speaker speaker;
    float confidence = 0;
    std::optional<NameSource> nameSource;
    std::optional<std::int64_t> voiceProfileId;
    std::optional<std::int64_t> voiceCluster;
    std::optional<std::int64_t> roomCluster;
    std::optional<std::int64_t> diarizationCluster;

    Segment() = default;
    // A remote speaker's number becomes the diarization cluster when none is given.
    Segment(double start, double end, std::string text, Speaker speaker, float confidence,
            std::optional<NameSource> nameSource, std::optional<std::int64_t> voiceProfileId,
            std::optional<std::int64_t> voiceCluster, std::optional<std::int64_t> roomCluster,
            std::optional<std::int64_t> diarizationCluster);
    bool operator==(const Segment&) const = default;

    // A copy with another speaker; the voice profile and voice cluster stay only with name source voice.
    Segment replacingSpeaker(Speaker speaker, std::optional<NameSource> nameSource,
                             std::optional<std::int64_t> voiceProfileId = std::nullopt,
                             std::optional<std::int64_t> voiceCluster = std::nullopt) const;
    // The line as a transcript row of the recordings database.
    db::TranscriptSegment saved() const;
  };

  class TranscriptionError : public platform::TypedError<TranscriptionErrorCode> {
   public:
    static TranscriptionError configurationError(const std::string& message);
    static TranscriptionError geminiError(const std::string& message);
    static TranscriptionError appleSpeechError(const std::string& message);
    static TranscriptionError deepgramError(const std::string& message);
    static TranscriptionError cloudError(const std::string& message);
    static TranscriptionError modelNotLoaded();
    static TranscriptionError audioConversionFailed();
    static TranscriptionError transcriptionFailed();
    // The payload of the message cases; empty for the others.
    const std::string& message() const { return message_; }
    // One line for the recording's failure record.
    std::string failureDetail() const;

   private:
    TranscriptionError(TranscriptionErrorCode code, std::string message);
    std::string message_;
  };

  struct TranscriptionResult;  // TranscriptionResult.h
};

}  // namespace murmory::ai
