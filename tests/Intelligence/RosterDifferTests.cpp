// The roster differ: looks in, a timeline out. Joins confirmed over looks, leaves after a time
// missing, mute changes, speaking runs and their merging, coverage, name resolution and the
// chosen spelling.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/RosterDiffer.h"

namespace murmory::ai {
namespace {

using Kind = MeetingRosterTimeline::Event::Kind;
using Role = MeetingRosterTimeline::Role;
using Entry = RosterSnapshot::Entry;

Entry row(std::string name, std::optional<bool> muted = std::nullopt, bool self = false) {
  Entry e;
  e.rawName = std::move(name);
  e.isMuted = muted;
  e.isSelf = self;
  return e;
}

RosterSnapshot listed(double time, std::vector<Entry> entries, bool visible = true) {
  RosterSnapshot s;
  s.time = time;
  s.entries = std::move(entries);
  s.rosterVisible = visible;
  return s;
}

RosterSnapshot speaking(double time, std::vector<std::string> names, bool visible = true) {
  RosterSnapshot s;
  s.time = time;
  s.speakingRawNames = std::move(names);
  s.speakingVisible = visible;
  return s;
}

RosterDiffer differ(MeetingRosterConfiguration configuration = MeetingRosterConfiguration::standard) {
  return RosterDiffer(MeetingPlatform::zoom, MeetingRosterTimeline::Source::accessibility, configuration);
}

MeetingRosterTimeline run(const std::vector<RosterSnapshot>& looks, double end,
                          MeetingRosterConfiguration configuration = MeetingRosterConfiguration::standard) {
  auto d = differ(configuration);
  for (const auto& look : looks) d.add(look);
  return d.finish(end);
}

std::vector<std::pair<double, Kind>> eventsOf(const MeetingRosterTimeline& t) {
  std::vector<std::pair<double, Kind>> out;
  for (const auto& e : t.events) out.emplace_back(e.time, e.kind);
  return out;
}

TEST(RosterDifferTest, NoLooksGiveAnEmptyTimelineOfTheDiffersPlatformAndSource) {
  auto d = RosterDiffer(MeetingPlatform::meet, MeetingRosterTimeline::Source::video, MeetingRosterConfiguration::standard);
  EXPECT_EQ(d.holdCap(), 1.0);
  EXPECT_EQ(differ().holdCap(), 0.8);
  auto t = d.finish(60);
  EXPECT_EQ(t.platform, MeetingPlatform::meet);
  EXPECT_EQ(t.source, MeetingRosterTimeline::Source::video);
  EXPECT_TRUE(t.participants.empty());
  EXPECT_TRUE(t.events.empty());
  EXPECT_EQ(t.coverage, 0);
}

TEST(RosterDifferTest, JoinsAndLeavesFollowTheirConfirmationRules) {
  struct Case {
    const char* what;
    std::vector<RosterSnapshot> looks;
    std::vector<std::pair<double, Kind>> events;
    std::size_t participants;
    double leaveAfterMissing = 10;
  };
  const Case cases[] = {
      {"one look is no join", {listed(5, {row("Ana")})}, {}, 0},
      {"a hidden list between sightings keeps the run",
       {listed(5, {row("Ana")}), listed(6, {}, false), listed(7, {row("Ana")})},
       {{5, Kind::join}},
       1},
      {"a visible list without the person breaks the run",
       {listed(5, {row("Ana")}), listed(6, {}), listed(7, {row("Ana")}), listed(9, {row("Ana")})},
       {{7, Kind::join}},
       1},
      {"missing twice but less than the limit apart: no leave",
       {listed(0, {row("Ana")}), listed(1, {row("Ana")}), listed(10, {}), listed(19, {}), listed(21, {row("Ana")})},
       {{0, Kind::join}},
       1},
      {"missing twice the limit apart: leave at the first miss",
       {listed(0, {row("Ana")}), listed(1, {row("Ana")}), listed(10, {}), listed(20, {})},
       {{0, Kind::join}, {10, Kind::leave}},
       1},
      {"a zero limit still needs two misses",
       {listed(0, {row("Ana")}), listed(1, {row("Ana")}), listed(10, {})},
       {{0, Kind::join}},
       1,
       0},
  };
  for (const auto& c : cases) {
    auto configuration = MeetingRosterConfiguration::standard;
    configuration.leaveAfterMissing = c.leaveAfterMissing;
    auto t = run(c.looks, 60, configuration);
    EXPECT_EQ(eventsOf(t), c.events) << c.what;
    EXPECT_EQ(t.participants.size(), c.participants) << c.what;
  }
}

TEST(RosterDifferTest, SightingsBoundFirstAndLastSeenWithoutAClosingLeave) {
  auto t = run({listed(5, {row("Ana")}), listed(6, {}), listed(7, {row("Ana")}), listed(9, {row("Ana")})}, 60);
  ASSERT_EQ(t.participants.size(), 1u);
  EXPECT_EQ(t.participants[0].firstSeen, 5);
  EXPECT_EQ(t.participants[0].lastSeen, 9);
  EXPECT_EQ(t.participants[0].role, Role::participant);
}

TEST(RosterDifferTest, MuteChangesWhilePresentAreEventsAndALeaveForgetsTheState) {
  auto t = run(
      {
          listed(0, {row("Ana", true)}),   // first state: no event
          listed(1, {row("Ana", true)}),   // joins at 0
          listed(2, {row("Ana", false)}),  // unmute
          listed(3, {row("Ana")}),         // unknown: nothing
          listed(4, {row("Ana", true)}),   // mute
          listed(5, {}),
          listed(15, {}),                   // leave at 5
          listed(16, {row("Ana", false)}),  // first state after leaving: no event
          listed(17, {row("Ana", false)}),
      },
      60);
  EXPECT_EQ(eventsOf(t), (std::vector<std::pair<double, Kind>>{{0, Kind::join},
                                                              {2, Kind::unmute},
                                                              {4, Kind::mute},
                                                              {5, Kind::leave},
                                                              {16, Kind::join}}));
}

TEST(RosterDifferTest, SpeakingRunsHoldOverShortGapsAndCloseAtTheHold) {
  auto t = run({speaking(0, {"Ana"}), speaking(0.4, {"Ana"}), speaking(0.8, {"Ana"}), speaking(1.2, {})}, 60);
  ASSERT_EQ(t.speakingIntervals.size(), 1u);
  EXPECT_EQ(t.speakingIntervals[0].start, 0);
  EXPECT_DOUBLE_EQ(t.speakingIntervals[0].end, 1.2);
  EXPECT_EQ(t.participants.size(), 1u) << "a speaker with an interval is a participant";

  auto configuration = MeetingRosterConfiguration::standard;
  configuration.speakingGapClose = 0;
  configuration.speakingMinDuration = 0;
  auto apart = run({speaking(0, {"Ana"}), speaking(2.0, {"Ana"})}, 2.5, configuration);
  ASSERT_EQ(apart.speakingIntervals.size(), 2u);
  EXPECT_DOUBLE_EQ(apart.speakingIntervals[0].end, 0.8);
  EXPECT_DOUBLE_EQ(apart.speakingIntervals[1].start, 2.0);
  EXPECT_DOUBLE_EQ(apart.speakingIntervals[1].end, 2.5) << "an open run closes at the end time";
}

TEST(RosterDifferTest, IntervalsMergeAcrossSmallGapsDropWhenShortAndAreCutToTheRecording) {
  struct Case {
    const char* what;
    std::vector<RosterSnapshot> looks;
    double end;
    std::vector<std::pair<double, double>> intervals;
  };
  // Looks every 0.4 s showing Ana between the given times (hold 0.8 s).
  auto showing = [](std::vector<std::pair<double, double>> spans) {
    std::vector<RosterSnapshot> looks;
    for (int i = -20; i < 100; ++i) {
      double t = i * 0.4;
      bool on = false;
      for (auto [a, b] : spans) on = on || (t >= a - 1e-9 && t <= b + 1e-9);
      looks.push_back(speaking(t, on ? std::vector<std::string>{"Ana"} : std::vector<std::string>{}));
    }
    return looks;
  };
  const Case cases[] = {
      {"gap under a second merges", showing({{1.2, 2.0}, {3.2, 3.6}}), 100, {{1.2, 4.0}}},
      {"a lone short run goes", showing({{4.0, 4.0}}), 100, {}},
      {"a run before zero is cut", showing({{-2.0, 0.4}}), 100, {{0, 0.8}}},
      {"a run after the end is dropped", showing({{20.0, 22.0}}), 10, {}},
  };
  for (const auto& c : cases) {
    auto t = run(c.looks, c.end);
    std::vector<std::pair<double, double>> got;
    for (const auto& s : t.speakingIntervals) got.emplace_back(s.start, s.end);
    ASSERT_EQ(got.size(), c.intervals.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.intervals[i].first, 1e-9) << c.what;
      EXPECT_NEAR(got[i].second, c.intervals[i].second, 1e-9) << c.what;
    }
  }
  auto configuration = MeetingRosterConfiguration::standard;
  configuration.speakingGapClose = 0;
  auto exact = run({speaking(1.0, {"Ana"}), speaking(1.6, {})}, 10, configuration);
  ASSERT_EQ(exact.speakingIntervals.size(), 1u) << "exactly the least duration stays";
}

TEST(RosterDifferTest, CoverageIsTheReadableShareOfTheRecording) {
  std::vector<RosterSnapshot> looks;
  for (int i = 0; i <= 24; ++i) looks.push_back(speaking(i * 0.4, {}));
  EXPECT_DOUBLE_EQ(run(looks, 10).coverage, 1.0);
  EXPECT_DOUBLE_EQ(run(looks, 20).coverage, 0.52);
  EXPECT_EQ(run(looks, 0).coverage, 0);
  EXPECT_DOUBLE_EQ(run({speaking(0, {}), speaking(0.4, {}, false)}, 4).coverage, 0.1);
}

TEST(RosterDifferTest, SpeakingNamesResolveToListedPeopleAndSpellingsChooseTheDisplayName) {
  // "Jonathan Smi…" in the speaking indicator is the listed Jonathan Smith, new in the same look.
  auto t = run({[] {
                  auto s = listed(0, {row("Jonathan Smith"), row("Ana Lopez")});
                  s.speakingRawNames = {"Jonathan Smi\u2026"};
                  s.speakingVisible = true;
                  return s;
                }(),
                listed(1, {row("Jonathan Smith"), row("Ana Lopez")})},
               10);
  ASSERT_EQ(t.participants.size(), 2u);
  EXPECT_EQ(t.participants[0].name, "Ana Lopez");
  EXPECT_EQ(t.participants[1].name, "Jonathan Smith");
  ASSERT_EQ(t.speakingIntervals.size(), 1u);
  EXPECT_EQ(t.speakingIntervals[0].name, "Jonathan Smith");

  // Truncated spellings lose however often seen; "You" loses to a real name; then length.
  auto spelled = run({listed(0, {row("Jonathan Smi\u2026", std::nullopt, true)}),
                      listed(1, {row("Jonathan Smi\u2026", std::nullopt, true)}),
                      listed(2, {row("Jonathan Smi\u2026", std::nullopt, true)}),
                      listed(3, {row("You", std::nullopt, true)}),
                      listed(4, {row("Jonathan Smith", std::nullopt, true)})},
                     10);
  ASSERT_EQ(spelled.participants.size(), 1u);
  EXPECT_EQ(spelled.participants[0].name, "Jonathan Smith");
  EXPECT_TRUE(spelled.participants[0].isSelf);
}

TEST(RosterDifferTest, TwoSimilarNamesInOneLookDoNotShareAPersonUnlessTheirKeysMatch) {
  auto t = run({listed(0, {row("Maria Gonzalez")}), listed(1, {row("Maria Gonzalez")}),
                listed(2, {row("Maria Gonzales"), row("Maria Gonzalex")}),
                listed(3, {row("Maria Gonzales"), row("Maria Gonzalex")})},
               10);
  EXPECT_EQ(t.participants.size(), 2u);
  auto same = run({listed(0, {row("Ana Lopez"), row("ana  lopez")}), listed(1, {row("Ana Lopez")})}, 10);
  EXPECT_EQ(same.participants.size(), 1u);
}

TEST(RosterDifferTest, RolesTakeTheLatestSpecificOneAndPlaceholdersAreKept) {
  Entry hosted = row("Ana");
  hosted.role = Role::host;
  auto t = run({listed(0, {row("Ana (Co-host)")}), listed(1, {hosted}), listed(2, {row("Ana")}),
                listed(3, {row("Unknown User")}), listed(4, {row("Guest")})},
               10);
  ASSERT_EQ(t.participants.size(), 2u);
  EXPECT_EQ(t.participants[0].role, Role::host);
  EXPECT_EQ(t.participants[1].name, "Unknown participant");
}

TEST(RosterDifferTest, FinishingTwiceGivesTheSameTimelineAndChangesNothing) {
  auto d = differ();
  d.add(listed(0, {row("Ana")}));
  d.add(listed(1, {row("Ana")}));
  auto first = d.finish(5);
  EXPECT_EQ(d.finish(5), first);
  d.add(listed(2, {row("Bo")}));
  d.add(listed(3, {row("Bo"), row("Ana")}));
  EXPECT_EQ(d.finish(5).participants.size(), 2u);
}

}  // namespace
}  // namespace murmory::ai
