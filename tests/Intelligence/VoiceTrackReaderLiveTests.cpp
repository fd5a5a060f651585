// The application's voice-track reader end to end: speaker models laid out as the speech-model store
// keeps them (the runtimes tests' tiny random-weight segmentation and embedding models, the real
// Silero weights), movies written as the capture writes them, the audio-track component's
// extraction, and the real embedding. The same flite speech in two recordings is learned as a
// profile from the first and names the second's voice. Random weights test the loading and running
// code, not answer quality: identical audio gives identical vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Intelligence/AudioTrackTestSupport.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/VoiceProfiles/FluidVoiceTrackReader.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;

void install(const fs::path& toolkit, const SpeechToolkitRepository& repo, const fs::path& source) {
  const auto folder = toolkit / repo.folderName;
  fs::create_directories(folder);
  fs::copy_file(source, folder / repo.requiredFiles.front(), fs::copy_options::overwrite_existing);
  platform::writeModelManifest(folder, {repo.hubRepository, repo.revision, std::string(40, 'a'),
                                        {{repo.requiredFiles.front(), fs::file_size(source), std::nullopt, std::nullopt}}});
  std::ofstream(folder / ".revision") << repo.revision << "\n";
}

// One recording: the sentence on the call track, silence on the microphone, as the capture muxes them.
fs::path recording(const fs::path& folder, const std::string& name, const std::string& text) {
  const auto raw = folder / (name + "-flite.wav"), system = folder / (name + "-system.wav"),
             mic = folder / (name + "-mic.wav"), movie = folder / (name + ".mov");
  const std::string make = "flite -voice kal16 -t \"" + text + "\" -o '" + raw.string() +
                           "' && ffmpeg -nostdin -loglevel error -y -i '" + raw.string() +
                           "' -af 'apad=pad_dur=0.5' -ar 48000 -ac 2 '" + system.string() +
                           "' && ffmpeg -nostdin -loglevel error -y -i '" + system.string() +
                           "' -af 'volume=0' -ac 1 '" + mic.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  testing::writeCaptureMovie(movie, mic, system);
  return movie;
}

TEST(SpeakerToolkitLiveTest, VoiceTrackReaderLearnsInOneRecordingAndNamesInTheNext) {
  murmory::testing::TempFolder dir;
  murmory::testing::ScopedEnv tmp("TMPDIR", (dir.path()).string());
  auto repos = SpeechToolkitRepository::speakerSeparation();
  auto inventory = std::make_shared<LocalSpeechModelInventory>(dir.path() / "hf", dir.path() / "toolkit",
                                                               SpeechModelDownloadJournal{dir.path() / "journal"}, repos);
  auto reader = FluidVoiceTrackReader::make(inventory, std::make_shared<AudioTrackExtractor>());
  const std::string sentence = "The quarterly numbers look better than we expected this time.";
  const auto first = recording(dir.path(), "first", sentence);
  const auto second = recording(dir.path(), "second", sentence);

  // Nothing opens before the models are there.
  EXPECT_FALSE(inventory->isOnDisk(SpeechModel::speakerSeparation()));
  EXPECT_THROW(reader->open(first), FluidVoiceTrackReaderError);

  const fs::path tiny(MURMORY_TINY_MODELS_DIR);
  for (const auto& repo : repos) {
    switch (repo.role) {
      case SpeechToolkitRepository::Role::segmentation: install(dir.path() / "toolkit", repo, tiny / "tiny-segmentation.onnx"); break;
      case SpeechToolkitRepository::Role::embedding: install(dir.path() / "toolkit", repo, tiny / "tiny-embedding.onnx"); break;
      case SpeechToolkitRepository::Role::voiceActivity: install(dir.path() / "toolkit", repo, MURMORY_SILERO_VAD_MODEL); break;
    }
  }
  ASSERT_TRUE(inventory->isOnDisk(SpeechModel::speakerSeparation()));

  auto voiceOf = [&](const fs::path& movie) {
    auto track = reader->open(movie);
    EXPECT_GT(track->duration(), 2.0);
    EXPECT_TRUE(track->levels().has_value());
    const auto vectors = track->embed({{0.2, track->duration() - 0.6}}, VoiceLearningSpans::Track::call);
    track->close();
    return vectors.empty() ? std::vector<float>{} : vectors.front();
  };
  const auto learned = voiceOf(first);
  const auto heard = voiceOf(second);
  ASSERT_FALSE(learned.empty());
  ASSERT_EQ(learned.size(), heard.size());
  double norm = 0;
  for (float v : learned) norm += static_cast<double>(v) * v;
  ASSERT_GT(norm, 0.0);
  const auto unit = *VoiceEmbedding::normalized(learned);
  const auto heardUnit = *VoiceEmbedding::normalized(heard);
  EXPECT_GT(VoiceEmbedding::cosine(unit, heardUnit), 0.99f);

  // The first recording's voice as Dana's profile names the second recording's speaker.
  const std::string modelId(VoiceEmbedding::modelId);
  std::vector<VoiceProfileMatcher::Profile> profiles = {
      {1, "Dana Reyes", "dana reyes", {{unit, modelId, db::DatabaseManager::VoiceSampleTrack::call}}, false}};
  const std::vector<TranscriptionEngine::Segment> lines = {
      TranscriptionEngine::Segment(0.2, 3.0, "numbers", TranscriptionEngine::Speaker::remote(0), 0.9f, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
  const auto outcome = VoiceProfileNaming::name(lines, {{0, heardUnit, 30.0}}, {}, profiles, {}, {}, modelId,
                                                VoiceProfileConfiguration::standard);
  ASSERT_EQ(outcome.segments.size(), 1u);
  EXPECT_EQ(outcome.segments[0].speaker, TranscriptionEngine::Speaker::custom("Dana Reyes"));
  EXPECT_EQ(outcome.segments[0].nameSource, TranscriptionEngine::NameSource::voice);

  // Every folder the reader extracted is gone.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind("Murmory_", 0), 0u) << entry.path();
}

}  // namespace
}  // namespace murmory::ai
