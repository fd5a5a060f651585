#pragma once
// Checks a recognizer's timed lines before they are used: impossible times reject the list, lines
// without words are dropped, equal lines that overlap in time are kept once, and repetition loops
// (a recognizer stuck on one or a few lines) reject the list. Pure functions; any thread.
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

enum class TranscriptQualityErrorCode { invalidTimestamp, noUsableSegments, repetitiveOutput };

class TranscriptQualityError : public platform::TypedError<TranscriptQualityErrorCode> {
 public:
  static TranscriptQualityError invalidTimestamp(std::int64_t index);
  static TranscriptQualityError noUsableSegments();
  static TranscriptQualityError repetitiveOutput();
  std::int64_t index() const { return index_; }  // invalidTimestamp: the zero-based position
  bool operator==(const TranscriptQualityError& other) const { return code() == other.code() && index_ == other.index_; }

 private:
  using TypedError::TypedError;
  std::int64_t index_ = 0;
};

// A record with start, end (seconds) and text.
template <class T>
concept TimedTranscriptSegment = requires(const T& s) {
  { s.start } -> std::convertible_to<double>;
  { s.end } -> std::convertible_to<double>;
  { s.text } -> std::convertible_to<std::string_view>;
};

struct TranscriptQualityValidator {
  // Folded case and diacritics, non-alphanumerics as blanks, single-spaced.
  static std::string normalize(std::string_view text);

  // The surviving lines in time order (start, end, input position). Throws TranscriptQualityError.
  template <TimedTranscriptSegment T>
  static std::vector<T> validateAndDeduplicate(const std::vector<T>& segments, std::optional<double> mediaDuration) {
    const std::optional<double> bound =
        mediaDuration && std::isfinite(*mediaDuration) && *mediaDuration > 0 ? mediaDuration : std::nullopt;
    struct Indexed {
      std::size_t index;
      const T* segment;
      std::string normalized;
    };
    std::vector<Indexed> kept;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::string normalized = normalize(segments[i].text);
      if (normalized.empty()) continue;
      if (!hasValidTimestamp(segments[i].start, segments[i].end, bound)) {
        logInvalidTimestamp(static_cast<std::int64_t>(i), segments[i].start, segments[i].end, bound);
        throw TranscriptQualityError::invalidTimestamp(static_cast<std::int64_t>(i));
      }
      kept.push_back({i, &segments[i], std::move(normalized)});
    }
    if (kept.empty()) throw TranscriptQualityError::noUsableSegments();
    std::sort(kept.begin(), kept.end(), [](const Indexed& a, const Indexed& b) {
      return std::make_tuple(a.segment->start, a.segment->end, a.index) <
             std::make_tuple(b.segment->start, b.segment->end, b.index);
    });
    std::unordered_map<std::string, std::vector<const T*>> byText;
    std::vector<const Indexed*> survivors;
    for (const auto& s : kept) {
      auto& same = byText[s.normalized];
      bool duplicate = false;
      for (const T* other : same)
        if (s.segment->start < other->end && other->start < s.segment->end) duplicate = true;
      if (duplicate) continue;
      same.push_back(s.segment);
      survivors.push_back(&s);
    }
    std::vector<std::string> lines;
    for (const auto* s : survivors) lines.push_back(s->normalized);
    if (containsLongRepeatedText(lines) || containsRepeatedCycle(lines) || hasPathologicalDominance(lines))
      throw TranscriptQualityError::repetitiveOutput();
    std::vector<T> result;
    for (const auto* s : survivors) result.push_back(*s->segment);
    return result;
  }

  static bool hasValidTimestamp(double start, double end, std::optional<double> bound);
  static bool containsLongRepeatedText(const std::vector<std::string>& lines);
  static bool containsRepeatedCycle(const std::vector<std::string>& lines);
  static bool hasPathologicalDominance(const std::vector<std::string>& lines);

 private:
  static void logInvalidTimestamp(std::int64_t index, double start, double end, std::optional<double> bound);
};

}  // namespace murmory::ai
