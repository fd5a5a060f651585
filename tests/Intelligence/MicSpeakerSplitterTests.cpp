#include "Intelligence/MicSpeakerSplitter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace murmory::ai;
using Splitter = MicSpeakerSplitter;
using Engine = SpeakerDiarizationEngine;
using Segment = TranscriptionEngine::Segment;
using Speaker = TranscriptionEngine::Speaker;

namespace {

const std::string model = "embedding-model@1";

std::vector<float> unit(float a, float b) {
  const float n = std::sqrt(a * a + b * b);
  return {a / n, b / n};
}

// A vector whose cosine with (1, 0) is `similarity`.
std::vector<float> withSimilarity(float similarity) { return {similarity, std::sqrt(1 - similarity * similarity)}; }

Engine::DiarizationSegment mic(double start, double end, int speaker) {
  return {start, end, "Speaker " + std::to_string(speaker), false, 1.0f};
}

// Cluster 0 (the user, vector (1,0)) speaks `selfSeconds`; cluster 1 speaks `otherSeconds` with the
// given similarity to the user; the microphone dominates cluster 1's time for `dominance` of it.
struct Room {
  double selfSeconds = 200;
  double otherSeconds = 40;
  float similarity = 0.54f;
  double dominance = 0.85;
};

struct Fixture {
  Engine::DiarizationResult microphone;
  Splitter::TrackLevels levels;
};

// Cluster 1 speaks in 0.1 s pieces; the microphone dominates the first `dominance` of them and
// the call the rest.
Fixture roomOf(const Room& room) {
  Fixture f;
  f.microphone.segments.push_back(mic(0, room.selfSeconds, 0));
  const auto pieces = static_cast<std::size_t>(std::llround(room.otherSeconds * 10));
  const auto dominated = static_cast<std::size_t>(std::llround(room.dominance * static_cast<double>(pieces)));
  const double otherStart = room.selfSeconds;
  for (std::size_t i = 0; i < pieces; ++i)
    f.microphone.segments.push_back(mic(otherStart + static_cast<double>(i) * 0.1, otherStart + static_cast<double>(i + 1) * 0.1, 1));
  f.microphone.remoteVoices = {{0, unit(1, 0), room.selfSeconds}, {1, withSimilarity(room.similarity), room.otherSeconds}};
  const auto firstFrame = static_cast<std::size_t>(std::llround(otherStart * 100));
  const std::size_t frames = firstFrame + pieces * 10;
  f.levels.frameDuration = 0.01;
  f.levels.microphoneDB.assign(frames, -20.0f);
  f.levels.systemDB.assign(frames, -60.0f);
  for (std::size_t i = firstFrame + dominated * 10; i < frames; ++i) f.levels.systemDB[i] = 0.0f;
  return f;
}

Segment line(double start, double end, Speaker speaker) {
  Segment s;
  s.start = start;
  s.end = end;
  s.text = "words";
  s.speaker = speaker;
  s.confidence = 0.9f;
  return s;
}

}  // namespace

TEST(MicSpeakerSplitterTest, RoomVoiceThresholds) {
  struct Case {
    const char* name;
    Room room;
    bool isRoom;
  };
  const Case cases[] = {
      {"at every threshold", {200, 40, 0.54f, 0.85}, true},
      {"39.9 s of speech", {200, 39.9, 0.54f, 0.85}, false},
      {"similarity 0.55", {200, 40, 0.55f, 0.85}, false},
      {"dominance 0.84", {200, 40, 0.54f, 0.84}, false},
      {"under 5 % of the speech", {800, 40, 0.54f, 0.85}, false},
  };
  const auto& configuration = VoiceProfileConfiguration::standard;
  for (const auto& c : cases) {
    const auto f = roomOf(c.room);
    const auto decision = Splitter::decide(f.microphone, f.levels, std::nullopt, model, configuration);
    EXPECT_EQ(decision.splits(), c.isRoom) << c.name;
    EXPECT_EQ(decision.reason, c.isRoom ? Splitter::Reason::split : Splitter::Reason::merged) << c.name;
    ASSERT_EQ(decision.selfCluster, 0) << c.name;
    ASSERT_EQ(decision.clusters.size(), 2u) << c.name;
    EXPECT_TRUE(decision.clusters[0].isSelf);
    EXPECT_FALSE(decision.clusters[0].micDominance);
    EXPECT_EQ(decision.clusters[1].isRoom, c.isRoom) << c.name;
  }
  const auto f = roomOf({});
  const auto noLevels = Splitter::decide(f.microphone, std::nullopt, std::nullopt, model, configuration);
  EXPECT_EQ(noLevels.reason, Splitter::Reason::noLevels);
  EXPECT_FALSE(noLevels.splits());
}

TEST(MicSpeakerSplitterTest, DegenerateInputsGetTheirDefinedOutcome) {
  const auto& configuration = VoiceProfileConfiguration::standard;
  Engine::DiarizationResult one;
  one.segments = {mic(0, 10, 3)};
  one.remoteVoices = {{3, unit(1, 0), 10}, {4, {}, 5}, {5, unit(0, 1), 0}};  // 4: no vector, 5: no speech
  auto decision = Splitter::decide(one, std::nullopt, std::nullopt, model, configuration);
  EXPECT_EQ(decision.reason, Splitter::Reason::oneVoice);
  EXPECT_EQ(decision.selfCluster, 3);
  EXPECT_TRUE(decision.clusters.empty());
  decision = Splitter::decide({}, std::nullopt, std::nullopt, model, configuration);
  EXPECT_EQ(decision.reason, Splitter::Reason::oneVoice);
  EXPECT_FALSE(decision.selfCluster);

  // Equal speech, no levels, no profile: the smaller number is the user.
  Engine::DiarizationResult two;
  two.segments = {mic(0, 10, 2), mic(10, 20, 1)};
  two.remoteVoices = {{1, {1, 0, 0}, 10}, {2, {0, 1, 0}, 10}};
  EXPECT_EQ(Splitter::decide(two, std::nullopt, std::nullopt, model, configuration).selfCluster, 1);

  // A profile of another model counts as none; one whose best match scores 0.49 leaves the user unmatched.
  VoiceProfileMatcher::Profile profile;
  profile.samples = {{{0, 1, 0}, "other-model", VoiceSampleTrack::mic}};
  EXPECT_EQ(Splitter::decide(two, std::nullopt, profile, model, configuration).selfCluster, 1);
  profile.samples = {{{0.49f, 0.49f, 0.7211f}, model, VoiceSampleTrack::mic}};
  decision = Splitter::decide(two, std::nullopt, profile, model, configuration);
  EXPECT_EQ(decision.reason, Splitter::Reason::selfUnmatched);
  EXPECT_FALSE(decision.selfCluster);
  ASSERT_EQ(decision.clusters.size(), 2u);
  EXPECT_FALSE(decision.clusters[0].isSelf || decision.clusters[1].isSelf);
  const std::vector<Segment> lines{line(0, 5, Speaker::user())};
  EXPECT_EQ(Splitter::apply(decision, lines, two, 0).segments, lines);
  profile.samples = {{{0.3f, 0.6f, 0.7416f}, model, VoiceSampleTrack::mic}};
  EXPECT_EQ(Splitter::decide(two, std::nullopt, profile, model, configuration).selfCluster, 2);
}

TEST(MicSpeakerSplitterTest, AppliesRoomNumbersToLinesMostlyOverlappingARoomVoice) {
  const auto f = roomOf({});
  const auto decision = Splitter::decide(f.microphone, f.levels, std::nullopt, model, VoiceProfileConfiguration::standard);
  ASSERT_EQ(decision.roomClusters, std::vector<std::int64_t>{1});
  auto remote = line(0, 3, Speaker::remote(4));
  remote.voiceCluster = 6;
  const std::vector<Segment> lines{
      remote,
      line(10, 20, Speaker::user()),            // all the user's
      line(195, 205, Speaker::user()),          // exactly half each: stays
      line(194.9, 205, Speaker::user()),        // more of the user's: stays
      line(195.1, 205, Speaker::user()),        // just over half the room's: moves
      line(210, 220, Speaker::custom("Ann")),   // not the user's line
  };
  const auto first = Splitter::firstRoomIndex(lines, {{2, unit(1, 0), 1}});
  EXPECT_EQ(first, 7);
  auto whole = f.microphone;  // the same voices, each speaking in one piece
  whole.segments = {mic(0, 200, 0), mic(200, 240, 1)};
  const auto applied = Splitter::apply(decision, lines, whole, first);
  EXPECT_EQ(applied.segments[0], lines[0]);
  EXPECT_EQ(applied.segments[1], lines[1]);
  EXPECT_EQ(applied.segments[2], lines[2]);
  EXPECT_EQ(applied.segments[3], lines[3]);
  EXPECT_EQ(applied.segments[4].speaker, Speaker::remote(7));
  EXPECT_EQ(applied.segments[4].roomCluster, 7);
  EXPECT_EQ(applied.segments[4].diarizationCluster, 7);
  EXPECT_EQ(applied.segments[4].text, "words");
  EXPECT_EQ(applied.segments[5], lines[5]);
  ASSERT_EQ(applied.roomVoices.size(), 1u);
  EXPECT_EQ(applied.roomVoices[0].speakerIndex, 7);
  EXPECT_EQ(applied.roomVoices[0].speechSeconds, 40);
  EXPECT_EQ(Splitter::firstRoomIndex({}, {}), 0);
}

TEST(MicSpeakerSplitterTest, SplitsByTheRecognizersMicrophoneNumbers) {
  const auto& configuration = VoiceProfileConfiguration::standard;
  std::vector<Segment> lines;
  std::vector<std::optional<std::int64_t>> numbers;
  for (int i = 0; i < 20; ++i) {  // speaker 0: 200 s
    lines.push_back(line(i * 10.0, i * 10.0 + 10, Speaker::user()));
    numbers.push_back(0);
  }
  for (int i = 0; i < 5; ++i) {  // speaker 1: 50 s in the room
    lines.push_back(line(300 + i * 10.0, 310 + i * 10.0, Speaker::user()));
    numbers.push_back(1);
  }
  lines.push_back(line(400, 410, Speaker::remote(2)));
  numbers.push_back(std::nullopt);

  auto out = Splitter::splitByMicrophoneSpeakerNumbers(lines, numbers, configuration);
  EXPECT_EQ(out[0], lines[0]);
  EXPECT_EQ(out[20].speaker, Speaker::remote(3));
  EXPECT_EQ(out[24].roomCluster, 3);

  // The same voice overlapping call speech for more than 15 % of its time stays with the user.
  auto overlapped = lines;
  overlapped.push_back(line(300, 308, Speaker::remote(2)));
  auto overlappedNumbers = numbers;
  overlappedNumbers.push_back(std::nullopt);
  EXPECT_EQ(Splitter::splitByMicrophoneSpeakerNumbers(overlapped, overlappedNumbers, configuration), overlapped);

  EXPECT_EQ(Splitter::splitByMicrophoneSpeakerNumbers(lines, {0, 1}, configuration), lines);
  std::vector<std::optional<std::int64_t>> single(lines.size(), 0);
  EXPECT_EQ(Splitter::splitByMicrophoneSpeakerNumbers(lines, single, configuration), lines);
}

TEST(MicSpeakerSplitterTest, MicrophoneSpeechAndReasons) {
  Engine::DiarizationResult result;
  result.segments = {{0, 1, "USER", true, 1}, mic(2, 2, 1), mic(3, 4, 2)};
  const auto spans = Splitter::microphoneSpeech(result);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (VoiceLearningSpans::MicSpeech{-1, 0, 1}));
  EXPECT_EQ(spans[1], (VoiceLearningSpans::MicSpeech{2, 3, 4}));
  EXPECT_EQ(Splitter::reasonFromRawValue("selfUnmatched"), Splitter::Reason::selfUnmatched);
  EXPECT_FALSE(Splitter::reasonFromRawValue("Split"));
}
