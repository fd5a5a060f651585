#include "Intelligence/Transcription/TranscriptQualityValidator.h"

#include <algorithm>
#include <fmt/format.h>

#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

TranscriptQualityError TranscriptQualityError::invalidTimestamp(std::int64_t index) {
  TranscriptQualityError e(TranscriptQualityErrorCode::invalidTimestamp,
                           "Transcript segment " + std::to_string(index) + " has an invalid timestamp.");
  e.index_ = index;
  return e;
}
TranscriptQualityError TranscriptQualityError::noUsableSegments() {
  return {TranscriptQualityErrorCode::noUsableSegments, "Transcription did not contain any usable segments."};
}
TranscriptQualityError TranscriptQualityError::repetitiveOutput() {
  return {TranscriptQualityErrorCode::repetitiveOutput,
          "Transcription was rejected because it contains a pathological repetition loop."};
}

std::string TranscriptQualityValidator::normalize(std::string_view text) {
  const std::u32string folded = platform::unicode::toCodePoints(platform::unicode::foldCaseAndDiacritics(text));
  std::u32string out;
  bool pendingBlank = false;
  for (char32_t c : folded) {
    if (platform::unicode::isAlphanumeric(c)) {
      if (pendingBlank && !out.empty()) out.push_back(U' ');
      pendingBlank = false;
      out.push_back(c);
    } else {
      pendingBlank = true;
    }
  }
  return platform::unicode::fromCodePoints(out);
}

bool TranscriptQualityValidator::hasValidTimestamp(double start, double end, std::optional<double> bound) {
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(end > start)) return false;
  return !bound || end <= *bound + 2.0;
}

void TranscriptQualityValidator::logInvalidTimestamp(std::int64_t index, double start, double end,
                                                     std::optional<double> bound) {
  static const platform::Logger log("Transcription");
  log.debug("[TranscriptQualityValidator] Invalid timestamp: index={}, start={}, end={}, mediaDuration={}", index,
            start, end, platform::pub(bound ? fmt::format("{}", *bound) : std::string("nil")));
}

bool TranscriptQualityValidator::containsLongRepeatedText(const std::vector<std::string>& lines) {
  std::unordered_map<std::string_view, int> counts;
  for (const auto& line : lines) {
    if (platform::unicode::characterCount(line) < 80) continue;
    if (++counts[line] >= 3) return true;
  }
  return false;
}

bool TranscriptQualityValidator::containsRepeatedCycle(const std::vector<std::string>& lines) {
  const std::size_t n = lines.size();
  if (n < 12) return false;
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t r = n - s;
    if (r < 6) continue;
    const std::size_t longest = std::min<std::size_t>(4, r / 6);
    for (std::size_t p = 1; p <= longest; ++p) {
      std::size_t length = p;
      while (s + length < n && lines[s + length] == lines[s + (length % p)]) ++length;
      if (length >= 12 && length / p >= 6) return true;
    }
  }
  return false;
}

bool TranscriptQualityValidator::hasPathologicalDominance(const std::vector<std::string>& lines) {
  const std::size_t n = lines.size();
  if (n < 20) return false;
  std::unordered_map<std::string_view, std::size_t> counts;
  for (const auto& line : lines) ++counts[line];
  std::vector<std::size_t> sorted;
  for (const auto& [line, count] : counts) sorted.push_back(count);
  std::sort(sorted.rbegin(), sorted.rend());
  const std::size_t top = sorted[0] + (sorted.size() > 1 ? sorted[1] : 0);
  if (static_cast<double>(top) / static_cast<double>(n) < 0.85) return false;
  const std::size_t allowed = n <= 31 ? 4 : n / 8;
  return counts.size() <= allowed;
}

}  // namespace murmory::ai
