#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Intelligence/Search/UnifiedSearchFusion.h"

namespace murmory::ai {
namespace {

using Fusion = UnifiedSearchFusion;
using Leads = std::map<std::int64_t, std::optional<double>>;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

RetrievedMoment transcriptAt(std::int64_t recording, std::string key, double start, double end,
                             std::string speaker = "") {
  return {MomentSource::transcript, recording, std::move(key), RetrievedMoment::Audio{start, end}, "a \xEE\x80\x80hit\xEE\x80\x81",
          speaker, std::nullopt};
}
RetrievedMoment frameAt(std::int64_t recording, std::int64_t ms, std::int64_t endMs) {
  return {MomentSource::frame, recording, std::to_string(ms), RetrievedMoment::VideoMs{ms, endMs}, "", std::nullopt, std::nullopt};
}
RetrievedMoment slideShown(MomentSource source, std::int64_t recording, std::string key, std::int64_t firstMs,
                           std::vector<db::SlideAppearance> appearances) {
  return {source, recording, std::move(key), RetrievedMoment::Slide{firstMs, std::move(appearances)}, "", std::nullopt, 1};
}

std::vector<std::string> idsOf(const std::vector<RecordingMoments>& groups) {
  std::vector<std::string> ids;
  for (const auto& group : groups) {
    for (const auto& moment : group.moments) ids.push_back(moment.id);
  }
  return ids;
}

TEST(RecordingClockTest, PlacesVideoTimesOnTheAudioClock) {
  struct Case {
    double got, expected;
  };
  const Case cases[] = {
      {RecordingClock::audioTimeFromVideoMs(-500, 2.0), 2.0},
      {RecordingClock::audioTimeFromVideoMs(1500, std::nullopt), 1.5},
      {RecordingClock::audioTime(10.0, -3.0), 10.0},
      {RecordingClock::audioTime(nan, 1.0), 1.0},
      {RecordingClock::audioTime(inf, inf), 0.0},
      {RecordingClock::audioTime(4.0, 0.25), 4.25},
      {RecordingClock::normalizedLead(0.0), 0.0},
      {RecordingClock::normalizedLead(nan), 0.0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_DOUBLE_EQ(cases[i].got, cases[i].expected) << i;
}

TEST(SpeakerOverlapTest, CountsCoveredSecondsOnce) {
  using Spans = std::vector<std::pair<double, double>>;
  struct Case {
    double start, end;
    Spans spans;
    double seconds;
  };
  const Case cases[] = {
      {10, 20, {{5, 12}, {11, 15}, {18, 30}}, 7},
      {10, 10, {{5, 12}}, 0},
      {20, 10, {{5, 30}}, 0},
      {0, 10, {{1, 4}, {1, 4}, {2, 3}}, 3},
      {0, 10, {{nan, 4}, {6, 5}, {-inf, inf}}, 0},
      {nan, 10, {{0, 10}}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(SpeakerOverlap::overlapSeconds(c.start, c.end, c.spans), c.seconds);
}

TEST(UnifiedSearchFusionTest, MomentsOfGoneRecordingsCountForNothing) {
  Fusion::MomentsBySource moments{{MomentSource::transcript, {transcriptAt(1, "1", 0, 1)}},
                                  {MomentSource::slide, {slideShown(MomentSource::slide, 2, "9", 0, {{0, 60000}})}},
                                  {MomentSource::frame, {frameAt(1, 10000, 12000)}}};
  EXPECT_TRUE(Fusion::fuse(moments, {}, {}, std::nullopt, UnifiedSearchConfiguration::standard).empty());
  // Recording 2 is gone, so its slide does not hide recording 1's frame either.
  const auto groups = Fusion::fuse(moments, Leads{{1, std::nullopt}}, {}, std::nullopt, UnifiedSearchConfiguration::standard);
  EXPECT_EQ(idsOf(groups), (std::vector<std::string>{"transcript-1-1", "frame-1-10000"}));
}

TEST(UnifiedSearchFusionTest, CollapsesNearMomentsOfOneRecording) {
  Fusion::MomentsBySource moments{{MomentSource::transcript,
                                   {transcriptAt(1, "a", 100, 101), transcriptAt(1, "b", 119.9, 120),
                                    transcriptAt(2, "c", 100, 101), transcriptAt(1, "d", 120, 121),
                                    transcriptAt(1, "e", 80.1, 81)}}};
  const auto groups = Fusion::fuse(moments, Leads{{1, {}}, {2, {}}}, {}, std::nullopt, UnifiedSearchConfiguration::standard);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].recordingId, 1);
  EXPECT_EQ(idsOf({groups[0]}), (std::vector<std::string>{"transcript-1-a", "transcript-1-d"}));
  // Ranks count over the source's list once it is collapsed: "c" moved up to 2 and "d" to 3.
  EXPECT_DOUBLE_EQ(groups[0].moments[1].score, 1.0 / 63);
  EXPECT_DOUBLE_EQ(groups[1].moments[0].score, 1.0 / 62);
}

TEST(UnifiedSearchFusionTest, SlidesAndScreensPlaceFramesAndTheBestShowing) {
  const auto& config = UnifiedSearchConfiguration::standard;
  // A slide with no appearances is shown for a moment at its first time.
  auto resolved = Fusion::resolve(slideShown(MomentSource::slide, 1, "1", 5000, {}), 1.0, nullptr);
  EXPECT_EQ(resolved.showings, (std::vector<ClosedRange>{{6, 6}}));
  EXPECT_EQ(resolved.start, 6);

  Fusion::PersonContext person{{"Dana", {"Dana Reyes"}}, {{1, {{1, "Dana Reyes", 305, 320}}}}, {1}};
  const auto twice = slideShown(MomentSource::slide, 1, "2", 60000, {{60000, 70000}, {300000, 330000}});
  EXPECT_EQ(Fusion::resolve(twice, std::nullopt, &person).start, 300);
  EXPECT_EQ(Fusion::resolve(twice, std::nullopt, nullptr).start, 60);
  Fusion::PersonContext elsewhere{{"Dana", {"Dana Reyes"}}, {{1, {{1, "Dana Reyes", 900, 920}}}}, {1}};
  EXPECT_EQ(Fusion::resolve(twice, std::nullopt, &elsewhere).start, 60);

  // A frame inside a matched slide's showing goes; one of another recording at that time stays.
  Fusion::MomentsBySource moments{
      {MomentSource::slide, {slideShown(MomentSource::slide, 1, "3", 10000, {{10000, 20000}})}},
      {MomentSource::frame, {frameAt(1, 20000, 21000), frameAt(2, 20000, 21000), frameAt(1, 40000, 42000)}}};
  const auto groups = Fusion::fuse(moments, Leads{{1, {}}, {2, {}}}, {}, std::nullopt, config);
  auto ids = idsOf(groups);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"frame-1-40000", "frame-2-20000", "slide-1-3"}));
}

TEST(UnifiedSearchFusionTest, ScoresByWeightedRankHintsAndThePerson) {
  const auto& config = UnifiedSearchConfiguration::standard;
  Fusion::MomentsBySource moments{{MomentSource::transcript, {transcriptAt(1, "1", 0, 10)}},
                                  {MomentSource::slide, {slideShown(MomentSource::slide, 1, "2", 100000, {})}}};
  const auto plain = Fusion::fuse(moments, Leads{{1, {}}}, {MomentSource::slide}, std::nullopt, config);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_DOUBLE_EQ(plain[0].moments[0].score, 1.2 * 2.0 / 61);
  EXPECT_EQ(plain[0].moments[0].source, MomentSource::slide);
  EXPECT_DOUBLE_EQ(plain[0].moments[1].score, 1.0 / 61);
  EXPECT_DOUBLE_EQ(plain[0].score, 1.2 * 2.0 / 61);

  struct Case {
    const char* what;
    std::vector<db::SpeechSpan> spans;
    std::set<std::int64_t> present;
    std::string speaker;
    double start, end;
    double factor;
    bool labelled;
  };
  const Case cases[] = {
      {"labelled with a matched name", {}, {1}, "Dana Reyes", 0, 10, 1.5, true},
      {"a fifth of the moment", {{1, "Dana Reyes", 107.5, 120}}, {1}, "", 100, 110, 1.5, true},
      {"too little of a long one", {{1, "Dana Reyes", 197.5, 220}}, {1}, "", 100, 200, 1.0, false},
      {"three seconds", {{1, "Dana Reyes", 197, 220}}, {1}, "", 100, 200, 1.5, true},
      {"a point inside", {{1, "Dana Reyes", 40, 60}}, {1}, "", 50, 50, 1.5, true},
      {"a point outside", {{1, "Dana Reyes", 40, 60}}, {1}, "", 61, 61, 1.0, false},
      {"absent from the recording", {}, {}, "", 0, 10, 0.5, false},
  };
  for (const auto& c : cases) {
    Fusion::PersonContext person{{"Dana", {"Dana Reyes"}}, {}, c.present};
    if (!c.spans.empty()) person.spansByRecording[1] = c.spans;
    Fusion::MomentsBySource one{{MomentSource::transcript, {transcriptAt(1, "1", c.start, c.end, c.speaker)}}};
    const auto groups = Fusion::fuse(one, Leads{{1, {}}}, {}, person, config);
    ASSERT_EQ(groups.size(), 1u) << c.what;
    const auto& hit = groups[0].moments[0];
    EXPECT_DOUBLE_EQ(hit.score, c.factor / 61) << c.what;
    EXPECT_EQ(hit.personLabel, c.labelled ? std::optional<std::string>("Dana Reyes") : std::nullopt) << c.what;
  }
}

TEST(UnifiedSearchFusionTest, OrdersMomentsAndRecordingsAndCutsThem) {
  auto config = UnifiedSearchConfiguration::standard;
  // Equal scores: earlier first, then transcript, slide, screen, frame, then id.
  const MomentHit a("frame-1-5", 1, MomentSource::frame, 5, 5, {}, {}, {}, 1, {}, {});
  const MomentHit b("screen-1-5", 1, MomentSource::screen, 5, 5, {}, {}, {}, 1, {}, {});
  const MomentHit c("transcript-1-4", 1, MomentSource::transcript, 4, 4, {}, {}, {}, 1, {}, {});
  const MomentHit d("transcript-1-9", 1, MomentSource::transcript, 9, 9, {}, {}, {}, 2, {}, {});
  std::vector<MomentHit> hits{a, b, c, d};
  std::stable_sort(hits.begin(), hits.end(), Fusion::momentPrecedes);
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"transcript-1-9", "transcript-1-4", "screen-1-5", "frame-1-5"}));
  EXPECT_TRUE(Fusion::recordingPrecedes({7, {}, 1.0}, {3, {}, 1.0}));
  EXPECT_FALSE(Fusion::recordingPrecedes({7, {}, 1.0}, {3, {}, 2.0}));

  Fusion::MomentsBySource moments{{MomentSource::transcript, {transcriptAt(1, "1", 0, 1), transcriptAt(2, "2", 0, 1)}}};
  config.momentsPerRecording = 0;
  const auto empty = Fusion::fuse(moments, Leads{{1, {}}, {2, {}}}, {}, std::nullopt, config);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0].moments.empty());
  EXPECT_EQ(empty[0].score, 0);
  EXPECT_EQ(empty[0].recordingId, 2);  // equal scores: the larger id first
  config.recordingLimit = 0;
  EXPECT_TRUE(Fusion::fuse(moments, Leads{{1, {}}, {2, {}}}, {}, std::nullopt, config).empty());
}

// A search of two words: eight slides found by one of them alone outscore, by rank, the one moment
// that holds both, and would fill the recordings' limit. Every moment holding every word comes
// first, in its recording and across recordings, then those holding more of the words; the rest
// keep their order after them.
TEST(UnifiedSearchFusionTest, MomentsHoldingEveryTermComeFirst) {
  const auto config = UnifiedSearchConfiguration::standard;
  ASSERT_GT(config.slideWeight / (config.rrfK + 8), config.transcriptWeight / (config.rrfK + 1));
  ASSERT_EQ(config.recordingLimit, 8);
  Fusion::MomentsBySource moments;
  Leads leads{{20, {}}};
  for (std::int64_t r = 1; r <= 8; ++r) {
    auto slide = slideShown(MomentSource::slide, r, std::to_string(r), 0, {{0, 60000}});
    slide.holdsEveryTerm = false;
    moments[MomentSource::slide].push_back(slide);
    leads[r] = std::nullopt;
  }
  auto partial = slideShown(MomentSource::slide, 20, "30", 0, {{0, 1000}});
  partial.holdsEveryTerm = false;
  moments[MomentSource::slide].push_back(partial);
  moments[MomentSource::transcript] = {transcriptAt(20, "77", 300, 305)};
  const auto groups = Fusion::fuse(moments, leads, {}, std::nullopt, config);
  ASSERT_EQ(groups.size(), 8u);
  EXPECT_EQ(groups[0].recordingId, 20);
  ASSERT_EQ(groups[0].moments.size(), 2u);
  EXPECT_EQ(groups[0].moments[0].id, "transcript-20-77");
  EXPECT_EQ(groups[0].moments[1].id, "slide-20-30");
  // Behind it, the slides in the order their ranks give.
  for (std::size_t g = 1; g < groups.size(); ++g) EXPECT_EQ(groups[g].recordingId, static_cast<std::int64_t>(g)) << g;

  // A query longer than any moment (a pasted page): none holds every word, and the moment whose
  // snippet marks three of them comes before those that mark one.
  auto most = transcriptAt(20, "77", 300, 305);
  const std::string on(FrameTextSnippet::matchStart), off(FrameTextSnippet::matchEnd);
  most.markedSnippet = "the " + on + "zanzibar" + off + " " + on + "Budget" + off + " " + on + "review" + off +
                       " moves, the " + on + "budget" + off;
  most.holdsEveryTerm = false;
  for (auto& slide : moments[MomentSource::slide]) slide.markedSnippet = "the " + on + "budget" + off + " totals";
  moments[MomentSource::transcript] = {most};
  const auto page = Fusion::fuse(moments, leads, {}, std::nullopt, config);
  ASSERT_EQ(page.size(), 8u);
  EXPECT_EQ(page[0].recordingId, 20);
  EXPECT_EQ(page[0].moments[0].id, "transcript-20-77");
  for (std::size_t g = 1; g < page.size(); ++g) EXPECT_EQ(page[g].recordingId, static_cast<std::int64_t>(g)) << g;
}

// Of the moments found when any word sufficed, the one holding more of the query's terms comes
// first: a line that repeats one term in several forms ("budgets budgeting budgeted") or in other
// cases ("ÉTUDE Étude étude") holds one, whatever the number of words its snippet marks.
TEST(UnifiedSearchFusionTest, AMomentHoldingMoreTermsOutranksOneRepeatingOne) {
  const std::string on(FrameTextSnippet::matchStart), off(FrameTextSnippet::matchEnd);
  const struct {
    std::vector<std::string> terms;
    std::string repeating, holding;
  } rows[] = {
      {{"zanzibar", "budg", "quokkax"},
       on + "budgets" + off + " " + on + "budgeting" + off + " " + on + "budgeted" + off,
       "the " + on + "zanzibar" + off + " " + on + "budget" + off + " review"},
      {{"\u00E9tude", "zanzibar"},
       on + "\u00C9TUDE" + off + " " + on + "\u00C9tude" + off + " " + on + "\u00E9tude" + off,
       on + "\u00C9tude" + off + " of " + on + "Zanzibar" + off},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.terms[0]);
    auto repeating = transcriptAt(20, "1", 10, 12);
    repeating.markedSnippet = row.repeating;
    repeating.holdsEveryTerm = false;
    auto holding = transcriptAt(20, "2", 30, 32);
    holding.markedSnippet = row.holding;
    holding.holdsEveryTerm = false;
    const Fusion::MomentsBySource moments{{MomentSource::transcript, {repeating, holding}}};
    const auto groups =
        Fusion::fuse(moments, Leads{{20, {}}}, {}, std::nullopt, UnifiedSearchConfiguration::standard, row.terms);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].moments.size(), 2u);
    EXPECT_EQ(groups[0].moments[0].id, "transcript-20-2");
  }
}

TEST(UnifiedSearchFusionTest, ResolvesTimesToWellFormedRanges) {
  struct Case {
    RetrievedMoment::Time time;
    std::optional<double> lead;
    double start, end;
  };
  const Case cases[] = {
      {RetrievedMoment::Audio{-3, 5}, 9.0, 0, 5},
      {RetrievedMoment::Audio{nan, nan}, std::nullopt, 0, 0},
      {RetrievedMoment::Audio{10, 4}, std::nullopt, 10, 10},
      {RetrievedMoment::VideoMs{2000, 1000}, 0.5, 2.5, 2.5},
      {RetrievedMoment::VideoMs{2000, 4000}, 0.5, 2.5, 4.5},
      {RetrievedMoment::Slide{0, {{3000, 1000}}}, std::nullopt, 3, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RetrievedMoment moment{MomentSource::transcript, 1, "k", cases[i].time, "", {}, {}};
    const auto resolved = Fusion::resolve(moment, cases[i].lead, nullptr);
    EXPECT_DOUBLE_EQ(resolved.start, cases[i].start) << i;
    EXPECT_DOUBLE_EQ(resolved.end, cases[i].end) << i;
  }
}

}  // namespace
}  // namespace murmory::ai
