#include "Intelligence/MeetingRoster/RosterSpeakerAttribution.h"

#include <gtest/gtest.h>

using namespace murmory::ai;
using Segment = TranscriptionEngine::Segment;
using Speaker = TranscriptionEngine::Speaker;
using Interval = MeetingRosterTimeline::SpeakingInterval;

namespace {

Segment line(double start, double end, Speaker speaker) {
  Segment s;
  s.start = start;
  s.end = end;
  s.text = "text";
  s.speaker = speaker;
  s.confidence = 0.8f;
  s.voiceProfileId = 4;
  s.voiceCluster = 2;
  s.diarizationCluster = 3;
  return s;
}

MeetingRosterTimeline roster(std::vector<Interval> intervals, std::vector<std::string> remote = {"Ann", "Bob"}) {
  MeetingRosterTimeline timeline;
  timeline.participants.push_back({.name = "Me", .isSelf = true});
  for (auto& name : remote) timeline.participants.push_back({.name = name});
  timeline.speakingIntervals = std::move(intervals);
  return timeline;
}

std::vector<Segment> attribute(const std::vector<Segment>& segments, const MeetingRosterTimeline& timeline) {
  return RosterSpeakerAttribution::attribute(segments, timeline, MeetingRosterConfiguration::standard);
}

}  // namespace

TEST(RosterSpeakerAttributionTest, ClusterNamingThresholds) {
  struct Case {
    const char* name;
    double annSeconds, bobSeconds, spoken;
    bool named;
  };
  const Case cases[] = {
      {"4.9 s of evidence", 4.9, 0, 5.9, false},
      {"77 % share", 10, 3, 14, false},
      {"80 % share, half the spoken time", 12, 3, 24, true},
      {"under half the spoken time", 12, 3, 25, false},
  };
  for (const auto& c : cases) {
    // Cluster 0 speaks `spoken` seconds: a long line that Ann and Bob cover, and a 1 s line that
    // nobody covers, which only the cluster's name can reach.
    std::vector<Segment> lines{line(0, c.spoken - 1, Speaker::remote(0)), line(100, 101, Speaker::remote(1)),
                               line(200, 201, Speaker::remote(0))};
    std::vector<Interval> intervals{{"Ann", 0, c.annSeconds}};
    if (c.bobSeconds > 0) intervals.push_back({"Bob", c.annSeconds, c.annSeconds + c.bobSeconds});
    const auto out = attribute(lines, roster(intervals));
    EXPECT_EQ(out[2].speaker == Speaker::custom("Ann"), c.named) << c.name;
  }
}

TEST(RosterSpeakerAttributionTest, LineEvidenceInClusterAndSegmentMode) {
  // Cluster 0 is unnamed (no name holds 80 % of its overlap); its 2 s line is covered by Bob.
  const auto timeline = roster({{"Bob", 0.5, 2.0}, {"Ann", 20, 25}, {"Bob", 25, 30}});
  std::vector<Segment> lines{line(0, 2, Speaker::remote(0)), line(20, 30, Speaker::remote(0)),
                             line(50, 51, Speaker::remote(1))};
  auto out = attribute(lines, timeline);
  EXPECT_EQ(out[0].speaker, Speaker::custom("Bob"));  // 75 % of the line
  auto shorter = timeline;
  shorter.speakingIntervals[0] = {"Bob", 0.8, 2.0};  // 60 %: not enough
  out = attribute(lines, shorter);
  EXPECT_EQ(out[0].speaker, Speaker::remote(0));

  // One cluster, or unknown lines: a line is named by 50 % of its own time.
  const std::vector<Segment> single{line(0, 2, Speaker::unknown()), line(10, 12, Speaker::remote(0))};
  out = attribute(single, roster({{"Ann", 0.8, 2.0}, {"Bob", 10, 10.8}}));
  EXPECT_EQ(out[0].speaker, Speaker::custom("Ann"));
  EXPECT_EQ(out[1].speaker, Speaker::remote(0));
  EXPECT_FALSE(out[0].voiceProfileId);
  EXPECT_FALSE(out[0].voiceCluster);
  EXPECT_FALSE(out[0].diarizationCluster);
  EXPECT_FALSE(out[0].nameSource);
  EXPECT_EQ(out[0].text, "text");
}

TEST(RosterSpeakerAttributionTest, SwitchGuard) {
  const auto timeline = roster({{"Ann", 5, 10}, {"Bob", 11, 13}, {"Bob", 12.6, 14.6}, {"Ann", 30, 32}});
  struct Case {
    const char* name;
    double start, end;
    bool named;
  };
  const Case cases[] = {
      {"2 s, 1 s after Ann", 11, 13, false},
      {"gap of 2.6 s", 12.6, 14.6, true},
      {"3.3 s long", 11, 14.3, true},
  };
  for (const auto& c : cases) {
    std::vector<Segment> lines{line(5, 10, Speaker::unknown()), line(c.start, c.end, Speaker::unknown()),
                               line(30, 32, Speaker::unknown())};
    const auto out = attribute(lines, timeline);
    EXPECT_EQ(out[0].speaker, Speaker::custom("Ann")) << c.name;
    EXPECT_EQ(out[1].speaker == Speaker::custom("Bob"), c.named) << c.name;
    EXPECT_EQ(out[2].speaker, Speaker::custom("Ann")) << c.name;
  }
}

TEST(RosterSpeakerAttributionTest, NamedClustersPassTheGuardAndOwnLinesStay) {
  const auto timeline = roster({{"Ann", 0, 10}, {"Bob", 11, 20}});
  std::vector<Segment> lines{line(0, 10, Speaker::remote(0)), line(11, 13, Speaker::remote(1)),
                             line(13, 20, Speaker::remote(1)), line(11, 12, Speaker::user()),
                             line(11, 12, Speaker::custom("Zed"))};
  const auto out = attribute(lines, timeline);
  EXPECT_EQ(out[0].speaker, Speaker::custom("Ann"));
  EXPECT_EQ(out[1].speaker, Speaker::custom("Bob"));
  EXPECT_EQ(out[3], lines[3]);
  EXPECT_EQ(out[4], lines[4]);
}

TEST(RosterSpeakerAttributionTest, LoneRemoteNamesTheRest) {
  std::vector<Segment> lines{line(0, 2, Speaker::remote(0)), line(5, 6, Speaker::unknown())};
  auto out = attribute(lines, roster({{"Me", 0, 1}}, {"Ann"}));
  EXPECT_EQ(out[0].speaker, Speaker::custom("Ann"));
  EXPECT_EQ(out[1].speaker, Speaker::custom("Ann"));
  out = attribute(lines, roster({{"Bob", 40, 41}}, {"Ann"}));
  EXPECT_EQ(out[0].speaker, Speaker::remote(0));
  out = attribute(lines, roster({}, {"Ann", "Guest"}));
  EXPECT_EQ(out[1].speaker, Speaker::unknown());
  EXPECT_EQ(attribute({}, roster({})).size(), 0u);
}
