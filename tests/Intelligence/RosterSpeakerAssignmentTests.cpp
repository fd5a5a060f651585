#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

using namespace murmory::ai;
using Assignment = RosterSpeakerAssignment;
using Speaker = TranscriptionEngine::Speaker;
using Segment = TranscriptionEngine::Segment;
using Interval = MeetingRosterTimeline::SpeakingInterval;

namespace {

// Ten seconds of levels whose microphone share of the power is `share` everywhere.
Assignment::TrackLevels levelsWithShare(double share, std::size_t frames = 1000) {
  Assignment::TrackLevels levels;
  levels.frameDuration = 0.01;
  levels.microphoneDB.assign(frames, static_cast<float>(10 * std::log10(share)));
  levels.systemDB.assign(frames, static_cast<float>(10 * std::log10(1 - share)));
  return levels;
}

MeetingRosterTimeline roster(std::vector<Interval> intervals, std::vector<std::string> remote = {"Ann", "Bob"}) {
  MeetingRosterTimeline timeline;
  timeline.participants.push_back({.name = "Me", .isSelf = true});
  for (auto& name : remote) timeline.participants.push_back({.name = name});
  timeline.speakingIntervals = std::move(intervals);
  return timeline;
}

Segment line(double start, double end, Speaker speaker) {
  Segment s;
  s.start = start;
  s.end = end;
  s.text = "text";
  s.speaker = speaker;
  s.voiceCluster = 1;
  return s;
}

}  // namespace

TEST(RosterSpeakerAssignmentTest, MicrophoneShare) {
  const auto even = levelsWithShare(0.5);
  EXPECT_DOUBLE_EQ(*Assignment::microphoneShare(1, 2, even), 0.5);
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  Assignment::TrackLevels silent{std::vector<float>(100, minusInfinity), std::vector<float>(100, minusInfinity), 0.01};
  EXPECT_FALSE(Assignment::microphoneShare(0, 1, silent));
  EXPECT_FALSE(Assignment::microphoneShare(10, 11, even));  // past the end of the levels
  auto noDuration = even;
  noDuration.frameDuration = 0;
  EXPECT_FALSE(Assignment::microphoneShare(0, 1, noDuration));
  EXPECT_FALSE(Assignment::microphoneShare(std::nan(""), 1, even));
  EXPECT_FALSE(Assignment::microphoneShare(0, std::numeric_limits<double>::infinity() * 0, even));
  EXPECT_FALSE(Assignment::microphoneShare(0, std::numeric_limits<double>::infinity(), even));
  EXPECT_FALSE(Assignment::microphoneShare(-std::numeric_limits<double>::infinity(), 1, even));
  EXPECT_TRUE(Assignment::microphoneShare(-1e300, 1e300, even));  // bounded before conversion
}

TEST(RosterSpeakerAssignmentTest, UserTestByShareThenRoster) {
  struct Case {
    const char* name;
    std::optional<double> share;
    std::vector<Interval> intervals;
    bool user;
  };
  const std::vector<Case> cases = {
      {"share 0.75", 0.75, {{"Ann", 0, 10}}, true},
      {"share 0.25 skips the roster", 0.25, {{"Me", 0, 10}}, false},
      {"share 0.5, nobody speaking", 0.5, {}, true},
      {"share 0.45, nobody speaking", 0.45, {}, false},
      {"no levels, equal self and other speaking", std::nullopt, {{"Me", 1, 1.5}, {"Ann", 1.5, 2}}, true},
      {"share 0.5, the roster says Ann", 0.5, {{"Ann", 0, 10}}, false},
  };
  for (const auto& c : cases) {
    const auto timeline = roster(c.intervals);
    const std::optional<Assignment::TrackLevels> levels =
        c.share ? std::optional(levelsWithShare(*c.share)) : std::nullopt;
    EXPECT_EQ(Assignment::speaker(1, 2, timeline, levels) == Speaker::user(), c.user) << c.name;
  }
}

TEST(RosterSpeakerAssignmentTest, RemoteSpeakerOfASpan) {
  const std::set<std::string> self{"Me"};
  struct Case {
    const char* name;
    double start, end;
    std::vector<Interval> intervals;
    Speaker expected;
  };
  const std::vector<Case> cases = {
      {"2 s span, 0.75 s of Ann", 10, 12, {{"Ann", 11.25, 12}}, Speaker::custom("Ann")},
      {"2 s span, 0.5 s of Ann", 10, 12, {{"Ann", 11.5, 12}}, Speaker::unknown()},
      {"0.5 s span, 0.4375 s of Ann", 10, 10.5, {{"Ann", 10.0625, 10.5}}, Speaker::custom("Ann")},
      {"an even split", 10, 12, {{"Ann", 9.5, 11}, {"Bob", 11, 12.5}}, Speaker::unknown()},
      {"Ann starts 2.0 s after", 10, 12, {{"Ann", 14.0, 15}}, Speaker::custom("Ann")},
      {"Ann starts 2.01 s after", 10, 12, {{"Ann", 14.01, 15}}, Speaker::unknown()},
      {"near tie: neither holds 60 %", 10, 14, {{"Ann", 9.5, 12.5}, {"Bob", 12.2, 14.5}}, Speaker::unknown()},
      {"a placeholder is never given", 10, 12, {{"Guest", 10, 12}}, Speaker::unknown()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Assignment::remoteSpeaker(c.start, c.end, roster(c.intervals, {"Ann", "Bob", "Guest"}), self), c.expected)
        << c.name;
  EXPECT_EQ(Assignment::remoteSpeaker(10, 12, roster({}, {"Ann"}), self), Speaker::custom("Ann"));
}

TEST(RosterSpeakerAssignmentTest, TurnsFoldShortInterjectionsAndDropBlankWords) {
  // Ann speaks 0-4 s; the microphone dominates 2.0-2.2 s only.
  auto levels = levelsWithShare(0.1);
  for (std::size_t i = 200; i < 220; ++i) levels.microphoneDB[i] = 0, levels.systemDB[i] = -60;
  const auto timeline = roster({{"Ann", 0, 4}});
  const std::vector<Assignment::TimedWord> words{
      {" Hello", 0, 1}, {" there", 1, 2}, {" yes", 2.0, 2.2}, {"  ", 2.2, 2.3}, {" friend", 2.3, 4}};
  const auto turns = Assignment::turns(words, timeline, levels);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].speaker, Speaker::custom("Ann"));
  EXPECT_EQ(turns[0].text, "Hello there yes friend");
  EXPECT_EQ(turns[0].start, 0);
  EXPECT_EQ(turns[0].end, 4);

  // A long stretch of the user's own speech makes a turn of its own.
  for (std::size_t i = 400; i < 700; ++i) levels.microphoneDB[i] = 0, levels.systemDB[i] = -60;
  const std::vector<Assignment::TimedWord> more{{" Hello", 0, 2}, {" mine", 4, 7}};
  const auto split = Assignment::turns(more, timeline, levels);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].speaker, Speaker::user());
  EXPECT_EQ(split[1].text, "mine");
}

TEST(RosterSpeakerAssignmentTest, RemoteWordSpeakersOnePerWord) {
  const auto timeline = roster({{"Ann", 0, 3}, {"Bob", 10, 13}});
  const std::vector<Assignment::TimedWord> words{{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3},
                                                 {"d", 10, 11}, {"e", 11, 12}, {"f", 12, 13}};
  const auto speakers = Assignment::remoteWordSpeakers(words, timeline);
  ASSERT_EQ(speakers.size(), words.size());
  EXPECT_EQ(speakers[0], Speaker::custom("Ann"));
  EXPECT_EQ(speakers[2], Speaker::custom("Ann"));
  EXPECT_EQ(speakers[3], Speaker::custom("Bob"));
  EXPECT_EQ(speakers[5], Speaker::custom("Bob"));
  EXPECT_TRUE(Assignment::remoteWordSpeakers({}, timeline).empty());
}

TEST(RosterSpeakerAssignmentTest, GuardingShortSwitches) {
  const auto& configuration = MeetingRosterConfiguration::standard;
  struct Case {
    const char* name;
    double bStart, bEnd;
    std::vector<Interval> bobSpeaking;
    bool userBetween;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"2 s, 1 s after A, no support", 11, 13, {}, false, false},
      {"2 s, 1 s after A, 1.625 s of support", 11, 13, {{"Bob", 11.375, 13}}, false, true},
      {"2 s, 1 s after A, 1.5 s of support", 11, 13, {{"Bob", 11.5, 13}}, false, false},
      {"3.3 s long", 11, 14.3, {}, false, true},
      {"2.6 s after A", 12.6, 14.6, {}, false, true},
      {"the user in between", 11, 13, {}, true, true},
  };
  for (const auto& c : cases) {
    std::vector<Segment> segments{line(5, 10, Speaker::custom("Ann"))};
    if (c.userBetween) segments.push_back(line(10, 10.5, Speaker::user()));
    segments.push_back(line(c.bStart, c.bEnd, Speaker::custom("Bob")));
    const auto out = Assignment::guardingShortSwitches(segments, roster(c.bobSpeaking), configuration);
    ASSERT_EQ(out.size(), segments.size());
    EXPECT_EQ(out.front(), segments.front()) << c.name;
    if (c.kept) {
      EXPECT_EQ(out.back(), segments.back()) << c.name;
    } else {
      EXPECT_EQ(out.back().speaker, Speaker::unknown()) << c.name;
      EXPECT_FALSE(out.back().voiceCluster) << c.name;
      EXPECT_EQ(out.back().text, "text") << c.name;
    }
  }
}
