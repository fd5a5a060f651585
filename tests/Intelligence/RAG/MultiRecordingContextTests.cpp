#include <gtest/gtest.h>

#include <asio.hpp>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/RAG/CrossRecordingRetrieval.h"
#include "Intelligence/RAG/MultiRecordingContextBuilder.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {
namespace {

namespace B = MultiRecordingContextBuilder;
using Segment = B::Segment;

std::string clock(double seconds) {
  const auto s = static_cast<long long>(seconds);
  return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
}

Segment segment(std::int64_t id, double start, std::string text = "we agreed") { return {id, "Ana", start, text}; }

platform::Calendar berlin() {
  platform::Calendar::Settings s;
  s.timeZone = "Europe/Berlin";
  return platform::Calendar(s);
}

TEST(MultiRecordingContextBuilderTest, KeySegmentLinesStopAtTheFirstLineThatDoesNotFit) {
  EXPECT_EQ(B::keySegmentLines({}, 100, clock), (std::pair<std::string, std::vector<Segment>>{}));
  const auto heading = B::keySegmentLines({segment(1, 5)}, 0, clock);
  EXPECT_EQ(heading.first, "Key segments:\n");
  EXPECT_TRUE(heading.second.empty());
  // "[Ana] [0:05] we agreed\n" is 23 characters; the heading is not counted.
  const std::vector<Segment> three{segment(1, 5), segment(2, 70, "a much longer line that will not fit"), segment(3, 9, "ok")};
  const auto exact = B::keySegmentLines(three, 23, clock);
  EXPECT_EQ(exact.first, "Key segments:\n[Ana] [0:05] we agreed\n");
  EXPECT_EQ(exact.second, std::vector<Segment>{three[0]});
  // Characters, not bytes.
  const auto wide = B::keySegmentLines({segment(1, 5, "日本語")}, 19, clock);
  EXPECT_EQ(wide.second.size(), 1u);
}

TEST(MultiRecordingContextBuilderTest, BudgetsSplitByScoreWithTheFirstFavoured) {
  struct Case {
    std::vector<float> scores;
    long long budget;
    bool floor;
    std::vector<long long> expected;
  };
  const float nan = std::nanf("");
  for (const auto& c : std::vector<Case>{{{0.75f, 0.25f}, 1000, false, {750, 250}},
                                         {{0.25f, 0.75f}, 1000, false, {347, 652}},
                                         {{0.25f, 0.75f}, 1000, true, {386, 613}},
                                         {{0, 0, 0}, 1000, false, {375, 312, 312}},
                                         {{-1, nan, INFINITY}, 1000, false, {375, 312, 312}},
                                         {{0.3f}, 999, false, {999}},
                                         {{0.5f, 0.5f}, 0, true, {0, 0}},
                                         {{}, 1000, false, {}}}) {
    const auto got = B::budgets(c.scores, c.budget, c.floor);
    EXPECT_EQ(got, c.expected);
    long long sum = 0;
    for (auto b : got) sum += b;
    EXPECT_LE(sum, std::max<long long>(c.budget, 0));
  }
}

TEST(MultiRecordingContextBuilderTest, AssembleJoinsBlocksWithABlankLine) {
  EXPECT_EQ(B::assemble({}), (B::Built{}));
  EXPECT_EQ(B::assemble({{"one", {}}}).text, "one");
  const auto sources = B::sources(7, "Weekly", {segment(3, 12)});
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], (AnswerSource{7, "Weekly", 3, "Ana", 12, "we agreed"}));
  const auto built = B::assemble({{"a\n", sources}, {"b\n", {}}});
  EXPECT_EQ(built.text, "a\n\n\nb\n");
  EXPECT_EQ(built.passages.size(), 2u);
}

CrossRecordingCandidate candidate(std::int64_t id, std::vector<Segment> segments,
                                  std::optional<std::string> summary = std::nullopt,
                                  std::optional<std::string> app = std::string("Zoom")) {
  return {id, "Sync " + std::to_string(id), *platform::parseISO8601("2025-06-03T10:00:00+02:00"), app, summary,
          std::move(segments)};
}

TEST(CrossRecordingPackerTest, HeadersAlwaysPassagesAsTheBudgetAllows) {
  const auto& config = CrossRecordingConfiguration::standard;
  EXPECT_EQ(CrossRecordingPacker::build({}, 1000, config, berlin(), clock).text, "No relevant meeting content found.");
  const auto headersOnly = CrossRecordingPacker::build(
      {candidate(1, {segment(1, 5)}), candidate(2, {segment(2, 6)}, std::nullopt, std::nullopt)}, 0, config, berlin(), clock);
  EXPECT_EQ(headersOnly.text,
            "=== Meeting: \"Sync 1\" (Tue 3 Jun 2025, Zoom) ===\n\n\n=== Meeting: \"Sync 2\" (Tue 3 Jun 2025, Unknown) ===\n");
  EXPECT_EQ(headersOnly.passages, (std::vector<std::vector<AnswerSource>>{{}, {}}));
  const auto placeholder = CrossRecordingPacker::build({candidate(1, {}, "[No summary yet]")}, 1000, config, berlin(), clock);
  EXPECT_EQ(placeholder.text.find("Summary:"), std::string::npos);
  // 3,000 tokens over 2 recordings: 6,000 characters each, a third of it beyond the 450 kept.
  const auto long_ = CrossRecordingPacker::build({candidate(1, {}, std::string(1000, 'x')), candidate(2, {})}, 3000, config,
                                                 berlin(), clock);
  EXPECT_NE(long_.text.find("Summary: " + std::string(450, 'x') + "\n\n"), std::string::npos);
  EXPECT_EQ(long_.text.find(std::string(451, 'x')), std::string::npos);
  const auto packed = CrossRecordingPacker::build({candidate(1, {segment(11, 5), segment(12, 65)}), candidate(2, {segment(21, 7)})},
                                                  1000, config, berlin(), clock);
  EXPECT_EQ(packed.passages.size(), 2u);
  EXPECT_EQ(packed.passages[0].size(), 2u);
  EXPECT_EQ(packed.passages[1][0].segmentId, 21);
  EXPECT_NE(packed.text.find("Key segments:\n[Ana] [0:05] we agreed\n[Ana] [1:05] we agreed\n"), std::string::npos);
}

TEST(CrossRecordingPackerTest, RoundRobinGivesEveryRecordingItsTurn) {
  EXPECT_EQ(CrossRecordingPacker::packRoundRobin({{10, 10, 10}, {5}}, 26), (std::vector<long long>{2, 1}));
  EXPECT_EQ(CrossRecordingPacker::packRoundRobin({{30, 1}, {5, 5}}, 20), (std::vector<long long>{0, 2}));
  EXPECT_EQ(CrossRecordingPacker::packRoundRobin({{1}, {1}}, 0), (std::vector<long long>{0, 0}));
  EXPECT_EQ(CrossRecordingPacker::packRoundRobin({}, 10), (std::vector<long long>{}));
}

TEST(CrossRecordingRetrievalTest, GroupsHitsAndTakesTheFirstAvailable) {
  const auto grouped = CrossRecordingRetrieval::segmentIds({{1, 10}, {2, 20}, {1, 11}, {3, 30}, {1, 10}}, {1, 2});
  EXPECT_EQ(grouped, (std::map<std::int64_t, std::vector<std::int64_t>>{{1, {10, 11, 10}}, {2, {20}}}));
  const std::map<std::int64_t, Segment> available{{3, segment(3, 1)}, {4, segment(4, 2)}};
  EXPECT_EQ(CrossRecordingRetrieval::firstAvailable({3, 9, 4}, available, 5), (std::vector<Segment>{segment(3, 1), segment(4, 2)}));
  EXPECT_TRUE(CrossRecordingRetrieval::firstAvailable({3, 4}, available, 0).empty());
  EXPECT_EQ(CrossRecordingRetrieval::firstAvailable({3, 4}, available, 1).size(), 1u);
  EXPECT_EQ(CrossRecordingRetrieval::starved({1, 2, 3}, {{1, {segment(1, 1)}}, {2, {}}}), (std::vector<std::int64_t>{2, 3}));
}

TEST(CrossRecordingRetrievalTest, FillStarvedAsksOnlyTheStarvedAndSurvivesAFailure) {
  asio::io_context context;
  std::vector<std::int64_t> asked;
  CrossRecordingRetrieval::SecondSearch second = [&](std::int64_t id) -> asio::awaitable<std::vector<Segment>> {
    asked.push_back(id);
    if (id == 2) throw std::runtime_error("index gone");
    co_return std::vector<Segment>{segment(id * 10, 1), segment(id * 10 + 1, 2)};
  };
  auto none = asio::co_spawn(context, CrossRecordingRetrieval::fillStarved({1}, {{1, {segment(1, 1)}}}, second), asio::use_future);
  context.run();
  EXPECT_TRUE(none.get().secondPass.empty());
  EXPECT_TRUE(asked.empty());
  context.restart();
  auto filled = asio::co_spawn(context, CrossRecordingRetrieval::fillStarved({1, 2, 3}, {{1, {segment(1, 1)}}}, second),
                               asio::use_future);
  context.run();
  const auto result = filled.get();
  EXPECT_EQ(asked, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(result.secondPass, (std::map<std::int64_t, long long>{{2, 0}, {3, 2}}));
  EXPECT_EQ(result.passages.count(2), 0u);
  EXPECT_EQ(result.passages.at(3).size(), 2u);
}

}  // namespace
}  // namespace murmory::ai
