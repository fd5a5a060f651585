// Folding look-alike frames into a library search's answer, and the frames as moments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Intelligence/Search/UnifiedSearchVisualMerge.h"

namespace murmory::ai {
namespace {

const auto& standard = UnifiedSearchConfiguration::standard;

MomentHit moment(std::string id, std::int64_t recording, MomentSource source, double start, double end, double score,
                 std::vector<ClosedRange> showings = {}) {
  return MomentHit(std::move(id), recording, source, start, end, {}, std::nullopt, std::nullopt, score, std::nullopt,
                   std::move(showings));
}
MomentHit frame(std::int64_t recording, double t, double score) {
  return moment("frame-" + std::to_string(recording) + "-" + std::to_string(static_cast<std::int64_t>(t * 1000)),
                recording, MomentSource::frame, t, t + 2, score);
}

struct Outcome {
  std::vector<std::string> ids;  // the group's moments, in order
  std::vector<double> scores;
};
Outcome of(const RecordingMoments& group) {
  Outcome outcome;
  for (const auto& m : group.moments) {
    outcome.ids.push_back(m.id);
    outcome.scores.push_back(m.score);
  }
  return outcome;
}

TEST(UnifiedSearchVisualMergeTest, EachFrameRaisesTheMomentThatCoversItOrOneNearItElseTakesAFreePlace) {
  const auto transcript = moment("transcript-1-a", 1, MomentSource::transcript, 40, 45, 1.0);
  const auto slide = moment("slide-1-2", 1, MomentSource::slide, 200, 210, 0.9, {{300, 320}});
  const auto frameAt110 = moment("frame-1-110000", 1, MomentSource::frame, 110, 112, 0.5);
  const struct {
    const char* name;
    std::vector<MomentHit> group;
    std::vector<MomentHit> visual;
    std::vector<std::string> ids;
    std::vector<double> scores;
  } cases[] = {
      {"inside a transcript moment", {transcript}, {frame(1, 42, 0.1)}, {"transcript-1-a"}, {1.1}},
      {"bounds included", {transcript}, {frame(1, 45, 0.1)}, {"transcript-1-a"}, {1.1}},
      {"near a frame moment", {frameAt110}, {frame(1, 100, 0.1)}, {"frame-1-110000"}, {0.6}},
      {"a whole window away is new", {frameAt110}, {frame(1, 125, 0.1)}, {"frame-1-110000", "frame-1-125000"}, {0.5, 0.1}},
      {"near a transcript moment is new", {transcript}, {frame(1, 50, 0.1)}, {"transcript-1-a", "frame-1-50000"}, {1.0, 0.1}},
      {"inside a slide's showing", {slide}, {frame(1, 310, 0.1)}, {"slide-1-2"}, {1.0}},
      {"no room in a full group",
       {transcript, slide, frameAt110},
       {frame(1, 500, 0.1)},
       {"transcript-1-a", "slide-1-2", "frame-1-110000"},
       {1.0, 0.9, 0.5}},
      {"a new frame is then raised by the next",
       {transcript, slide},
       {frame(1, 500, 0.2), frame(1, 505, 0.1)},
       {"transcript-1-a", "slide-1-2", "frame-1-500000"},
       {1.0, 0.9, 0.3}},
      {"another recording's frames are ignored", {transcript}, {frame(2, 42, 0.1)}, {"transcript-1-a"}, {1.0}},
      {"no frames", {transcript, slide}, {}, {"transcript-1-a", "slide-1-2"}, {1.0, 0.9}},
  };
  for (const auto& c : cases) {
    UnifiedSearchResults results;
    results.groups.push_back({1, c.group, c.group.front().score});
    const auto merged = UnifiedSearchVisualMerge::merge(results, c.visual, true, standard);
    ASSERT_EQ(merged.groups.size(), 1u) << c.name;
    const auto outcome = of(merged.groups[0]);
    EXPECT_EQ(outcome.ids, c.ids) << c.name;
    ASSERT_EQ(outcome.scores.size(), c.scores.size()) << c.name;
    for (std::size_t i = 0; i < c.scores.size(); ++i) EXPECT_NEAR(outcome.scores[i], c.scores[i], 1e-12) << c.name;
    EXPECT_TRUE(merged.visualApplied) << c.name;
  }
}

TEST(UnifiedSearchVisualMergeTest, OrderIsKeptOnRequestElseSortedAsTheTextStepSorts) {
  UnifiedSearchResults results;
  results.person = PersonMatch{"sam", {"Sam"}};
  results.contentIsEmpty = false;
  results.groups.push_back({1, {moment("transcript-1-a", 1, MomentSource::transcript, 10, 15, 0.5)}, 0.5});
  results.groups.push_back({2,
                            {moment("transcript-2-a", 2, MomentSource::transcript, 10, 15, 0.3),
                             moment("frame-2-60000", 2, MomentSource::frame, 60, 62, 0.2)},
                            0.3});
  const std::vector<MomentHit> visual{frame(2, 61, 0.25)};  // raises the frame moment to 0.45 and the group above 1

  const auto kept = UnifiedSearchVisualMerge::merge(results, visual, true, standard);
  ASSERT_EQ(kept.groups.size(), 2u);
  EXPECT_EQ(kept.groups[0].recordingId, 1);
  EXPECT_EQ(of(kept.groups[1]).ids, (std::vector<std::string>{"transcript-2-a", "frame-2-60000"}));
  EXPECT_NEAR(kept.groups[1].score, 0.45, 1e-12);
  EXPECT_EQ(kept.person, results.person);
  EXPECT_FALSE(kept.contentIsEmpty);

  results.groups[1].moments[1].score = 0.3;  // 0.55 once raised: above recording 1
  const auto sorted = UnifiedSearchVisualMerge::merge(results, visual, false, standard);
  EXPECT_EQ(sorted.groups[0].recordingId, 2);
  EXPECT_EQ(of(sorted.groups[0]).ids, (std::vector<std::string>{"frame-2-60000", "transcript-2-a"}));
  EXPECT_NEAR(sorted.groups[0].score, 0.55, 1e-12);
  EXPECT_EQ(UnifiedSearchVisualMerge::merge(results, visual, true, standard).groups[0].recordingId, 1);
}

TEST(UnifiedSearchVisualMergeTest, FramesBecomeMomentsOnTheAudioClock) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FrameSearchResult looks;
  looks.recordingId = 7;
  looks.timeMs = 10000;
  looks.endTimeMs = 12000;
  looks.reason = {FrameMatchReason::Kind::visual, std::nullopt};
  FrameSearchResult text = looks;
  text.reason = {FrameMatchReason::Kind::onScreenText, FrameTextSnippet{{{"Q3 ", false}, {"budget", true}}}};
  FrameSearchResult early = looks;
  early.timeMs = -500;
  early.endTimeMs = -100;
  const struct {
    const char* name;
    FrameSearchResult result;
    std::optional<double> lead;
    std::int64_t position;
    double start, end, score;
  } cases[] = {
      {"lead 1.5 s", looks, 1.5, 1, 11.5, 13.5, 0.8 / 61},
      {"no lead", looks, std::nullopt, 2, 10, 12, 0.8 / 62},
      {"negative lead", looks, -3.0, 1, 10, 12, 0.8 / 61},
      {"lead not a number", looks, nan, 1, 10, 12, 0.8 / 61},
      {"before the video starts", early, 2.0, 3, 2, 2, 0.8 / 63},
  };
  for (const auto& c : cases) {
    const auto m = UnifiedSearchVisualMerge::visualMoment(c.result, c.lead, c.position, standard);
    EXPECT_EQ(m.id, "frame-7-" + std::to_string(c.result.timeMs)) << c.name;
    EXPECT_EQ(m.source, MomentSource::frame) << c.name;
    EXPECT_DOUBLE_EQ(m.audioTime, c.start) << c.name;
    EXPECT_DOUBLE_EQ(m.audioEndTime, c.end) << c.name;
    EXPECT_DOUBLE_EQ(m.score, c.score) << c.name;
    EXPECT_TRUE(m.snippet.parts.empty()) << c.name;
    EXPECT_FALSE(m.speaker || m.slideOrdinal || m.personLabel) << c.name;
  }
  EXPECT_EQ(UnifiedSearchVisualMerge::visualMoment(text, std::nullopt, 1, standard).snippet, *text.reason.snippet);
}

}  // namespace
}  // namespace murmory::ai
