#include "Sonvelt/MediaMuxer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "MediaTestSupport.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Sonvelt/AudioWriter.h"
#include "Sonvelt/VideoWriter.h"
#include "support/CaseNames.h"
#include "support/LogCapture.h"

namespace murmory::sonvelt {
namespace {

using ::murmory::testing::PrintTo;

namespace fs = std::filesystem;
using testing::TempFolder;

// Inputs made with the ffmpeg command by make-mux-inputs.sh: a 3 s window video (H.264, fragmented,
// as the video writer leaves it), a 4 s two-track audio movie whose tracks both carry a burst at
// 1.5 s, and the video with the first audio track. Under CTest a fixture makes them once per run
// and MURMORY_MUX_INPUTS names their folder; run by hand, the suite makes its own. Tests only read
// them: whatever a test changes is a copy in its own folder.
class MediaMuxerTest : public ::testing::Test {
 protected:
  static inline TempFolder* ownInputs = nullptr;
  static inline fs::path inputs;
  static fs::path sourceVideo() { return inputs / "source_video.mov"; }
  static fs::path sourceAudio() { return inputs / "source.mov"; }
  static fs::path videoWithAudio() { return inputs / "with_audio.mov"; }

  static void SetUpTestSuite() {
    if (const char* shared = std::getenv("MURMORY_MUX_INPUTS")) {
      inputs = shared;
      ASSERT_TRUE(fs::exists(inputs / "ready")) << "the MuxInputs fixture did not make " << inputs;
      return;
    }
    ownInputs = new TempFolder();
    inputs = ownInputs->path();
    ASSERT_EQ(testing::run("sh '" MURMORY_TESTS_DIR "/Sonvelt/make-mux-inputs.sh' '" + inputs.string() + "'"), 0);
  }
  static void TearDownTestSuite() {
    delete ownInputs;
    ownInputs = nullptr;
  }

  void SetUp() override { platform::setExtendedAttributeFallbackFolder(folder.path() / "xattr-store"); }

  fs::path copyOfVideo(const std::string& name = "Call_video.mov") {
    const fs::path path = folder.path() / name;
    fs::copy_file(sourceVideo(), path);
    return path;
  }
  std::vector<fs::path> hiddenFiles() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder.path())) {
      if (e.path().filename().string().front() == '.') found.push_back(e.path());
    }
    return found;
  }

  TempFolder folder;
  MediaMuxer muxer;
};

TEST_F(MediaMuxerTest, MuxInPlaceReplacesTheVideoWithAnAlignedPlayableMovie) {
  const fs::path video = copyOfVideo();
  const MuxResult result = muxer.muxInPlace(video, sourceAudio(), 0.5);

  EXPECT_EQ(result.outputURL, video);
  EXPECT_NEAR(result.duration, 3.0, 0.04);
  EXPECT_EQ(result.fileSize, static_cast<std::int64_t>(fs::file_size(video)));
  EXPECT_EQ(result.validatedDepth, MuxValidationDepth::metadata);
  const auto streams = testing::probe(video);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].isVideo);
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[0].packets, 90);
  EXPECT_EQ(streams[1].codec, "aac");
  EXPECT_EQ(streams[1].channels, 2);
  EXPECT_EQ(streams[1].sampleRate, 48000);
  // The audio was read from its 0.5 s mark on, so its burst at 1.5 s now sounds at 1.0 s.
  const auto mixed = testing::decodeChannel(video, 1);
  EXPECT_NEAR(static_cast<double>(testing::firstLoud(mixed, 0.3f)) / 48000, 1.0, 0.03);
  // Two tracks at half volume each: the burst keeps its level.
  float peak = 0;
  for (float v : mixed) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.9, 0.1);
  EXPECT_EQ(testing::ffprobeWarnings(video), "");
  EXPECT_FALSE(muxer.readAlignmentMetadata(video).has_value());
  EXPECT_TRUE(hiddenFiles().empty());
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::validMuxed());
}

TEST_F(MediaMuxerTest, MuxesWhatTheWritersWrote) {
  // The recording side end to end: both writers on one host clock, the lead from their origins.
  AudioWriter audioWriter;
  VideoWriter videoWriter;
  const fs::path audio = audioWriter.configure(folder.path() / "Rec_2025-03-04T09-05-07Z.mov", 48000);
  const fs::path video = videoWriter.configure(folder.path() / "Rec_2025-03-04T09-05-07Z_video.mov", 320, 240, 30, 400'000, false);
  ASSERT_TRUE(audioWriter.startWriting());
  ASSERT_TRUE(videoWriter.startWriting());
  const platform::MediaTime origin = *audioWriter.sessionStartTime();
  for (int i = 0; i < 200; ++i) {
    // A loud 50 ms in the microphone at 1.0 s of the audio's time line.
    const float level = (i >= 100 && i < 105) ? 0.9f : 0.05f;
    std::vector<float> tone(480);
    for (int k = 0; k < 480; ++k) tone[static_cast<std::size_t>(k)] = level * std::sin(2 * M_PI * 440 * (i * 480 + k) / 48000.0);
    AudioSampleBuffer b{{48000, 1}, origin + platform::MediaTime{i * 480, 48000}, tone};
    audioWriter.appendMicrophoneAudio(b);
    b.format.channels = 2;
    b.samples.assign(960, 0.1f);
    audioWriter.appendSystemAudio(b);
  }
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(320 * 240 * 3 / 2, 128);
  for (int i = 0; i < 30; ++i) {
    videoWriter.writeVideoFrame({320, 240, origin + platform::MediaTime{500 + i * 33, 1000}, pixels});
  }
  audioWriter.finishWriting();
  videoWriter.finishWriting();
  const double lead = (*videoWriter.videoStartTime() - origin).seconds();
  EXPECT_NEAR(lead, 0.5, 1e-9);

  const MuxResult result = muxer.muxInPlace(video, audio, lead);
  EXPECT_NEAR(result.duration, 30 * 0.033, 0.04);
  // The video began 0.5 s into the audio: the microphone's burst sounds 0.5 s into the movie.
  const auto mixed = testing::decodeChannel(video, 1);
  EXPECT_NEAR(static_cast<double>(testing::firstLoud(mixed, 0.3f)) / 48000, 0.5, 0.003);
  EXPECT_EQ(testing::ffprobeWarnings(video), "");
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::validMuxed());
}

// A window that does not repaint: one captured frame, then the stall timer's repeats about once a
// second. Its frames last a second each and the last one a frame period (or, in a movie a crash
// cut short, up to the next frame, which was not kept); the muxed movie keeps those lengths and
// ends where the window video does.
TEST_F(MediaMuxerTest, MuxesAStillWindowAsTheWriterLeavesIt) {
  const struct {
    const char* name;
    bool useHEVC;
    MuxValidationDepth depth;
    bool killed;
  } cases[] = {
      {"H.264", false, MuxValidationDepth::metadata, false},
      {"HEVC", true, MuxValidationDepth::metadata, false},
      {"HEVC, every sample compared", true, MuxValidationDepth::full, false},
      {"HEVC, killed", true, MuxValidationDepth::metadata, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path audio = folder.path() / "Still_2025-03-04T09-05-07Z.mov";
    const fs::path video = folder.path() / "Still_2025-03-04T09-05-07Z_video.mov";
    // 15 s of both writers on one host clock; the window's first frame 0.5 s into the audio.
    auto record = [&](bool finish) {
      AudioWriter audioWriter;
      VideoWriter videoWriter;
      audioWriter.configure(audio, 48000);
      videoWriter.configure(video, 320, 240, 30, 400'000, c.useHEVC);
      if (!audioWriter.startWriting() || !videoWriter.startWriting()) return false;
      const platform::MediaTime origin = *audioWriter.sessionStartTime();
      for (int i = 0; i < 1500; ++i) {  // in 10 ms buffers
        AudioSampleBuffer b{{48000, 1}, origin + platform::MediaTime{i * 480, 48000}, std::vector<float>(480, 0.05f)};
        audioWriter.appendMicrophoneAudio(b);
        b.format.channels = 2;
        b.samples.assign(960, 0.1f);
        audioWriter.appendSystemAudio(b);
      }
      auto pixels = std::make_shared<std::vector<std::uint8_t>>(320 * 240 * 3 / 2, 128);
      videoWriter.writeVideoFrame({320, 240, origin + platform::MediaTime{500, 1000}, pixels});
      // The timer's ticks every 0.5 s, a little late as ticks come; each waits for its repeat.
      for (int tick = 1; tick <= 26; ++tick) {
        videoWriter.repeatLastFrameIfStalled(origin + platform::MediaTime{500 + tick * 500 + 3, 1000});
      }
      if (!finish) return true;
      audioWriter.finishWriting();
      videoWriter.finishWriting();
      return videoWriter.repeatedFrameCount() == 13;
    };
    if (c.killed) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (record(false)) raise(SIGKILL);
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(record(true));
    }
    // Finished, the last repeat and one frame period; killed, the fragments up to 10 s.
    const double videoLength = c.killed ? 9.0 : 13.003 + 1.0 / 30;

    MediaMuxer muxer(c.depth, MuxBudget::standard);
    const MuxResult result = muxer.muxInPlace(video, audio, 0.5);
    EXPECT_EQ(result.validatedDepth, c.depth);
    if (c.killed) {
      EXPECT_GE(result.duration, videoLength);
    } else {
      EXPECT_NEAR(result.duration, videoLength, 0.002);
    }
    const auto streams = testing::probe(video);
    ASSERT_EQ(streams.size(), 2u);
    if (!c.killed) {
      EXPECT_EQ(streams[0].packets, 14);
      EXPECT_NEAR(streams[0].endTime, videoLength, 0.002);
    }
    EXPECT_EQ(testing::ffprobeWarnings(video), "");
    fs::remove(audio);
    fs::remove(video);
  }
}

TEST_F(MediaMuxerTest, MuxesWhatACrashLeftOfBothFiles) {
  // Writers that never finish (the process died): each file is readable up to its last fragment.
  fs::path audio;
  fs::path video;
  double lead = 0;
  {
    AudioWriter audioWriter;
    VideoWriter videoWriter;
    audio = audioWriter.configure(folder.path() / "Crash_2025-03-04T09-05-07Z.mov", 48000);
    video = videoWriter.configure(folder.path() / "Crash_2025-03-04T09-05-07Z_video.mov", 320, 240, 10, 300'000, false);
    ASSERT_TRUE(audioWriter.startWriting());
    ASSERT_TRUE(videoWriter.startWriting());
    const platform::MediaTime origin = *audioWriter.sessionStartTime();
    for (int i = 0; i < 800; ++i) {  // 8 s in 10 ms buffers
      std::vector<float> tone(480);
      for (int k = 0; k < 480; ++k) tone[static_cast<std::size_t>(k)] = 0.2f * std::sin(2 * M_PI * 440 * (i * 480 + k) / 48000.0);
      audioWriter.appendMicrophoneAudio({{48000, 1}, origin + platform::MediaTime{i * 480, 48000}, tone});
      audioWriter.appendSystemAudio({{48000, 2}, origin + platform::MediaTime{i * 480, 48000}, std::vector<float>(960, 0.1f)});
    }
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(320 * 240 * 3 / 2, 128);
    for (int i = 0; i < 70; ++i) {  // 7 s at 10 fps, from 0.5 s of the audio on
      videoWriter.writeVideoFrame({320, 240, origin + platform::MediaTime{500 + i * 100, 1000}, pixels});
    }
    lead = (*videoWriter.videoStartTime() - origin).seconds();
  }
  ASSERT_TRUE(fs::exists(audio));
  ASSERT_TRUE(fs::exists(video));
  muxer.storeAlignmentMetadata(lead, video);
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::missingAudio());

  const MuxResult result = muxer.muxInPlace(video, audio, lead);
  EXPECT_GT(result.duration, 4.0);
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::validMuxed());
  EXPECT_FALSE(muxer.readAlignmentMetadata(video).has_value());
  EXPECT_EQ(testing::ffprobeWarnings(video), "");
}

TEST_F(MediaMuxerTest, AudioEndsWhereTheVideoOrTheAudioEnds) {
  // 3 s of video, 4 s of audio: the sound lasts min(4 - lead, 3) s and the video always 3 s.
  for (const double lead : {0.0, 2.5, 3.9}) {
    const fs::path video = copyOfVideo("Lead_video.mov");
    const MuxResult result = muxer.muxInPlace(video, sourceAudio(), lead);
    EXPECT_NEAR(result.duration, 3.0, 0.04) << lead;
    const auto streams = testing::probe(video);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NEAR(streams[0].endTime, 3.0, 0.04) << lead;
    EXPECT_NEAR(streams[1].endTime, std::min(4.0 - lead, 3.0), 0.05) << lead;
    EXPECT_EQ(testing::ffprobeWarnings(video), "") << lead;
    fs::remove(video);
  }
}

TEST_F(MediaMuxerTest, LogLinesKeepTheTitleInAFileNamePrivate) {
  // Recordings are named after their meetings: the file name is the meeting's title.
  const fs::path video = copyOfVideo("Layoffs with Jane_video.mov");
  murmory::testing::LogCapture logs;
  muxer.muxInPlace(video, sourceAudio(), 0.5);
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) EXPECT_EQ(record.message.find("Jane"), std::string::npos) << record.message;
  EXPECT_TRUE(logs.contains("MediaMuxer", "Atomically replaced <private> with validated playback media"))
      << ::testing::PrintToString(logs.messages("MediaMuxer"));
}

TEST_F(MediaMuxerTest, MuxWritesANewFileAndLeavesItsInputsAlone) {
  const fs::path video = copyOfVideo();
  const auto before = fs::file_size(video);
  const fs::path output = folder.path() / "a.mov";
  { std::ofstream(output) << "old"; }
  const MuxResult result = muxer.mux(video, sourceAudio(), output, 0);
  EXPECT_EQ(result.outputURL, output);
  EXPECT_EQ(fs::file_size(video), before);
  EXPECT_EQ(muxer.inspectPlaybackAsset(output), PlaybackAssetInspection::validMuxed());
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::missingAudio());
  EXPECT_TRUE(hiddenFiles().empty());
}

TEST_F(MediaMuxerTest, KeepsTheVideosOrientation) {
  const fs::path rotated = folder.path() / "rotated_video.mov";
  ASSERT_EQ(testing::run("ffmpeg -v error -y -i '" + sourceVideo().string() + "' -c copy -metadata:s:v:0 rotate=90 '" +
                         rotated.string() + "'"),
            0);
  const fs::path output = folder.path() / "rotated.mov";
  muxer.mux(rotated, sourceAudio(), output, 0);
  FILE* pipe = popen(("ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0 '" +
                      output.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  fgets(line, sizeof line, pipe);
  pclose(pipe);
  EXPECT_EQ(std::abs(std::atoi(line)), 90);
}

TEST_F(MediaMuxerTest, FullValidationComparesEveryVideoSample) {
  MediaMuxer thorough(MuxValidationDepth::full, MuxBudget::standard);
  const MuxResult result = thorough.mux(sourceVideo(), sourceAudio(), folder.path() / "full.mov", 0.25);
  EXPECT_EQ(result.validatedDepth, MuxValidationDepth::full);
}

TEST_F(MediaMuxerTest, OutputThatIsAnInputIsRefusedBeforeAnythingIsCreated) {
  const fs::path video = copyOfVideo();
  const fs::path link = folder.path() / "link.mov";
  fs::create_symlink(sourceAudio(), link);
  for (const fs::path& output : {video, link}) {
    try {
      muxer.mux(video, sourceAudio(), output, 0);
      ADD_FAILURE() << "no error for " << output;
    } catch (const MuxerError& e) {
      EXPECT_EQ(e.code(), MuxerErrorCode::outputConflictsWithInput);
    }
  }
  EXPECT_TRUE(hiddenFiles().empty());
}

struct FailureCase {
  const char* name;
  double lead;
  int video;  // 0: normal copy, 1: missing, 2: has audio, 3: the audio movie itself
  int audio;  // 0: normal, 1: missing, 2: a video-only file
  MuxerErrorCode code;
  const char* description;
};

class MediaMuxerFailureTest : public MediaMuxerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MediaMuxerFailureTest, AFailedMuxLeavesTheVideoAndItsRecordAsTheyWere) {
  const FailureCase c = GetParam();
  fs::path video = folder.path() / "Call_video.mov";
  if (c.video == 0) video = copyOfVideo();
  if (c.video == 2) fs::copy_file(videoWithAudio(), video);
  if (c.video == 3) fs::copy_file(sourceAudio(), video);
  fs::path audio = sourceAudio();
  if (c.audio == 1) audio = folder.path() / "missing.mov";
  if (c.audio == 2) audio = sourceVideo();
  if (fs::exists(video)) muxer.storeAlignmentMetadata(0.75, video);
  const auto sizeBefore = fs::exists(video) ? fs::file_size(video) : 0;
  try {
    muxer.muxInPlace(video, audio, c.lead);
    ADD_FAILURE() << "no error";
  } catch (const MuxerError& e) {
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.what(), c.description);
  }
  if (fs::exists(video)) {
    EXPECT_EQ(fs::file_size(video), sizeBefore);
    // Still marked as awaiting its mux (with the lead of this attempt when that one was valid).
    EXPECT_TRUE(muxer.readAlignmentMetadata(video).has_value());
  }
  EXPECT_TRUE(hiddenFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaMuxerFailureTest,
    ::testing::Values(
        FailureCase{"missingVideo", 0, 1, 0, MuxerErrorCode::videoFileNotFound, "Video file not found"},
        FailureCase{"missingAudio", 0, 0, 1, MuxerErrorCode::audioFileNotFound, "Audio file not found"},
        FailureCase{"negativeLead", -0.5, 0, 0, MuxerErrorCode::invalidAudioLeadTime, "Audio lead time must be finite and nonnegative"},
        FailureCase{"nanLead", NAN, 0, 0, MuxerErrorCode::invalidAudioLeadTime, "Audio lead time must be finite and nonnegative"},
        FailureCase{"leadBeyondAudio", 4.5, 0, 0, MuxerErrorCode::exportFailed,
                    "Export failed: No source audio samples exist at or after audioLeadTime"},
        FailureCase{"videoWithAudio", 0, 2, 0, MuxerErrorCode::videoInputContainsAudio, "Expected a video-only source, found 1 audio tracks"},
        FailureCase{"noVideoTrack", 0, 3, 0, MuxerErrorCode::noVideoTrack, "No video track found in video file"},
        FailureCase{"noAudioTrack", 0, 0, 2, MuxerErrorCode::noAudioTrack, "No audio track found in audio file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaMuxerTest, AnInputWhoseEndIsTornIsRefused) {
  // What a full disk used to leave: the last fragment's samples cut short.
  for (const bool tearVideo : {true, false}) {
    const fs::path video = copyOfVideo("Torn_video.mov");
    const fs::path audio = folder.path() / "Torn.mov";
    fs::copy_file(sourceAudio(), audio);
    const fs::path torn = tearVideo ? video : audio;
    fs::resize_file(torn, fs::file_size(torn) - fs::file_size(torn) / 10);
    const auto sizeBefore = fs::file_size(video);
    try {
      muxer.muxInPlace(video, audio, 0.5);
      ADD_FAILURE() << "a torn " << (tearVideo ? "video" : "audio") << " was muxed";
    } catch (const MuxerError& e) {
      EXPECT_EQ(e.code(), MuxerErrorCode::exportFailed);
      const std::string expected = std::string("Export failed: Source ") + (tearVideo ? "video" : "audio") + " ends damaged";
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
    EXPECT_EQ(fs::file_size(video), sizeBefore);
    EXPECT_TRUE(hiddenFiles().empty());
    fs::remove(video);
    fs::remove(audio);
  }
}

TEST_F(MediaMuxerTest, CancellationAndTimeoutsRemoveTheTemporary) {
  const fs::path video = copyOfVideo();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(muxer.muxInPlace(video, sourceAudio(), 0, stop.get_token()), platform::ConcurrencyError);

  MuxBudget tight = MuxBudget::standard;
  tight.overallBase = 1e-6;
  tight.overallPerMediaSecond = 0;
  MediaMuxer hurried(tight);
  try {
    hurried.muxInPlace(video, sourceAudio(), 0);
    ADD_FAILURE() << "no timeout";
  } catch (const MuxerError& e) {
    EXPECT_EQ(e.code(), MuxerErrorCode::timedOut);
    EXPECT_EQ(std::string(e.what()).rfind("Mux timed out during ", 0), 0u);
  }
  EXPECT_TRUE(hiddenFiles().empty());
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::missingAudio());
  EXPECT_EQ(muxer.readAlignmentMetadata(video), std::optional<double>(0));
}

TEST_F(MediaMuxerTest, TemporariesLeftByACrashAreRemoved) {
  const fs::path video = copyOfVideo();
  const fs::path leftover = folder.path() / ".Call_video.murmory-mux-in-place-0F8E2A6B-1C3D-4E5F-8A9B-0C1D2E3F4A5B.mov";
  const fs::path other = folder.path() / ".Other.murmory-mux-output-0F8E2A6B-1C3D-4E5F-8A9B-0C1D2E3F4A5B.mov";
  const fs::path unrelated = folder.path() / ".Call_video.mov.partial";
  for (const auto& p : {leftover, other, unrelated}) std::ofstream(p) << "x";
  muxer.muxInPlace(video, sourceAudio(), 0);
  EXPECT_FALSE(fs::exists(leftover));  // the mux of its own target cleared it
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(MediaMuxer::removeStaleTemporaries(folder.path()), 1u);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(MediaMuxerTest, ConcurrentMuxesBothComplete) {
  const fs::path first = copyOfVideo("One_video.mov");
  const fs::path second = copyOfVideo("Two_video.mov");
  std::jthread other([&] { muxer.muxInPlace(second, sourceAudio(), 0.1); });
  muxer.muxInPlace(first, sourceAudio(), 0.2);
  other.join();
  EXPECT_EQ(muxer.inspectPlaybackAsset(first), PlaybackAssetInspection::validMuxed());
  EXPECT_EQ(muxer.inspectPlaybackAsset(second), PlaybackAssetInspection::validMuxed());
}

TEST_F(MediaMuxerTest, InspectionClassifiesByTrackCounts) {
  EXPECT_EQ(muxer.inspectPlaybackAsset(sourceVideo()), PlaybackAssetInspection::missingAudio());
  EXPECT_EQ(muxer.inspectPlaybackAsset(sourceAudio()), PlaybackAssetInspection::invalidTrackLayout(0, 2));
  const fs::path twoAudio = folder.path() / "two.mov";
  ASSERT_EQ(testing::run("ffmpeg -v error -y -i '" + sourceVideo().string() + "' -i '" + sourceAudio().string() +
                         "' -map 0:v -map 1:a -c copy '" + twoAudio.string() + "'"),
            0);
  EXPECT_EQ(muxer.inspectPlaybackAsset(twoAudio), PlaybackAssetInspection::invalidTrackLayout(1, 2));
  EXPECT_THROW(muxer.inspectPlaybackAsset(folder.path() / "none.mov"), MuxerError);
}

TEST_F(MediaMuxerTest, AlignmentRecordRoundTripsAsCompactJson) {
  const fs::path video = copyOfVideo();
  muxer.storeAlignmentMetadata(0.35, video);
  EXPECT_EQ(platform::getExtendedAttribute(video, kMediaAlignmentAttributeName), R"({"version":1,"audioLeadTime":0.35})");
  EXPECT_EQ(muxer.readAlignmentMetadata(video), std::optional<double>(0.35));
  muxer.storeAlignmentMetadata(1.5, video);
  EXPECT_EQ(muxer.readAlignmentMetadata(video), std::optional<double>(1.5));
  muxer.storeAlignmentMetadata(-0.0, video);
  EXPECT_EQ(muxer.readAlignmentMetadata(video), std::optional<double>(0.0));
  muxer.removeAlignmentMetadata(video);
  EXPECT_FALSE(muxer.readAlignmentMetadata(video).has_value());
  EXPECT_NO_THROW(muxer.removeAlignmentMetadata(video));

  for (double bad : {double(NAN), double(INFINITY), -0.5}) {
    try {
      muxer.storeAlignmentMetadata(bad, folder.path() / "missing.mov");
      ADD_FAILURE();
    } catch (const MuxerError& e) {
      EXPECT_EQ(e.code(), MuxerErrorCode::invalidAudioLeadTime);
    }
  }
  for (auto op : {0, 1, 2}) {
    try {
      const fs::path missing = folder.path() / "missing.mov";
      if (op == 0) muxer.storeAlignmentMetadata(1, missing);
      if (op == 1) muxer.readAlignmentMetadata(missing);
      if (op == 2) muxer.removeAlignmentMetadata(missing);
      ADD_FAILURE();
    } catch (const MuxerError& e) {
      EXPECT_EQ(e.code(), MuxerErrorCode::videoFileNotFound);
    }
  }
}

struct StoredRecordCase {
  const char* name;
  const char* value;
  std::optional<double> lead;
  const char* descriptionPrefix;
};

class AlignmentRecordReadTest : public MediaMuxerTest, public ::testing::WithParamInterface<StoredRecordCase> {};

TEST_P(AlignmentRecordReadTest, ReadsOnlyUsableRecords) {
  const StoredRecordCase c = GetParam();
  const fs::path video = copyOfVideo();
  platform::setExtendedAttribute(video, kMediaAlignmentAttributeName, c.value);
  if (c.lead) {
    EXPECT_EQ(muxer.readAlignmentMetadata(video), c.lead);
    return;
  }
  try {
    muxer.readAlignmentMetadata(video);
    ADD_FAILURE();
  } catch (const MuxerError& e) {
    EXPECT_EQ(e.code(), MuxerErrorCode::alignmentMetadataFailed);
    EXPECT_EQ(std::string(e.what()).rfind(c.descriptionPrefix, 0), 0u) << e.what();
  }
  EXPECT_TRUE(platform::findExtendedAttribute(video, kMediaAlignmentAttributeName).has_value());  // never deleted
}

INSTANTIATE_TEST_SUITE_P(
    Records, AlignmentRecordReadTest,
    ::testing::Values(StoredRecordCase{"extraMember", R"({"audioLeadTime":2.5,"version":1,"note":"x"})", 2.5, ""},
                      StoredRecordCase{"version2", R"({"version":2,"audioLeadTime":1})", std::nullopt, "Alignment metadata failed: unsupported version 2"},
                      StoredRecordCase{"negativeLead", R"({"version":1,"audioLeadTime":-1})", std::nullopt, "Alignment metadata failed: stored audio lead is invalid"},
                      StoredRecordCase{"empty", "", std::nullopt, "Alignment metadata failed: could not decode metadata: "},
                      StoredRecordCase{"notJson", "not json", std::nullopt, "Alignment metadata failed: could not decode metadata: "},
                      StoredRecordCase{"versionAsText", R"({"version":"1","audioLeadTime":1})", std::nullopt,
                                       "Alignment metadata failed: could not decode metadata: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxerErrorTest, DescriptionsNameTheirPayload) {
  EXPECT_STREQ(MuxerError::invalidVideoTrackLayout(2).what(), "Expected exactly one source video track, found 2");
  EXPECT_STREQ(MuxerError::exportFailed("").what(), "Export failed: ");
  EXPECT_STREQ(MuxerError::timedOut("transfer").what(), "Mux timed out during transfer");
  EXPECT_STREQ(MuxerError::noProgress("transfer").what(), "Mux made no progress during transfer");
  EXPECT_STREQ(MuxerError::outputConflictsWithInput().what(), "Mux output must be distinct from both inputs");
}

TEST(MediaMuxerNamesTest, TemporarySiblingIsHiddenBesideItsTarget) {
  const fs::path t = MediaMuxer::temporarySibling("/r/standup_video.mov", "in-place");
  EXPECT_EQ(t.parent_path(), fs::path("/r"));
  const std::string name = t.filename().string();
  EXPECT_EQ(name.rfind(".standup_video.murmory-mux-in-place-", 0), 0u);
  EXPECT_EQ(name.size(), std::string(".standup_video.murmory-mux-in-place-").size() + 36 + 4);
  EXPECT_TRUE(name.ends_with(".mov"));
  EXPECT_NE(t, MediaMuxer::temporarySibling("/r/standup_video.mov", "in-place"));
}

}  // namespace
}  // namespace murmory::sonvelt
