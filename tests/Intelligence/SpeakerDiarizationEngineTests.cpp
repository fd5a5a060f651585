#include "Intelligence/SpeakerDiarizationEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "Intelligence/ScriptedSpeechToolkit.h"
#include "Intelligence/SpeakerTestWav.h"
#include "support/TempFolder.h"

using namespace murmory;
using ai::DiarizationError;
using ai::DiarizationErrorCode;
using Engine = ai::SpeakerDiarizationEngine;

namespace {

struct EngineFixture {
  murmory::testing::TempFolder folder;
  std::shared_ptr<murmory::testing::ScriptedSpeechToolkit> toolkit = std::make_shared<murmory::testing::ScriptedSpeechToolkit>();
  bool onDisk = true;
  int loads = 0;
  std::filesystem::path mic = folder / "mic.wav";
  std::filesystem::path system = folder / "system.wav";

  EngineFixture() {
    murmory::testing::writeFile(mic, murmory::testing::wavBytes(std::vector<std::int16_t>(16000 * 10, 0)));
    murmory::testing::writeFile(system, murmory::testing::wavBytes(std::vector<std::int16_t>(16000 * 10, 1000)));
  }
  std::unique_ptr<Engine> engine(std::optional<Engine::DiarizationOptions> options = std::nullopt) {
    auto present = [this] { return onDisk; };
    auto loader = [this](const std::optional<std::filesystem::path>&) {
      ++loads;
      return std::static_pointer_cast<platform::SpeechToolkit>(toolkit);
    };
    if (options) return std::make_unique<Engine>(*options, present, loader);
    return std::make_unique<Engine>(present, std::nullopt, loader);
  }
};

}  // namespace

TEST(SpeakerDiarizationEngineTest, MissingModelsFailEveryCallWithoutLoading) {
  EngineFixture f;
  f.onDisk = false;
  auto engine = f.engine();
  try {
    engine->processDualTrack(f.mic, f.system);
    FAIL();
  } catch (const DiarizationError& error) {
    EXPECT_EQ(error.code(), DiarizationErrorCode::modelLoadFailed);
    EXPECT_STREQ(error.what(), "Failed to load diarization models: The speaker models aren't downloaded yet.");
  }
  EXPECT_THROW(engine->diarizeTrack(f.system), DiarizationError);
  EXPECT_THROW(engine->processSingleTrack(f.system), DiarizationError);
  EXPECT_EQ(f.loads, 0);
  EXPECT_FALSE(engine->isModelLoaded());
}

TEST(SpeakerDiarizationEngineTest, OptionsMapToTheToolkitAndChangeOnlyByReloading) {
  EngineFixture f;
  f.toolkit->diarization = {{0, 3, 0}, {3, 6, 1}, {6, 8, 2}};
  auto engine = f.engine();
  engine->loadModels(Engine::DiarizationOptions::oneOnOne);
  engine->diarizeTrack(f.system);
  ASSERT_EQ(f.toolkit->diarizations.size(), 1u);
  EXPECT_EQ(f.toolkit->diarizations[0].speakerCount, 2);

  // Loaded already: the options of a second load are not applied, and nothing loads again.
  engine->loadModels(Engine::DiarizationOptions::largeMeeting);
  EXPECT_EQ(engine->currentOptions(), Engine::DiarizationOptions::oneOnOne);
  EXPECT_EQ(f.loads, 1);

  // A range: cluster by threshold, then again for exactly the most speakers when more are found.
  auto meetings = Engine::DiarizationOptions::meetings;
  meetings.maxSpeakers = 2;
  engine->reloadModels(meetings);
  EXPECT_EQ(f.loads, 2);
  f.toolkit->diarizations.clear();
  engine->diarizeTrack(f.system);
  ASSERT_EQ(f.toolkit->diarizations.size(), 2u);
  EXPECT_FALSE(f.toolkit->diarizations[0].speakerCount);
  EXPECT_DOUBLE_EQ(f.toolkit->diarizations[0].threshold, 0.7);
  EXPECT_DOUBLE_EQ(f.toolkit->diarizations[0].minDurationOn, 0.5);
  EXPECT_DOUBLE_EQ(f.toolkit->diarizations[0].minDurationOff, 0.3);
  EXPECT_EQ(f.toolkit->diarizations[1].speakerCount, 2);
  f.toolkit->diarizations.clear();
  engine->reloadModels(Engine::DiarizationOptions::meetings);
  engine->diarizeTrack(f.system);
  EXPECT_EQ(f.toolkit->diarizations.size(), 1u);  // 3 speakers within 6: no second run
}

TEST(SpeakerDiarizationEngineTest, TracksGiveSortedSegmentsNumberedLabelsAndUnitVoices) {
  EngineFixture f;
  f.toolkit->diarization = {{4, 6, 1}, {0, 2.5f, 0}, {7, 7.05f, 1}, {2.5f, 4, 0}};
  auto engine = f.engine();
  const auto sorted = engine->diarizeTrack(f.system);
  ASSERT_EQ(sorted.segments.size(), 4u);
  for (std::size_t i = 1; i < sorted.segments.size(); ++i)
    EXPECT_LE(sorted.segments[i - 1].start, sorted.segments[i].start);
  EXPECT_EQ(sorted.segments[0].speakerLabel, "Speaker 0");
  EXPECT_EQ(sorted.remoteSpeakerCount, 2);
  ASSERT_EQ(sorted.remoteVoices.size(), 2u);
  for (const auto& voice : sorted.remoteVoices) {
    float norm = 0;
    for (float v : voice.centroid) norm += v * v;
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
  }
  EXPECT_EQ(sorted.remoteVoices[0].speakerIndex, 0);
  EXPECT_DOUBLE_EQ(sorted.remoteVoices[0].speechSeconds, 4.0);
  EXPECT_NEAR(sorted.remoteVoices[1].speechSeconds, 2.05, 1e-5);

  const auto inOrder = engine->processSingleTrack(f.system);
  ASSERT_EQ(inOrder.segments.size(), 4u);
  EXPECT_EQ(inOrder.segments[0].start, 4.0);
  EXPECT_EQ(inOrder.segments[1].start, 0.0);
}

TEST(SpeakerDiarizationEngineTest, DualTrackPadsUserSpeechAndLeavesAFailedTrackOut) {
  EngineFixture f;
  f.toolkit->diarization = {{1.0f, 3, 0}};
  f.toolkit->speech = {{0.05, 0.9}, {1.0, 2.0}, {9.0, 9.95}};
  auto engine = f.engine();
  auto result = engine->processDualTrack(f.mic, f.system);
  ASSERT_EQ(f.toolkit->detections.size(), 1u);
  EXPECT_FLOAT_EQ(static_cast<float>(f.toolkit->detections[0].threshold), 0.7f);
  EXPECT_DOUBLE_EQ(f.toolkit->detections[0].minSpeechSeconds, 0.2);
  EXPECT_DOUBLE_EQ(f.toolkit->detections[0].minSilenceSeconds, 0.5);
  EXPECT_DOUBLE_EQ(f.toolkit->detections[0].maxSpeechSeconds, 30.0);
  ASSERT_EQ(result.segments.size(), 3u);
  // Padded by 0.15 s, clamped to the track, overlapping regions merged, all sorted by start.
  EXPECT_TRUE(result.segments[0].isUser);
  EXPECT_EQ(result.segments[0].start, 0.0);
  EXPECT_NEAR(result.segments[0].end, 2.15, 1e-9);
  EXPECT_EQ(result.segments[0].speakerLabel, "USER");
  EXPECT_EQ(result.segments[0].speakerIndex(), -1);
  EXPECT_FALSE(result.segments[1].isUser);
  EXPECT_EQ(result.segments[1].start, 1.0);
  EXPECT_NEAR(result.segments[2].start, 8.85, 1e-9);
  EXPECT_EQ(result.segments[2].end, 10.0);
  EXPECT_EQ(result.remoteSpeakerCount, 1);

  // The microphone file unreadable: the system side stays.
  std::filesystem::remove(f.mic);
  result = engine->processDualTrack(f.mic, f.system);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_FALSE(result.segments[0].isUser);
  EXPECT_EQ(result.remoteVoices.size(), 1u);

  // The diarizer fails: only the user's speech.
  murmory::testing::writeFile(f.mic, murmory::testing::wavBytes(std::vector<std::int16_t>(16000 * 10, 0)));
  f.toolkit->diarizeFails = true;
  result = engine->processDualTrack(f.mic, f.system);
  EXPECT_EQ(result.remoteSpeakerCount, 0);
  EXPECT_TRUE(result.remoteVoices.empty());
  for (const auto& segment : result.segments) EXPECT_TRUE(segment.isUser);
  EXPECT_THROW(engine->diarizeTrack(f.system), platform::SpeechToolkitError);
  EXPECT_EQ(f.loads, 1);
}
