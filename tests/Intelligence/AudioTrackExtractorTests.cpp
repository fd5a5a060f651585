// Extraction from movies written the way the capture writes them, the folders it makes and removes,
// and the transcription-ready file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "Intelligence/AudioTrackTestSupport.h"
#include "Platform/Concurrency.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using testing::onset;
using testing::readSamples;
using testing::writeBeepSource;
using testing::writeCaptureMovie;

std::vector<fs::path> murmoryFolders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("Murmory_", 0) == 0) found.push_back(e.path());
  return found;
}

// One movie per suite: a beep at 1.000 s on both tracks, the microphone starting 0.5 s late.
class ExtractionFromMovie : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sources_ = new murmory::testing::TempFolder();
    writeBeepSource(sources_->path() / "mic.wav", 0.5, 2.5, 1);   // beep 0.5 s into a track placed at 0.5 s
    writeBeepSource(sources_->path() / "system.wav", 1.0, 3.0, 2);
    writeCaptureMovie(movie(), sources_->path() / "mic.wav", sources_->path() / "system.wav", 0.5);
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  static fs::path movie() { return sources_->path() / "Meeting.mov"; }

  murmory::testing::TempFolder temp_;
  static murmory::testing::TempFolder* sources_;
};
murmory::testing::TempFolder* ExtractionFromMovie::sources_ = nullptr;

TEST_F(ExtractionFromMovie, TracksAreAlignedFromTimeZero) {
  const auto asset = platform::AudioAsset::open(movie());
  ASSERT_EQ(asset.audioTracks().size(), 2u);
  EXPECT_EQ(asset.audioTracks()[0].trackID, 1);
  EXPECT_EQ(asset.audioTracks()[0].channelCount, 1);
  EXPECT_EQ(asset.audioTracks()[1].channelCount, 2);
  EXPECT_NEAR(asset.duration().seconds(), 3.0, 0.05);  // from the packets; the header says 0

  const auto before = fs::last_write_time(movie());
  AudioTrackExtractor extractor({}, temp_.path());
  const auto tracks = extractor.extractTracks(movie());
  const auto mic = readSamples(tracks.microphoneURL);
  const auto system = readSamples(tracks.systemAudioURL);
  const auto expectedLength = static_cast<std::size_t>(std::llround(asset.duration().seconds() * 16000));
  EXPECT_EQ(mic.size(), expectedLength);
  EXPECT_EQ(system.size(), expectedLength);
  const auto micBeep = onset(mic, 2000);
  const auto systemBeep = onset(system, 2000);
  EXPECT_NEAR(static_cast<double>(systemBeep), 16000, 16);
  EXPECT_NEAR(static_cast<double>(micBeep), 16000, 16);
  EXPECT_EQ(testing::bestLag(mic, system, systemBeep), 0);  // the same sound on the same sample
  for (std::int64_t i = 0; i < 7000; ++i) ASSERT_EQ(mic[static_cast<std::size_t>(i)], 0) << i;  // before the late start
  EXPECT_EQ(readSamples(*tracks.mixedURL).size(), expectedLength);
  EXPECT_DOUBLE_EQ(tracks.duration, asset.duration().seconds());

  // Meeting audio is the user's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(tracks.tempDirectory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(tracks.tempDirectory.filename().string(), ::testing::MatchesRegex("Murmory_Diarization_[0-9A-F-]{36}"));
  for (const auto& f : {tracks.microphoneURL, tracks.systemAudioURL, *tracks.mixedURL}) {
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  const auto levels = extractor.trackLevels(tracks);
  EXPECT_EQ(levels.microphoneDB.size(), (expectedLength + 159) / 160);
  EXPECT_EQ(levels.frameDuration, 0.01);

  murmory::testing::LogCapture logs;
  extractor.cleanup(tracks);
  EXPECT_FALSE(fs::exists(tracks.tempDirectory));
  EXPECT_TRUE(logs.contains("AudioTrackExtractor", "Cleaned up temporary extracted tracks"));
  extractor.cleanup(tracks);  // already gone: logged, no error
  EXPECT_EQ(logs.messages("AudioTrackExtractor").back().rfind("Failed to cleanup extracted tracks: ", 0), 0u);
  EXPECT_EQ(fs::last_write_time(movie()), before);
}

TEST_F(ExtractionFromMovie, CopyCutMidFragmentStillExtracts) {
  const auto cut = temp_.path() / "cut.mov";
  fs::copy_file(movie(), cut);
  fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
  AudioTrackExtractor extractor({}, temp_.path());
  const auto tracks = extractor.extractTracks(cut);
  EXPECT_GT(tracks.duration, 0.5);
  EXPECT_LT(tracks.duration, 3.0);
  EXPECT_EQ(readSamples(tracks.systemAudioURL).size(), static_cast<std::size_t>(std::llround(tracks.duration * 16000)));
  extractor.cleanup(tracks);
}

TEST_F(ExtractionFromMovie, ConcurrentExtractionsUseTheirOwnFolders) {
  AudioTrackExtractor extractor({}, temp_.path());
  auto a = std::async(std::launch::async, [&] { return extractor.extractTracks(movie()); });
  auto b = extractor.extractTracks(movie());
  auto first = a.get();
  EXPECT_NE(first.tempDirectory, b.tempDirectory);
  extractor.cleanup(first);
  extractor.cleanup(b);
  EXPECT_TRUE(murmoryFolders(temp_.path()).empty());
}

TEST_F(ExtractionFromMovie, FailedStepsLeaveNoFolder) {
  struct Case {
    const char* name;
    std::function<AudioTrackExtractor::EchoGate(const fs::path& temp)> gate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mixing fails",
       [](const fs::path& temp) -> AudioTrackExtractor::EchoGate {
         return [temp](const std::vector<float>&, const std::vector<float>&) {
           // The microphone file loses its samples before the mix.
           for (const auto& f : murmoryFolders(temp)) fs::resize_file(f / "microphone.wav", 44);
           return std::optional<AudioTrackExtractor::EchoAnalysis>{};
         };
       },
       "Audio export failed: WAV files too small to mix"},
      {"echo muting fails",
       [](const fs::path&) -> AudioTrackExtractor::EchoGate {
         return [](const std::vector<float>&, const std::vector<float>&) -> std::optional<AudioTrackExtractor::EchoAnalysis> {
           throw std::runtime_error("gate broke");
         };
       },
       "gate broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTrackExtractor extractor(c.gate(temp_.path()), temp_.path());
    try {
      extractor.extractTracks(movie());
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(murmoryFolders(temp_.path()).empty());
  }

  std::stop_source stop;
  stop.request_stop();
  AudioTrackExtractor extractor({}, temp_.path());
  EXPECT_THROW(extractor.extractTracks(movie(), stop.get_token()), platform::ConcurrencyError);
  EXPECT_TRUE(murmoryFolders(temp_.path()).empty());
}

TEST_F(ExtractionFromMovie, TranscriptionReadyFileMixesAtTheRoleVolumes) {
  AudioTrackExtractor extractor({}, temp_.path());
  murmory::testing::LogCapture logs;
  const auto prepared = extractor.prepareTranscriptionReadyMonoWav(movie());
  EXPECT_THAT(prepared.tempDirectory.filename().string(),
              ::testing::MatchesRegex("Murmory_TranscriptionFallback_[0-9A-F-]{36}"));
  const auto samples = readSamples(prepared.wavURL);
  EXPECT_NEAR(static_cast<double>(samples.size()), 3.0 * 16000, 800);
  EXPECT_NEAR(static_cast<double>(onset(samples, 2000)), 16000, 16);
  EXPECT_TRUE(logs.contains("AudioTrackExtractor",
                            "Prepared transcription-ready fallback WAV: " + std::to_string(fs::file_size(prepared.wavURL)) + " bytes"));
  extractor.cleanup(prepared);
  EXPECT_FALSE(fs::exists(prepared.tempDirectory));
  EXPECT_TRUE(logs.contains("AudioTrackExtractor", "Cleaned up temporary fallback transcription audio"));
}

// A recording's file name is its meeting's title: no line of an extraction, a fallback preparation
// or a failed one shows it, at any level.
TEST_F(ExtractionFromMovie, NoLineShowsTheRecordingsTitle) {
  const fs::path titled = temp_ / "Layoffs with Jane_2025-03-04T09-05-07Z.mov";
  fs::copy_file(movie(), titled);
  murmory::testing::LogCapture logs;
  AudioTrackExtractor extractor({}, temp_.path());
  extractor.cleanup(extractor.extractTracks(titled));
  extractor.cleanup(extractor.prepareTranscriptionReadyMonoWav(titled));
  AudioTrackExtractor failing(
      [&](const std::vector<float>&, const std::vector<float>&) -> std::optional<AudioTrackExtractor::EchoAnalysis> {
        throw std::runtime_error("echo gate failed on " + titled.string());
      },
      temp_.path());
  EXPECT_THROW(failing.extractTracks(titled), std::runtime_error);
  EXPECT_THROW(extractor.extractTracks(temp_ / "Layoffs with Jane (missing).mov"), std::exception);

  const auto records = logs.records();
  ASSERT_GT(records.size(), 5u);
  for (const auto& record : records) {
    EXPECT_EQ(record.message.find("Jane"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(temp_.path().string()), std::string::npos) << record.message;
  }
  EXPECT_TRUE(logs.contains("AudioTrackExtractor", "Extracting audio tracks from: <private>"));
}

TEST(AudioTrackExtraction, MovieShapes) {
  murmory::testing::TempFolder temp;
  writeBeepSource(temp.path() / "mono.wav", 0.2, 1.0, 1);
  writeBeepSource(temp.path() / "stereo.wav", 0.4, 1.0, 2);
  writeBeepSource(temp.path() / "plain.wav", 0.2, 1.0, 1, false);
  const auto single = temp.path() / "single.m4a";  // an edit list hides the priming here
  ASSERT_EQ(testing::run("ffmpeg -nostdin -loglevel error -y -i '" + (temp.path() / "plain.wav").string() +
                         "' -c:a aac '" + single.string() + "'"),
            0);
  const auto silent = temp.path() / "silent.mov";
  ASSERT_EQ(testing::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=black:s=32x32:d=0.2 -c:v mpeg4 '" +
                         silent.string() + "'"),
            0);
  const auto swapped = temp.path() / "swapped.mov";
  writeCaptureMovie(swapped, temp.path() / "mono.wav", temp.path() / "stereo.wav", 0, true);

  AudioTrackExtractor extractor({}, temp.path());
  try {
    extractor.extractTracks(single);
    ADD_FAILURE();
  } catch (const AudioTrackExtractor::ExtractionError& e) {
    EXPECT_EQ(e.code(), ExtractionErrorCode::insufficientTracks);
    EXPECT_STREQ(e.what(), "Expected 2 audio tracks, found 1");
  }
  for (const auto& call : std::vector<std::function<void()>>{[&] { extractor.extractTracks(silent); },
                                                               [&] { extractor.prepareTranscriptionReadyMonoWav(silent); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const AudioTrackExtractor::ExtractionError& e) {
      EXPECT_STREQ(e.what(), "No audio tracks found in recording");
    }
  }
  EXPECT_TRUE(murmoryFolders(temp.path()).empty());

  // System audio first in the file: the mono track is still the microphone.
  const auto tracks = extractor.extractTracks(swapped);
  EXPECT_NEAR(static_cast<double>(onset(readSamples(tracks.microphoneURL), 2000)), 0.2 * 16000, 16);
  EXPECT_NEAR(static_cast<double>(onset(readSamples(tracks.systemAudioURL), 2000)), 0.4 * 16000, 16);
  extractor.cleanup(tracks);

  // One track is enough for the transcription-ready file, at full volume.
  const auto prepared = extractor.prepareTranscriptionReadyMonoWav(single);
  EXPECT_NEAR(static_cast<double>(onset(readSamples(prepared.wavURL), 2000)), 0.2 * 16000, 16);
  extractor.cleanup(prepared);
}

TEST(AudioTrackFolders, LaunchSweepRemovesOnlyOurStaleFolders) {
  murmory::testing::TempFolder temp;
  const auto& t = temp.path();
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  fs::create_directory(t / ("Murmory_Diarization_" + uuid));
  std::ofstream(t / ("Murmory_Diarization_" + uuid) / "microphone.wav") << "x";
  fs::create_directory(t / ("Murmory_TranscriptionFallback_" + uuid));
  fs::create_directory(t / "Murmory_Diarization_notauuid");
  fs::create_directory(t / ("Murmory_Diarization_" + std::string("0f8fad5b-d9cb-469f-a165-70867728950e")));
  fs::create_directory(t / "elsewhere");
  std::ofstream(t / "elsewhere" / "keep.txt") << "keep";
  fs::create_directory_symlink(t / "elsewhere", t / ("Murmory_Diarization_" + std::string("1F8FAD5B-D9CB-469F-A165-70867728950E")));
  std::ofstream(t / ("Murmory_TranscriptionFallback_" + std::string("2F8FAD5B-D9CB-469F-A165-70867728950E"))) << "file";

  EXPECT_EQ(AudioTrackExtractor::sweepStaleFolders(t), 2u);
  EXPECT_FALSE(fs::exists(t / ("Murmory_Diarization_" + uuid)));
  EXPECT_FALSE(fs::exists(t / ("Murmory_TranscriptionFallback_" + uuid)));
  EXPECT_TRUE(fs::exists(t / "Murmory_Diarization_notauuid"));
  EXPECT_TRUE(fs::exists(t / "Murmory_Diarization_0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(fs::is_symlink(t / "Murmory_Diarization_1F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(fs::exists(t / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::exists(t / "Murmory_TranscriptionFallback_2F8FAD5B-D9CB-469F-A165-70867728950E"));
}

}  // namespace
}  // namespace murmory::ai
