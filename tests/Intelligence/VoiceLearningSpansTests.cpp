#include <gtest/gtest.h>

#include <cmath>

#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::at;
using testing::e0;
using testing::line;
using S = VoiceLearningSpans;
using Span = S::Span;
using Levels = RosterSpeakerAssignment::TrackLevels;
const auto& standard = VoiceProfileConfiguration::standard;

// Per-frame levels from a pattern: 'm' microphone only, 's' system only, '.' silence.
Levels levels(const std::string& pattern, double frame = 0.1) {
  Levels l;
  l.frameDuration = frame;
  for (char c : pattern) {
    l.microphoneDB.push_back(c == 'm' ? 0.0f : -1000.0f);
    l.systemDB.push_back(c == 's' ? 0.0f : -1000.0f);
  }
  return l;
}
std::string repeat(char c, std::size_t n) { return std::string(n, c); }
// One frame per second, every frame on the call track: every span is remote speech.
Levels callEverywhere(std::size_t seconds = 400) { return levels(repeat('s', seconds), 1.0); }
Levels micEverywhere(std::size_t seconds = 400) { return levels(repeat('m', seconds), 1.0); }

MeetingRosterTimeline roster(std::vector<MeetingRosterTimeline::Participant> participants,
                             std::vector<MeetingRosterTimeline::SpeakingInterval> intervals,
                             std::vector<std::string> events = {}) {
  MeetingRosterTimeline t;
  t.participants = std::move(participants);
  t.speakingIntervals = std::move(intervals);
  for (auto& e : events) t.events.push_back({e});
  return t;
}

TEST(VoiceLearningSpans, AbsentLevelsSelectNothing) {
  auto t = roster({{"Dana Reyes"}}, {{"Dana Reyes", 0, 30}});
  std::vector<db::DatabaseManager::TranscriptSegment> lines{line(0, 30, "Dana Reyes", "remote_0", "roster")};
  EXPECT_TRUE(S::fromRoster(t, std::nullopt, {}, standard).empty());
  EXPECT_FALSE(S::fromLoneRemote(t, lines, std::nullopt, {}, standard));
  EXPECT_TRUE(S::fromRename(lines, std::nullopt, standard).empty());
  EXPECT_TRUE(S::fromRoomRename(lines, std::nullopt, standard).empty());
  EXPECT_TRUE(S::fromMicSelf({{0, 0, 100}}, std::nullopt, standard).empty());
  EXPECT_TRUE(S::clusterSpans(lines, std::nullopt, standard).empty());
}

TEST(VoiceLearningSpans, MicrophoneShareThresholds) {
  // 3 of 10 microphone frames is a share of exactly 0.3: remote. 31 of 100 is not.
  EXPECT_TRUE(S::isRemoteSpeech({0, 1}, levels("mmmsssssss")));
  EXPECT_FALSE(S::isRemoteSpeech({0, 10}, levels(repeat('m', 31) + repeat('s', 69))));
  EXPECT_TRUE(S::isRoomSpeech({0, 1}, levels("mmmmmmmsss")));
  EXPECT_FALSE(S::isRoomSpeech({0, 1}, levels("mmmmmmssss")));
  // Silence has no share and qualifies for neither.
  EXPECT_FALSE(S::isRemoteSpeech({0, 1}, levels("..........")));
  EXPECT_FALSE(S::isRoomSpeech({0, 1}, levels("..........")));
  // Bounds that are not numbers never reach an integer frame number.
  EXPECT_FALSE(RosterSpeakerAssignment::microphoneShare(std::nan(""), 1, levels("ssss")));
  EXPECT_FALSE(RosterSpeakerAssignment::microphoneShare(0, 1, levels("ssss", std::nan(""))));
  EXPECT_TRUE(RosterSpeakerAssignment::microphoneShare(-1e300, 1e300, levels("ssss")));
  EXPECT_FALSE(RosterSpeakerAssignment::microphoneShare(0, 1, levels("ssss", 0)));
}

TEST(VoiceLearningSpans, SubtractingOtherSpeakers) {
  struct Case {
    std::vector<MeetingRosterTimeline::SpeakingInterval> others;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {{{"B", 15, 17}}, {{10, 15}, {17, 20}}},
      {{{"B", 20, 25}}, {{10, 20}}},
      {{{"B", 5, 10}}, {{10, 20}}},
      {{{"B", 5, 25}}, {}},
      {{{"B", 12, 13}, {"C", 16, 18}}, {{10, 12}, {13, 16}, {18, 20}}},
  };
  for (const auto& c : cases) EXPECT_EQ(S::subtracting(c.others, {10, 20}), c.expected);
}

TEST(VoiceLearningSpans, LongestKeepsTheLimitInTimeOrder) {
  std::vector<Span> spans;
  for (int i = 0; i < 41; ++i) spans.push_back({i * 10.0, i * 10.0 + 2.0 + (i == 5 ? 0.0 : 0.5)});
  auto kept = S::longest(spans, 40);
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept[5].start, 60.0);  // the one short span is the one dropped
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.start < b.start; }));
  EXPECT_TRUE(S::longest(spans, -1).empty());
  EXPECT_EQ(S::longest({{5, 6}, {1, 2}}, 5), (std::vector<Span>{{1, 2}, {5, 6}}));
}

TEST(VoiceLearningSpans, FromRosterRules) {
  const auto call = callEverywhere();
  // Two participants sharing one name key: neither is learned.
  auto twins = roster({{"Alex Kim"}, {"alex kim"}, {"Dana"}},
                      {{"Alex Kim", 0, 20}, {"alex kim", 30, 50}, {"Dana", 60, 80}});
  auto persons = S::fromRoster(twins, call, {}, standard);
  ASSERT_EQ(persons.size(), 1u);
  EXPECT_EQ(persons[0].name, "Dana");
  EXPECT_EQ(persons[0].nameKey, "dana");
  // The user's own name, phone participants, placeholders and self are skipped.
  auto others = roster({{"Jo Park"}, {"Phone", false, true}, {"Guest"}, {"Me", true}, {"Pat", false, true}},
                       {{"Jo Park", 0, 20}, {"Pat", 30, 50}, {"Guest", 60, 80}, {"Me", 90, 120}});
  EXPECT_TRUE(S::fromRoster(others, call, {"Jo Park"}, standard).empty());
  // Overlaps with someone else are cut out; short pieces and microphone-heavy pieces dropped.
  auto overlap = roster({{"Dana"}, {"Eli"}}, {{"Dana", 10, 20}, {"Eli", 15, 17}, {"Dana", 30, 31.5}});
  auto lenient = standard;
  lenient.minLearnTotalSeconds = 5;
  auto cut = S::fromRoster(overlap, call, {}, lenient);
  ASSERT_EQ(cut.size(), 1u);  // Eli's only interval lies inside Dana's
  EXPECT_EQ(cut[0].spans, (std::vector<Span>{{10, 15}, {17, 20}}));
  EXPECT_TRUE(S::fromRoster(overlap, micEverywhere(), {}, standard).empty());
  // Spans summing to 9.9 s give nothing with the standard configuration.
  auto short_ = roster({{"Dana"}}, {{"Dana", 0, 4.95}, {"Dana", 10, 14.95}});
  EXPECT_TRUE(S::fromRoster(short_, levels(repeat('s', 200), 0.1), {}, standard).empty());
}

TEST(VoiceLearningSpans, FromLoneRemoteRules) {
  const auto call = callEverywhere();
  std::vector<db::DatabaseManager::TranscriptSegment> lines{
      line(0, 6, "Dana", "remote_0", "roster", 1), line(10, 16, "Dana", "remote_0", "roster"),
      line(20, 26, "Dana", "remote_0", "roster", 0), line(30, 31, "Dana", "remote_0", "roster"),
      line(40, 46, "Dana", "remote_0", "user"), line(50, 56, "Eli", "remote_1", "roster")};
  auto base = roster({{"Me", true}, {"Dana"}}, {{"Me", 0, 100}}, {"Me", "Dana"});
  auto person = S::fromLoneRemote(base, lines, call, {}, standard);
  ASSERT_TRUE(person);
  EXPECT_EQ(person->name, "Dana");
  EXPECT_EQ(person->spans, (std::vector<Span>{{0, 6}, {10, 16}}));
  struct Case {
    const char* what;
    MeetingRosterTimeline timeline;
  };
  const Case nothing[] = {
      {"two remotes (a placeholder counts)", roster({{"Me", true}, {"Dana"}, {"Guest"}}, {{"Me", 0, 100}})},
      {"a phone participant", roster({{"Me", true}, {"Dana", false, true}, {"X"}}, {{"Me", 0, 100}})},
      {"the roster marks the remote's speech", roster({{"Me", true}, {"Dana"}}, {{"Dana", 0, 100}})},
      {"events name a third person", roster({{"Me", true}, {"Dana"}}, {{"Me", 0, 100}}, {"Finn"})},
  };
  for (const auto& c : nothing) EXPECT_FALSE(S::fromLoneRemote(c.timeline, lines, call, {}, standard)) << c.what;
  EXPECT_FALSE(S::fromLoneRemote(roster({{"Me", true}, {"Dana", false, true}}, {{"Me", 0, 100}}), lines, call, {},
                                 standard));
}

TEST(VoiceLearningSpans, RenameSelectors) {
  const auto call = callEverywhere();
  std::vector<db::DatabaseManager::TranscriptSegment> lines{line(0, 6, "A", "remote_0"), line(10, 16, "A", "remote_0", {}, 0),
                                                            line(20, 26, "A", "remote_0", {}, 1),
                                                            line(30, 31, "A", "remote_0")};
  EXPECT_EQ(S::fromRename(lines, call, standard), (std::vector<Span>{{0, 6}, {20, 26}}));
  std::vector<db::DatabaseManager::TranscriptSegment> room{line(0, 6, "B", "room_1", {}, 0), line(10, 16, "B", "room_1", {}, 0),
                                                           line(20, 26, "B", "remote_1", {}, 0)};
  EXPECT_EQ(S::fromRoomRename(room, micEverywhere(), standard), (std::vector<Span>{{0, 6}, {10, 16}}));
  EXPECT_TRUE(S::fromRoomRename(room, call, standard).empty());
  EXPECT_TRUE(S::isRoomLine(room[0]));
  EXPECT_FALSE(S::isRoomLine(line(0, 6, "B", "room_1")));
  EXPECT_FALSE(S::isRoomLine(room[2]));
}

TEST(VoiceLearningSpans, DominantMicCluster) {
  struct Case {
    std::vector<S::MicSpeech> speech;
    double share;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {{{1, 0, 95}, {2, 95, 100}}, 0.9, 1},
      {{{1, 0, 85}, {2, 85, 100}}, 0.9, std::nullopt},
      {{{1, 0, 50}, {2, 50, 100}}, 0.9, std::nullopt},
      {{{2, 0, 50}, {1, 50, 100}}, 0.5, 1},
      {{{1, 5, 5}, {2, 9, 3}}, 0.9, std::nullopt},
      {{}, 0.9, std::nullopt},
  };
  for (const auto& c : cases) {
    auto configuration = standard;
    configuration.selfDominantShare = c.share;
    EXPECT_EQ(S::dominantMicCluster(c.speech, configuration), c.expected);
  }
}

TEST(VoiceLearningSpans, MicOnlyPiecesAndSelfSpeech) {
  // Frames 3 to 7 of 0.1 s: the piece from frame 3's start to frame 8's, as the doubles compute them.
  EXPECT_EQ(S::micOnlyPieces({0.25, 2.0}, levels("sssmmmmmssssssssssssss")), (std::vector<Span>{{3 * 0.1, 8 * 0.1}}));
  EXPECT_EQ(S::micOnlyPieces({0.25, 0.65}, levels("sssmmmmmssss")), (std::vector<Span>{{3 * 0.1, 0.65}}));
  EXPECT_TRUE(S::micOnlyPieces({0, 1}, levels("")).empty());
  EXPECT_TRUE(S::micOnlyPieces({std::nan(""), 1}, levels("mmmm")).empty());
  // The user's cluster speaks alone for 0-12 s and 20-32 s; the other voice is never learned.
  auto l = levels(repeat('m', 12) + repeat('s', 8) + repeat('m', 12) + repeat('s', 68), 1.0);
  std::vector<S::MicSpeech> speech{{0, 0, 14}, {0, 18, 40}, {0, 41, 95}, {3, 95, 99}};
  EXPECT_EQ(S::fromMicSelf(speech, l, standard), (std::vector<Span>{{0, 12}, {20, 32}}));
}

TEST(VoiceLearningSpans, ClusterSpansKeysAndExclusions) {
  const auto call = callEverywhere();
  std::vector<db::DatabaseManager::TranscriptSegment> lines{
      line(0, 12, "Speaker 3", "remote_2"),        line(20, 32, "Speaker 3", "remote_2", "roster"),
      line(40, 52, "Speaker 2", "remote_1"),       line(60, 72, "Speaker 11", "remote_10", "voice"),
      line(80, 92, "Ann Lee", "remote_9", "llm"),  line(100, 112, "Ann Lee", std::nullopt, "llm"),
      line(120, 132, "Speaker 2", "room_1", {}, 0)};
  auto result = S::clusterSpans(lines, call, standard);
  std::vector<std::string> keys;
  for (const auto& c : result) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"llm:ann lee", "remote_1", "remote_10", "remote_9"}));
  // A room cluster reads the microphone track and keeps only microphone-dominated lines.
  auto room = S::clusterSpans(lines, micEverywhere(), standard);
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0].key, "room_1");
  EXPECT_EQ(room[0].track, S::Track::mic);
}

TEST(VoiceLearningSpans, LearnedVoiceDropsOutliers) {
  std::vector<Span> five{{0, 3}, {10, 13}, {20, 23}, {30, 33}, {40, 43}};
  std::vector<std::vector<float>> embeddings{e0(), e0(), e0(), e0(), at(-0.9)};
  auto voice = S::learnedVoice(embeddings, five, standard);
  ASSERT_TRUE(voice);
  EXPECT_DOUBLE_EQ(voice->speechSeconds, 12);
  EXPECT_DOUBLE_EQ(voice->consistentShare, 0.8);
  EXPECT_EQ(voice->longestSpan, (Span{0, 3}));
  EXPECT_NEAR(voice->embedding[0], 1.0f, 1e-6f);
  // Four spans with one outlier keep 9 s: nothing.
  EXPECT_FALSE(S::learnedVoice({e0(), e0(), e0(), at(-0.9)}, {{0, 3}, {10, 13}, {20, 23}, {30, 33}}, standard));
  // An empty embedding is skipped; a count mismatch leaves no longest span.
  auto skipped = S::learnedVoice({e0(), {}, e0(), e0(), e0(), e0()}, {{0, 3}, {5, 8}, {10, 13}, {20, 23}, {30, 33}, {40, 45}},
                                 standard);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->longestSpan, (Span{40, 45}));
  auto mismatch = S::learnedVoice({e0(), e0(), e0(), e0()}, five, standard);
  ASSERT_TRUE(mismatch);
  EXPECT_FALSE(mismatch->longestSpan);
  EXPECT_FALSE(S::learnedVoice({}, {}, standard));
}

TEST(VoiceLearningSpans, Consistency) {
  EXPECT_TRUE(S::isConsistent(e0(), {}, standard));
  EXPECT_TRUE(S::isConsistent(e0(), {{0, 0, 0, 0}, {}}, standard));
  EXPECT_TRUE(S::isConsistent(at(0.45), {e0(), e0()}, standard));
  EXPECT_FALSE(S::isConsistent(at(0.44), {e0(), e0()}, standard));
  EXPECT_FALSE(S::isConsistent({1, 0}, {e0(), e0()}, standard));  // length mismatch: cosine 0
}

TEST(VoiceLearningSpans, UnlearnableNamesAndSelfKeys) {
  const std::vector<std::string> user{"Robin Vale", "Rob"};
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {{"Speaker 3", true},       {"unknown speaker 12", true}, {"UNKNOWN", true},
                        {"  Unknown \n", true},    {"Robin Vale", true},         {"rob", true},
                        {"You", true},             {"", true},                   {"-- --", true},
                        {"Guest", true},           {"Speaker 3a", false},        {"Speaker", false},
                        {"Dana Reyes", false},     {"Speaker 3 Jones", false}};
  for (const auto& c : cases) EXPECT_EQ(S::isUnlearnableName(c.name, user), c.expected) << c.name;
  EXPECT_EQ(S::selfKeys({}), (std::set<std::string>{"you"}));
  EXPECT_EQ(S::selfKeys({"Robin Vale", "", "Rób"}), (std::set<std::string>{"robin vale", "rob", "you"}));
}

}  // namespace
}  // namespace murmory::ai
