#include "Intelligence/SpeakerDiarizationEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using murmory::ai::DiarizationError;
using murmory::ai::DiarizationErrorCode;
using Engine = murmory::ai::SpeakerDiarizationEngine;

TEST(SpeakerDiarizationValuesTest, LabelsToSpeakerNumbers) {
  struct Case {
    const char* label;
    std::int64_t number;
  };
  const Case cases[] = {{"Speaker 12", 12}, {"speaker_007", 7}, {"S 10", 10}, {"3", 3}};
  for (const auto& c : cases) EXPECT_EQ(Engine::DiarizationSegment::speakerIndex(c.label), c.number) << c.label;
  // Full-width digits are no ASCII digits, and too many digits overflow: both hash.
  for (const char* label : {"Speaker \uFF19", "Alice", "Speaker 99999999999999999999999", ""}) {
    const auto number = Engine::DiarizationSegment::speakerIndex(label);
    EXPECT_GE(number, -99) << label;
    EXPECT_LE(number, 99) << label;
    EXPECT_EQ(Engine::DiarizationSegment::speakerIndex(label), number) << label;
  }
  Engine::DiarizationSegment user{0, 1, "Speaker 4", true, 1};
  EXPECT_EQ(user.speakerIndex(), -1);
}

TEST(SpeakerDiarizationValuesTest, RemoteVoicesAreUnitLengthAndOrderedBySpeaker) {
  const float inf = std::numeric_limits<float>::infinity();
  Engine::SpeakerDatabase table{{"Speaker 3", {3, 4}},     {"Speaker 1", {0, 2}},  {"Speaker 2", {0, 0}},
                                {"Speaker 5", {}},         {"Speaker 6", {1, inf}}, {"Speaker 7", {1, 1}},
                                {"spk 1", {5, 0}}};
  std::vector<Engine::DiarizationSegment> segments{{0, 2, "Speaker 1", false, 1},   {3, 2, "Speaker 1", false, 1},
                                                   {5, 6.5, "Speaker 3", false, 1}, {7, 9, "USER", true, 1},
                                                   {9, 10, "Speaker 1", false, 1}};
  const auto voices = Engine::remoteVoices(table, segments);
  ASSERT_EQ(voices.size(), 4u);
  EXPECT_EQ(voices[0], (Engine::RemoteVoice{1, {0, 1}, 3}));
  EXPECT_EQ(voices[1], (Engine::RemoteVoice{1, {1, 0}, 3}));  // same number: shares the total, keeps its voice
  EXPECT_EQ(voices[2].speakerIndex, 3);
  EXPECT_FLOAT_EQ(voices[2].centroid[0], 0.6f);
  EXPECT_FLOAT_EQ(voices[2].centroid[1], 0.8f);
  EXPECT_EQ(voices[2].speechSeconds, 1.5);
  EXPECT_EQ(voices[3].speakerIndex, 7);
  EXPECT_EQ(voices[3].speechSeconds, 0);
  EXPECT_TRUE(Engine::remoteVoices(std::nullopt, segments).empty());
  EXPECT_TRUE(Engine::remoteVoices(Engine::SpeakerDatabase{}, segments).empty());
}

TEST(SpeakerDiarizationValuesTest, PresetsAndErrors) {
  EXPECT_EQ(Engine::DiarizationOptions::defaultPreset.maxSpeakers, 8);
  EXPECT_EQ(Engine::DiarizationOptions::meetings.maxSpeakers, 6);
  EXPECT_EQ(Engine::DiarizationOptions::oneOnOne.expectedSpeakerCount, 2);
  EXPECT_EQ(Engine::DiarizationOptions::oneOnOne.vadThreshold, 0.65f);
  EXPECT_EQ(Engine::DiarizationOptions::largeMeeting.maxSpeakers, 12);
  const DiarizationError error(DiarizationErrorCode::modelLoadFailed, "The speaker models aren't downloaded yet.");
  EXPECT_STREQ(error.what(), "Failed to load diarization models: The speaker models aren't downloaded yet.");
  EXPECT_EQ(error.code(), DiarizationErrorCode::modelLoadFailed);
}
