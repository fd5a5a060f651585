#pragma once
// Featured key screens and the key details read on screens as timed "Screen" lines among a
// recording's transcript segments; all visual lines merged within one budget; and the guidance a
// prompt gets when its transcript text holds screen lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "Database/MediaRecords.h"
#include "Database/RecordingRecords.h"
#include "Intelligence/RAG/SlideContextLines.h"

namespace murmory::ai {

class ScreenContextLines {
 public:
  static constexpr std::string_view speaker = "Screen";
  // How a screen line shows in a prompt's transcript text: "[time] Screen: Screen 4 ...".
  static constexpr std::string_view formattedMarker = "] Screen: Screen ";
  static constexpr std::string_view promptGuidance =
      "Screen lines are text that was visible on a shared screen; use them for exact names, IDs, commands and "
      "spellings, and don't summarize them on their own.";
  static constexpr std::int64_t screenIdOffset = std::int64_t{1} << 41;
  static constexpr std::int64_t keyDetailIdOffset = std::int64_t{1} << 42;

  struct Draft {
    std::int64_t id = 0;
    int ordinal = 0;
    double time = 0;  // seconds on the transcript's clock, never negative
    std::string title;
    std::string body;
    double score = 0;  // budget priority, higher first
    bool operator==(const Draft&) const = default;
  };
  using Line = std::pair<Draft, std::string>;

  // "Screen 4 (Title): body".
  static std::string text(int ordinal, std::string_view title, std::string_view body);
  // Key details read on screens, by first sighting.
  static std::vector<Draft> drafts(const std::vector<db::StoredKeyDetail>& keyDetails, double audioLeadTime);
  // Featured captures, by first showing.
  static std::vector<Draft> drafts(const std::vector<db::StoredScreenCapture>& captures, double audioLeadTime);
  static std::string body(const db::StoredScreenCapture& capture, std::string_view title);
  // The lines that fit, in input order; the pass goes by score.
  static asio::awaitable<std::vector<Line>> budgetedLines(const std::vector<Draft>& drafts, std::int64_t lineTokens,
                                                          std::int64_t totalTokens,
                                                          const ContextTokenCounter& countTokens);
  static bool isScreen(const db::TranscriptSegment& segment);
  static bool appears(std::string_view context);
  static std::string guided(const std::string& prompt, std::string_view context);
  static std::optional<std::string> guided(const std::optional<std::string>& prompt, std::string_view context);
};

class VisualContextLines {
 public:
  // The segments with slide, key-detail and screen lines merged in by time. Slides take the budget
  // first; screens and key details share what they leave. When the model does not run on this
  // machine, credential and secret values and secret-looking tokens are masked in every line.
  static asio::awaitable<std::vector<db::TranscriptSegment>> merging(
      const std::vector<db::StoredSlide>& slides, const std::vector<db::StoredScreenCapture>& screens,
      const std::vector<db::StoredKeyDetail>& keyDetails, const std::vector<db::TranscriptSegment>& segments,
      std::int64_t transcriptId, double audioLeadTime, SlideTextBudget budget, const ContextTokenCounter& countTokens,
      bool runsOnDevice);
};

}  // namespace murmory::ai
