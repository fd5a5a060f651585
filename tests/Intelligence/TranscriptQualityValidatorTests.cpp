// Recognizer output checks: impossible times, blank lines, overlapping duplicates, repetition loops.
#include <gtest/gtest.h>

#include "Intelligence/Transcription/TranscriptQualityValidator.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "support/LogCapture.h"

namespace murmory::ai {
namespace {

struct Line {
  double start, end;
  std::string text;
};

std::vector<Line> sequence(const std::vector<std::string>& texts) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back({double(i), double(i) + 0.5, texts[i]});
  return lines;
}

std::optional<TranscriptQualityErrorCode> verdict(const std::vector<Line>& lines, std::optional<double> duration = {}) {
  try {
    TranscriptQualityValidator::validateAndDeduplicate(lines, duration);
    return std::nullopt;
  } catch (const TranscriptQualityError& e) {
    return e.code();
  }
}

std::vector<std::string> repeat(const std::vector<std::string>& cycle, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
  return out;
}

TEST(TranscriptQualityValidator, Normalization) {
  EXPECT_EQ(TranscriptQualityValidator::normalize("  Héllo,   WORLD!! "), "hello world");
  EXPECT_EQ(TranscriptQualityValidator::normalize("don't"), "don t");
  EXPECT_EQ(TranscriptQualityValidator::normalize("?! ..."), "");
}

TEST(TranscriptQualityValidator, Timestamps) {
  using C = TranscriptQualityErrorCode;
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::optional<double> duration;
    std::optional<C> expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"empty", {}, {}, C::noUsableSegments},
      {"only punctuation", {{0, 1, "..."}, {1, 2, " "}}, {}, C::noUsableSegments},
      {"blank with a negative start is dropped", {{-1, 1, "?"}, {0, 1, "fine"}}, {}, std::nullopt},
      {"negative start", {{0, 1, "fine"}, {-0.1, 1, "no"}}, {}, C::invalidTimestamp},
      {"end within the tolerance", {{0, 62.0, "fine"}}, 60.0, std::nullopt},
      {"end past the tolerance", {{0, 62.01, "no"}}, 60.0, C::invalidTimestamp},
      {"no bound for zero", {{0, 1e6, "fine"}}, 0.0, std::nullopt},
      {"no bound for NaN", {{0, 1e6, "fine"}}, nan, std::nullopt},
      {"zero length", {{1, 1, "no"}}, {}, C::invalidTimestamp},
      {"tiny length", {{0, 0.01, "fine"}}, {}, std::nullopt},
      {"NaN end", {{0, nan, "no"}}, {}, C::invalidTimestamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.lines, c.duration), c.expected);
  }
  murmory::testing::LogCapture logs;
  try {
    TranscriptQualityValidator::validateAndDeduplicate(std::vector<Line>{{0, 1, "ok"}, {-0.1, 1, "no"}}, -5.0);
    ADD_FAILURE();
  } catch (const TranscriptQualityError& e) {
    EXPECT_EQ(e.index(), 1);
    EXPECT_STREQ(e.what(), "Transcript segment 1 has an invalid timestamp.");
  }
  EXPECT_TRUE(logs.contains("Transcription",
                            "[TranscriptQualityValidator] Invalid timestamp: index=1, start=-0.1, end=1, mediaDuration=nil"));
}

TEST(TranscriptQualityValidator, OverlappingDuplicatesAndOrder) {
  const auto out = TranscriptQualityValidator::validateAndDeduplicate(
      std::vector<Line>{{5, 6, "later"}, {0, 2, "Hello, there"}, {1, 3, "hello there!"}, {2, 4, "HELLO THERE"},
                        {0, 2, "other words"}},
      std::nullopt);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].text, "Hello, there");
  EXPECT_EQ(out[1].text, "other words");
  EXPECT_EQ(out[2].text, "HELLO THERE");  // only touches the first
  EXPECT_EQ(out[3].text, "later");

  // Works on the engine's own lines too.
  std::vector<TranscriptionEngine::Segment> segments(1);
  segments[0].end = 1;
  segments[0].text = "fine";
  EXPECT_EQ(TranscriptQualityValidator::validateAndDeduplicate(segments, 1.0).size(), 1u);
}

TEST(TranscriptQualityValidator, RepetitionLoops) {
  using C = TranscriptQualityErrorCode;
  const std::string long80(80, 'a'), long79(79, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<C> expected;
  };
  auto counts = [](std::vector<std::pair<std::string, int>> spec) {
    std::vector<std::string> out;
    // Interleaved so no cycle test fires.
    bool more = true;
    while (more) {
      more = false;
      for (auto& [text, n] : spec)
        if (n > 0) {
          out.push_back(text);
          --n;
          more = true;
        }
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"long line three times", {long80, "x", long80, "y", long80}, C::repetitiveOutput},
      {"long line twice", {long80, "x", long80}, std::nullopt},
      {"79 characters never count", {long79, long79, long79}, std::nullopt},
      {"eleven equal lines", repeat({"same"}, 11), std::nullopt},
      {"twelve equal lines", repeat({"same"}, 12), C::repetitiveOutput},
      {"pair six times", repeat({"a", "b"}, 6), C::repetitiveOutput},
      {"pair five times", repeat({"a", "b"}, 5), std::nullopt},
      {"three-line cycle 17 lines", [&] { auto v = repeat({"a", "b", "c"}, 6); v.pop_back(); return v; }(), std::nullopt},
      {"three-line cycle 18 lines", repeat({"a", "b", "c"}, 6), C::repetitiveOutput},
      {"four-line cycle 23 lines", [&] { auto v = repeat({"a", "b", "c", "d"}, 6); v.pop_back(); return v; }(), std::nullopt},
      {"four-line cycle 24 lines", repeat({"a", "b", "c", "d"}, 6), C::repetitiveOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(sequence(c.lines)), c.expected);
  }
  using V = TranscriptQualityValidator;
  EXPECT_TRUE(V::hasPathologicalDominance(counts({{"a", 10}, {"b", 8}, {"c", 2}})));
  EXPECT_FALSE(V::hasPathologicalDominance(counts({{"a", 10}, {"b", 7}, {"c", 1}, {"d", 1}, {"e", 1}})));
  EXPECT_FALSE(V::hasPathologicalDominance(counts({{"a", 10}, {"b", 9}})));
  EXPECT_TRUE(V::hasPathologicalDominance(counts({{"a", 21}, {"b", 16}, {"c", 1}, {"d", 1}, {"e", 1}})));
  EXPECT_FALSE(V::hasPathologicalDominance(counts({{"a", 20}, {"b", 16}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}})));
}

}  // namespace
}  // namespace murmory::ai
