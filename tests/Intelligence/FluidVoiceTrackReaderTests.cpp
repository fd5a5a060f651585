#include "Intelligence/VoiceProfiles/FluidVoiceTrackReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Intelligence/ScriptedSpeechToolkit.h"
#include "Intelligence/SpeakerTestWav.h"
#include "support/TempFolder.h"

using namespace murmory;
using ai::FluidVoiceTrackReader;
using Span = ai::VoiceLearningSpans::Span;
using Track = ai::VoiceLearningSpans::Track;

namespace {

// Extraction into a fresh folder: a 3 s system track of 0.5 and a 2 s microphone track of -0.25.
struct ReaderFixture {
  murmory::testing::TempFolder root;
  std::shared_ptr<murmory::testing::ScriptedSpeechToolkit> toolkit = std::make_shared<murmory::testing::ScriptedSpeechToolkit>();
  bool onDisk = true;
  bool levelsFail = false;
  bool brokenMicrophone = false;
  int extractions = 0;
  int loads = 0;
  std::vector<std::filesystem::path> folders;

  std::shared_ptr<FluidVoiceTrackReader> reader() {
    FluidVoiceTrackReader::TrackExtraction extraction;
    extraction.extract = [this](const std::filesystem::path&) {
      ++extractions;
      const auto folder = root / ("tracks" + std::to_string(extractions));
      std::filesystem::create_directories(folder);
      murmory::testing::writeFile(folder / "system.wav", murmory::testing::wavBytes(std::vector<std::int16_t>(48000, 16384)));
      murmory::testing::writeFile(folder / "mic.wav", murmory::testing::wavBytes(std::vector<std::int16_t>(32000, -8192)));
      if (brokenMicrophone) std::filesystem::remove(folder / "mic.wav");
      murmory::testing::writeFile(folder / "mixed.wav", murmory::testing::wavBytes({}));
      folders.push_back(folder);
      return FluidVoiceTrackReader::TrackExtraction::Tracks{folder / "mic.wav", folder / "system.wav", folder};
    };
    extraction.levels = [this](const FluidVoiceTrackReader::TrackExtraction::Tracks&) {
      if (levelsFail) throw std::runtime_error("unreadable");
      return ai::RosterSpeakerAssignment::TrackLevels{{-20}, {-30}, 0.01};
    };
    extraction.remove = [](const std::filesystem::path& folder) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    };
    auto loader = [this](const std::optional<std::filesystem::path>&) {
      ++loads;
      return std::static_pointer_cast<platform::SpeechToolkit>(toolkit);
    };
    return std::make_shared<FluidVoiceTrackReader>([this] { return onDisk; }, std::nullopt, extraction, loader);
  }
};

}  // namespace

TEST(FluidVoiceTrackReaderTest, OpensTracksAndRemovesTheirFolderOnCloseOrDrop) {
  ReaderFixture f;
  auto reader = f.reader();
  auto track = reader->open("recording.mov");
  EXPECT_EQ(track->duration(), 3.0);
  ASSERT_TRUE(track->levels());
  EXPECT_TRUE(std::filesystem::exists(f.folders[0] / "mixed.wav"));
  track->close();
  EXPECT_FALSE(std::filesystem::exists(f.folders[0]));
  track->close();  // once only

  auto dropped = reader->open("recording.mov");
  dropped.reset();
  EXPECT_FALSE(std::filesystem::exists(f.folders[1]));

  f.levelsFail = true;
  EXPECT_FALSE(reader->open("recording.mov")->levels());
}

TEST(FluidVoiceTrackReaderTest, RefusesWithoutModelsAndCleansUpUnreadableTracks) {
  ReaderFixture f;
  f.onDisk = false;
  auto reader = f.reader();
  try {
    reader->open("recording.mov");
    FAIL();
  } catch (const ai::FluidVoiceTrackReaderError& error) {
    EXPECT_EQ(error.code(), ai::FluidVoiceTrackReaderErrorCode::modelsNotDownloaded);
  }
  EXPECT_EQ(f.extractions, 0);
  f.onDisk = true;
  f.brokenMicrophone = true;
  EXPECT_THROW(reader->open("recording.mov"), ai::PCM16WAVSampleSource::ReadError);
  ASSERT_EQ(f.folders.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.folders[0]));
}

TEST(FluidVoiceTrackReaderTest, EmbedsSpansOfEitherTrackWithinTheTrack) {
  ReaderFixture f;
  auto reader = f.reader();
  auto track = reader->open("recording.mov");
  EXPECT_TRUE(track->embed({}).empty());
  EXPECT_EQ(f.loads, 0);  // nothing made for no spans

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Span> spans{{0, 1}, {2.5, 10}, {nan, 1}, {5, 6}, {0, 0.05}, {-1e300, 1e300}};
  const auto call = track->embed(spans, Track::call);
  ASSERT_EQ(call.size(), spans.size());
  EXPECT_EQ(call[0], (std::vector<float>{1.5f, 1.0f}));   // the system track's samples, 1 s
  EXPECT_EQ(call[1], (std::vector<float>{1.5f, 0.5f}));   // clamped to the track's end
  EXPECT_TRUE(call[2].empty());                            // not finite
  EXPECT_TRUE(call[3].empty());                            // past the end
  EXPECT_TRUE(call[4].empty());                            // too short for the extractor
  EXPECT_EQ(call[5], (std::vector<float>{1.5f, 3.0f}));   // the whole track
  const auto mic = track->embed({{0, 1}}, Track::mic);
  EXPECT_EQ(mic[0], (std::vector<float>{0.75f, 1.0f}));
  EXPECT_EQ(f.loads, 1);
  track->close();
}

TEST(FluidVoiceTrackReaderTest, MicrophoneSpeechComesFromTheDiarizedMicrophone) {
  ReaderFixture f;
  f.toolkit->diarization = {{0.5f, 1.5f, 1}, {0.0f, 0.5f, 0}, {1.5f, 1.5f, 0}};
  auto reader = f.reader();
  auto track = reader->open("recording.mov");
  const auto speech = track->microphoneSpeech();
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_EQ(speech[0], (ai::VoiceLearningSpans::MicSpeech{0, 0.0, 0.5}));
  EXPECT_EQ(speech[1], (ai::VoiceLearningSpans::MicSpeech{1, 0.5, 1.5}));
  track->microphoneSpeech();
  EXPECT_EQ(f.loads, 1);  // one engine, loaded once
}
