#pragma once
// The least of the transcript quality validator that the cloud transcribers use: its error and
// the comparison form of a text. The transcription engine owns the whole validator; when it
// lands in this file, these declarations stay as they are.
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Error.h"

namespace murmory::ai {

enum class TranscriptQualityErrorCode { invalidTimestamp, noUsableSegments, repetitiveOutput };

class TranscriptQualityError : public platform::TypedError<TranscriptQualityErrorCode> {
 public:
  static TranscriptQualityError invalidTimestamp(std::int64_t position);
  static TranscriptQualityError noUsableSegments();
  static TranscriptQualityError repetitiveOutput();
  // The offending segment's position for invalidTimestamp, else -1.
  std::int64_t position() const noexcept { return position_; }
  bool operator==(const TranscriptQualityError& other) const {
    return code() == other.code() && position_ == other.position_;
  }

 private:
  TranscriptQualityError(TranscriptQualityErrorCode code, const std::string& message, std::int64_t position)
      : TypedError(code, message), position_(position) {}
  std::int64_t position_;
};

struct TranscriptQualityValidator {
  // A text's comparison form: case and accents folded, every character that is not a letter,
  // mark or number made a space, runs of space collapsed, no space at either end.
  static std::string normalize(std::string_view text);
};

}  // namespace murmory::ai
