#include "Intelligence/RAG/TopicRanges.h"

#include <gtest/gtest.h>

#include <limits>

#include "Database/TopicTitle.h"

namespace murmory::ai {
namespace {

using Span = TopicRanges::Span;

TEST(TopicRangesTest, SpansFromStartsWithShortOnesMerged) {
  struct Case {
    const char* name;
    std::map<std::int64_t, std::string> starts;
    std::int64_t count;
    std::int64_t minimum;
    std::vector<Span> expected;
  } cases[] = {
      {"three topics", {{0, "Intro"}, {12, "Budget"}, {40, "Hiring"}}, 50, 8,
       {{0, 12, "Intro"}, {12, 40, "Budget"}, {40, 50, "Hiring"}}},
      {"unnamed lead", {{5, "A"}, {9, "B"}}, 20, 1, {{0, 5, std::nullopt}, {5, 9, "A"}, {9, 20, "B"}}},
      {"short first joins the next", {{5, "A"}, {9, "B"}}, 20, 8, {{0, 9, "A"}, {9, 20, "B"}}},
      {"short later joins the one before", {{0, "A"}, {10, "B"}, {12, "C"}}, 30, 5, {{0, 12, "A"}, {12, 30, "C"}}},
      {"merging stops at one span", {{1, "A"}, {2, "B"}}, 3, 10, {{0, 3, "B"}}},
      {"no merging at one line", {{1, "A"}, {2, "B"}}, 3, 1, {{0, 1, std::nullopt}, {1, 2, "A"}, {2, 3, "B"}}},
      {"no merging at zero", {{1, "A"}}, 3, 0, {{0, 1, std::nullopt}, {1, 3, "A"}}},
      {"only key zero", {{0, "All"}}, 30, 8, {{0, 30, "All"}}},
      {"keys past the end", {{30, "Late"}, {45, "Later"}}, 30, 8, {{0, 30, std::nullopt}}},
      {"negative key ignored", {{-3, "Before"}, {4, "A"}}, 10, 1, {{0, 4, std::nullopt}, {4, 10, "A"}}},
      {"no starts", {}, 100, 8, {}},
      {"no lines", {{0, "A"}}, 0, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TopicRanges::spans(c.starts, c.count, c.minimum), c.expected);
  }
}

db::TranscriptSegment segment(std::int64_t id, double start, double end, std::string text) {
  db::TranscriptSegment s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.text = std::move(text);
  return s;
}

TEST(TopicRangesTest, DraftsFromStartsTitleEachSpan) {
  const std::vector<db::TranscriptSegment> segments = {
      segment(-1, 0, 5, "My note about the agenda"),      // the user's note
      segment(-2, 5, 9, "Another note"),                  // the user's note
      segment(10, 60, 70, "Um, we should ship it on Friday"),
      segment(11, 70, 95, "Release planning review starts now"),
      segment(12, 125, 130, "The hiring plan for next year"),
      segment(13, 130, 190, "We need two more engineers"),
  };
  const std::map<std::int64_t, std::string> starts = {
      {0, "Agenda Notes Overview"}, {2, "We should ship"}, {4, "Hiring plan for next year"}};
  const auto range = [](double a, double b) { return db::TopicTitle::timeRange(a, b); };

  // The notes-only span gives no record; the rest keep their span's position in `names`.
  auto drafts = TopicRanges::drafts(starts, segments, 1, {});
  ASSERT_EQ(drafts.size(), 2u);
  // "We should ship" begins a line that was said: a copy, so the clock range.
  EXPECT_EQ(drafts[0], (db::TopicDraft{range(60, 95), 60, 95}));
  EXPECT_EQ(drafts[1].title, "Hiring plan for next year");
  EXPECT_EQ(drafts[1].startTime, 125);
  EXPECT_EQ(drafts[1].endTime, 190);

  // A given name is never tested for copying; an empty entry falls back to the proposal; a name
  // that cleans to one word gives the clock range.
  drafts = TopicRanges::drafts(starts, segments, 1,
                               {std::string("Ignored For Notes"), std::string("Release planning review"), std::nullopt});
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].title, "Release planning review");
  EXPECT_EQ(drafts[1].title, "Hiring plan for next year");
  drafts = TopicRanges::drafts(starts, segments, 1, {std::nullopt, std::string("Budget"), std::nullopt});
  EXPECT_EQ(drafts[0].title, range(60, 95));
}

TEST(TopicRangesTest, DraftTimesAreStoredSafely) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double start, end;
    double storedStart, storedEnd;
  } cases[] = {
      {"negative start", -4, 20, 0, 20},
      {"end before start", 50, 40, 50, 50},
      {"not a number", nan, nan, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drafts = TopicRanges::drafts({{0, "Quarterly budget review"}}, {segment(1, c.start, c.end, "Hello")}, 1, {});
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0], (db::TopicDraft{"Quarterly budget review", c.storedStart, c.storedEnd}));
  }
}

TranscriptChunk window(std::vector<TranscriptChunk::Line> lines, std::optional<std::int64_t> topicIndex,
                       std::optional<std::string> topic = std::nullopt) {
  auto chunk = TranscriptChunk::ofLines("w", 1, std::move(lines), 10);
  chunk.topicIndex = topicIndex;
  chunk.topic = std::move(topic);
  return chunk;
}

TEST(TopicRangesTest, DraftsFromTopicWindows) {
  const std::vector<TranscriptChunk> windows = {
      window({{1, 10, 20, "[0:10] Ana: quarterly budget review first"}}, 0, "Quarterly budget review"),
      window({{2, 20, 80, "[0:20] Ana: the numbers"}}, 0, "Ignored"),
      window({{3, 90, 120, "[1:30] Ben: roadmap talk"}, {std::nullopt, 121, 130, "free text"}}, 1,
             "Product roadmap discussion"),
      window({{-5, 200, 210, "[3:20] Me: a note"}}, std::nullopt, "Closing Remarks Section"),
  };
  const auto range = [](double a, double b) { return db::TopicTitle::timeRange(a, b); };

  // Group 1 (two windows of topic 0) names a copy of its first line; the notes-only group takes its
  // window's own times.
  auto drafts = TopicRanges::drafts(windows, {});
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0], (db::TopicDraft{range(10, 80), 10, 80}));
  EXPECT_EQ(drafts[1], (db::TopicDraft{"Product roadmap discussion", 90, 130}));
  EXPECT_EQ(drafts[2].title, "Closing Remarks Section");
  EXPECT_EQ(drafts[2].startTime, windows[3].startTime);
  EXPECT_EQ(drafts[2].endTime, windows[3].endTime);

  // An entry in `names`, even an empty one, decides alone.
  drafts = TopicRanges::drafts(windows, {std::string("Budget Review Session"), std::nullopt});
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].title, "Budget Review Session");
  EXPECT_EQ(drafts[1].title, range(90, 130));
  EXPECT_EQ(drafts[2].title, "Closing Remarks Section");
  EXPECT_TRUE(TopicRanges::drafts(std::vector<TranscriptChunk>{}, {}).empty());
}

}  // namespace
}  // namespace murmory::ai
