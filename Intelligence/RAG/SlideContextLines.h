#pragma once
// A recording's slides as timed "Slide" lines among its transcript segments, within a token
// budget; and the budget that all visual lines (slides, screens, key details) share.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "Database/MediaRecords.h"
#include "Database/RecordingRecords.h"

namespace murmory::ai {

// The caller's token counter for the model that will read the prompt. Called one text at a time,
// each count awaited before the next; never fails.
using ContextTokenCounter = std::function<asio::awaitable<std::int64_t>(const std::string& text)>;

struct SlideTextBudget {
  std::int64_t lineTokens = 0;   // most tokens one line may cost
  std::int64_t totalTokens = 0;  // most tokens all visual lines together may cost
  bool operator==(const SlideTextBudget&) const = default;
};

struct SlideContextConfiguration {
  double maxLineShareOfContext = 0.1;
  double maxTotalShareOfTranscript = 0.25;
  double minTotalShareOfContext = 0.25;

  static const SlideContextConfiguration standard;
  // Negative counts count as 0.
  SlideTextBudget budget(std::int64_t contextTokens, std::int64_t transcriptTokens) const;
  bool operator==(const SlideContextConfiguration&) const = default;
};
inline const SlideContextConfiguration SlideContextConfiguration::standard{};

class SlideContextLines {
 public:
  static constexpr std::string_view speaker = "Slide";
  static constexpr std::string_view promptGuidance =
      "Lines from \"Slide\" are the text of slides shown on screen at that moment, not something said.";
  // Slide lines take ids -(slide id + 2^40).
  static constexpr std::int64_t idOffset = std::int64_t{1} << 40;

  struct Draft {
    std::int64_t id = 0;
    int ordinal = 0;
    double time = 0;  // seconds on the transcript's clock
    std::string title;
    std::string body;
    bool operator==(const Draft&) const = default;
  };
  using Line = std::pair<Draft, std::string>;

  // The segments with the budgeted slide lines placed among them; no slides: unchanged, nothing counted.
  static asio::awaitable<std::vector<db::TranscriptSegment>> merging(
      const std::vector<db::StoredSlide>& slides, const std::vector<db::TranscriptSegment>& segments,
      std::int64_t transcriptId, double audioLeadTime, SlideTextBudget budget, const ContextTokenCounter& countTokens);
  // One draft per slide in showing order; a slide whose id would overflow its range gives none.
  static std::vector<Draft> drafts(const std::vector<db::StoredSlide>& slides, double audioLeadTime);
  static asio::awaitable<std::vector<Line>> budgetedLines(const std::vector<Draft>& drafts, SlideTextBudget budget,
                                                          const ContextTokenCounter& countTokens);
  // Each line goes before the first segment that starts strictly later; neither list is re-sorted.
  static std::vector<db::TranscriptSegment> mergedByTime(const std::vector<db::TranscriptSegment>& lines,
                                                         const std::vector<db::TranscriptSegment>& segments);
  // "Slide 3: Roadmap — Q1 / Q2".
  static std::string text(int ordinal, std::string_view title, std::string_view body);
  static std::string body(std::string_view ocrText, std::string_view title);
  static bool isSlide(const db::TranscriptSegment& segment);

  // Shared by every visual line. The first `m` characters, cut at the last blank when that keeps
  // more than half of them, trimmed, then "…"; the text itself when it has no more than `m`.
  static std::string shortened(std::string_view text, std::size_t m);
  // The longest shortened form for which `fits` holds, by bisection over the length; empty when
  // none does.
  static asio::awaitable<std::string> longestFitting(
      const std::string& text, const std::function<asio::awaitable<bool>(const std::string&)>& fits);
  // A context line as a segment: equal start and end, confidence 1, nothing optional.
  static db::TranscriptSegment segment(std::int64_t id, std::int64_t transcriptId, double time, std::string text,
                                       std::string_view speaker);
  // The time of a video-clock moment on the transcript's clock: a non-finite lead adds 0, a
  // negative result is 0.
  static double audioTime(std::int64_t videoMs, double audioLeadTime);
  // -(id + offset); none when that does not fit.
  static std::optional<std::int64_t> lineId(std::int64_t id, std::int64_t offset);
};

}  // namespace murmory::ai
