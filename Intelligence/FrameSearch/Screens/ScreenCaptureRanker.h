#pragma once
// Scores the key screens of a recording and picks the featured ones: novelty of their new text,
// time on screen, whether the meeting talked about them, and the valuable tokens they show; then a
// few more for values revealed on screen that no featured screen showed. A pure value over its
// configuration; any thread may use it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"

namespace murmory::ai {

class ScreenCaptureRanker {
 public:
  // One transcript line, seconds on the recording's audio clock.
  struct TranscriptLine {
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const TranscriptLine&) const = default;
  };

  // One capture, times in milliseconds on the video clock.
  struct Item {
    std::int64_t firstTimeMs = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> appearances;  // (startMs, endMs)
    std::string ocrText;
    std::string newText;
    bool operator==(const Item&) const = default;
  };

  // Why a capture that competed was not featured; indices are positions among the items.
  struct SamePage {
    std::size_t of = 0;
    double similarity = 0;
    bool operator==(const SamePage&) const = default;
  };
  struct TooClose {
    std::size_t to = 0;
    double similarity = 0;
    bool operator==(const TooClose&) const = default;
  };
  struct SameWindow {
    std::size_t as = 0;
    double containment = 0;
    bool operator==(const SameWindow&) const = default;
  };
  struct SameKeys {
    std::optional<std::size_t> as;
    bool operator==(const SameKeys&) const = default;
  };
  using NotFeatured = std::variant<SamePage, TooClose, SameWindow, SameKeys>;

  struct Ranking {
    double score = 0;
    bool featured = false;
    double novelty = 0;  // share of the new-text tokens no earlier capture showed
    double dwell = 0;
    std::optional<double> talkedAbout;  // none without transcript lines
    double highValue = 0;
    std::vector<std::string> talkedAboutWords;  // strongest first
    std::int64_t keyReveals = 0;
    bool featuredForKeys = false;
    std::optional<NotFeatured> notFeaturedBecause;
    bool operator==(const Ranking&) const = default;
  };

  explicit ScreenCaptureRanker(ScreenCaptureConfiguration configuration) : configuration_(std::move(configuration)) {}
  const ScreenCaptureConfiguration& configuration() const { return configuration_; }

  // One ranking per item, in item order. An absent or non-finite lead counts as 0.
  std::vector<Ranking> rank(const std::vector<Item>& items, const std::vector<TranscriptLine>& transcript,
                            std::optional<double> audioLeadTime, std::int64_t durationMs) const;

  // The word without one of the endings "ing", "es" (after x, s, ch, sh), "ed", "s".
  static std::string stem(std::string_view word);
  // Stems of the spoken words, and of each two adjacent words written together.
  static std::set<std::string> spokenWords(std::string_view text);
  static const std::set<std::string>& stopWords();

 private:
  void featureKeyReveals(const std::vector<Item>& items, std::vector<Ranking>& rankings,
                         const std::vector<std::size_t>& picked, const std::vector<double>& dwell) const;

  ScreenCaptureConfiguration configuration_;
};

}  // namespace murmory::ai
