#include "Intelligence/TranscriptQualityValidator.h"

#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

TranscriptQualityError TranscriptQualityError::invalidTimestamp(std::int64_t position) {
  return TranscriptQualityError(TranscriptQualityErrorCode::invalidTimestamp,
                                "Transcript segment " + std::to_string(position) + " has an invalid timestamp.",
                                position);
}

TranscriptQualityError TranscriptQualityError::noUsableSegments() {
  return TranscriptQualityError(TranscriptQualityErrorCode::noUsableSegments,
                                "Transcription did not contain any usable segments.", -1);
}

TranscriptQualityError TranscriptQualityError::repetitiveOutput() {
  return TranscriptQualityError(TranscriptQualityErrorCode::repetitiveOutput,
                                "Transcription was rejected because it contains a pathological repetition loop.",
                                -1);
}

std::string TranscriptQualityValidator::normalize(std::string_view text) {
  const std::u32string folded = unicode::toCodePoints(unicode::foldCaseAndDiacritics(text));
  std::u32string out;
  out.reserve(folded.size());
  bool pendingSpace = false;
  for (char32_t c : folded) {
    if (!unicode::isAlphanumeric(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(U' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return unicode::fromCodePoints(out);
}

}  // namespace murmory::ai
