#include "Sonvelt/AudioWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
}

#include "MediaTestSupport.h"
#include "Platform/Logger.h"
#include "Platform/FileUtil.h"

namespace murmory::sonvelt {
namespace {
namespace fs = std::filesystem;
using platform::MediaTime;
using testing::TempFolder;

constexpr int kRate = 48000;

// A host clock the test moves by hand; starts far from zero like a real uptime clock.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> nanoseconds = std::make_shared<std::atomic<std::int64_t>>(5'000'000'000'000LL);
  AudioWriter::HostClock clock() const {
    return [ns = nanoseconds] { return MediaTime{ns->load(), 1'000'000'000}; };
  }
  void advance(double seconds) { *nanoseconds += static_cast<std::int64_t>(seconds * 1e9); }
};

// 10 ms of a quiet tone, loud from `burstAt` (seconds on the file's time line) for 50 ms.
AudioSampleBuffer toneBuffer(MediaTime origin, double at, int channels, double burstAt = -1, int frames = 480) {
  AudioSampleBuffer buffer;
  buffer.format = {static_cast<double>(kRate), channels};
  buffer.presentationTime = origin + MediaTime::fromSeconds(at, kRate);
  buffer.samples.resize(static_cast<std::size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    const double t = at + static_cast<double>(i) / kRate;
    const bool loud = burstAt >= 0 && t >= burstAt && t < burstAt + 0.05;
    const float value = static_cast<float>((loud ? 0.9 : 0.05) * std::sin(2 * M_PI * 440 * t));
    for (int c = 0; c < channels; ++c) buffer.samples[static_cast<std::size_t>(i * channels + c)] = value;
  }
  return buffer;
}

class AudioWriterTest : public ::testing::Test {
 protected:
  TempFolder folder;
  FakeClock fakeClock;
  AudioWriter writer{SystemAudioWatchdogConfiguration::standard, fakeClock.clock()};

  fs::path startRecording(const std::string& name = "Weekly_sync_2025-03-04T09-05-07Z.mov") {
    const fs::path path = writer.configure(folder.path() / name, kRate);
    EXPECT_TRUE(writer.startWriting());
    return path;
  }
  MediaTime origin() { return *writer.sessionStartTime(); }
  // Feeds both tracks from `from` to `to` seconds, skipping what `skip` says, with bursts at `burstAt`.
  void feed(double from, double to, double burstAt, const std::function<bool(bool isSystem, double t)>& skip = {}) {
    for (double t = from; t < to - 1e-9; t += 0.01) {
      fakeClock.advance(0.01);
      if (!skip || !skip(false, t)) writer.appendMicrophoneAudio(toneBuffer(origin(), t, 1, burstAt));
      if (!skip || !skip(true, t)) writer.appendSystemAudio(toneBuffer(origin(), t, 2, burstAt));
    }
  }
};

TEST_F(AudioWriterTest, WritesTwoAacTracksMicrophoneFirstThatFfprobeReadsCleanly) {
  const fs::path path = startRecording();
  feed(0, 3, -1);
  writer.finishWriting();

  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[0].channels, 1);
  EXPECT_EQ(streams[1].codec, "aac");
  EXPECT_EQ(streams[1].channels, 2);
  for (const auto& s : streams) {
    EXPECT_EQ(s.sampleRate, kRate);
    EXPECT_NEAR(s.endTime, 3.0, 0.08);
  }
  EXPECT_EQ(testing::ffprobeWarnings(path), "");
  const auto summary = writer.trackSummary();
  EXPECT_EQ(summary.micBuffers, 300);
  EXPECT_EQ(summary.systemBuffers, 300);
  EXPECT_NEAR(summary.micSeconds, 3.0, 0.001);
  EXPECT_EQ(summary.gapFillCount, 0);
}

TEST_F(AudioWriterTest, AMonoSystemStreamSoundsAtFullLevelInBothChannels) {
  const fs::path path = startRecording();
  for (double t = 0; t < 1.0 - 1e-9; t += 0.01) {
    fakeClock.advance(0.01);
    writer.appendMicrophoneAudio(toneBuffer(origin(), t, 1, 0.5));
    writer.appendSystemAudio(toneBuffer(origin(), t, 1, 0.5));
  }
  writer.finishWriting();
  float peak = 0;
  for (float v : testing::decodeChannel(path, 1)) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.9, 0.05);
}

TEST_F(AudioWriterTest, TracksStayAlignedAcrossHolesAndOverlaps) {
  const fs::path path = startRecording();
  // The system stream stalls for 1.5 s, the microphone drops 0.3 s of buffers, then the system
  // stream re-delivers 0.4 s it had already sent (overlap). A burst at 4.0 s is in both tracks.
  feed(0, 6, 4.0, [](bool isSystem, double t) {
    if (isSystem) return t >= 1.0 && t < 2.5;
    return t >= 3.0 && t < 3.3;
  });
  for (double t = 5.6; t < 6.0 - 1e-9; t += 0.01) writer.appendSystemAudio(toneBuffer(origin(), t, 2));
  feed(6, 7, -1);
  writer.finishWriting();

  const auto mic = testing::decodeChannel(path, 0);
  const auto system = testing::decodeChannel(path, 1);
  const auto micBurst = testing::firstLoud(mic, 0.5f);
  const auto systemBurst = testing::firstLoud(system, 0.5f);
  ASSERT_GT(micBurst, 0);
  ASSERT_GT(systemBurst, 0);
  // Where it was captured, to within a few samples of the encoder's smearing.
  EXPECT_NEAR(static_cast<double>(micBurst) / kRate, 4.0, 0.003);
  EXPECT_NEAR(static_cast<double>(systemBurst - micBurst) / kRate, 0.0, 0.005);
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  // The encoder's priming and last-frame padding add up to two AAC frames.
  EXPECT_NEAR(streams[0].endTime, 7.0, 0.08);
  EXPECT_NEAR(streams[1].endTime, 7.0, 0.08);
  const auto summary = writer.trackSummary();
  EXPECT_EQ(summary.gapFillCount, 1);
  EXPECT_NEAR(summary.gapFilledSeconds, 1.5, 0.011);
}

TEST_F(AudioWriterTest, AudioCapturedBeforeTheStartIsLeftOutNotShiftedIn) {
  const fs::path path = startRecording();
  // The first buffer began 20 ms before the recording's time zero (a stream that was already
  // running): its first 20 ms are left out and everything after keeps its own time.
  writer.appendMicrophoneAudio(toneBuffer(origin(), -0.02, 1, -0.02, 1440));
  writer.appendSystemAudio(toneBuffer(origin(), 0, 2, -1, 480));
  feed(0.01, 2, 1.0);
  writer.finishWriting();
  const auto mic = testing::decodeChannel(path, 0);
  EXPECT_EQ(testing::firstLoud(mic, 0.5f, 0), testing::firstLoud(mic, 0.5f, kRate / 2));  // nothing loud at the start
  EXPECT_NEAR(static_cast<double>(testing::firstLoud(mic, 0.5f)) / kRate, 1.0, 0.003);
}

TEST_F(AudioWriterTest, SilenceFillIsBoundedByElapsedTimeNotByABadTimestamp) {
  const fs::path path = startRecording();
  feed(0, 1, -1);
  // A buffer stamped three hours ahead arrives one second into the recording.
  writer.appendSystemAudio(toneBuffer(origin(), 3 * 3600.0, 2));
  feed(1, 2, -1);
  writer.finishWriting();
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_LT(streams[1].endTime, 2.1);
  EXPECT_LT(writer.trackSummary().gapFilledSeconds, 0.1);
}

TEST_F(AudioWriterTest, ATrackThatGetsNothingIsKeptUpWithSilenceAsTheRecordingGoes) {
  const fs::path path = startRecording();
  // No system audio at all for 30 s: the system track follows the microphone with silence, at
  // most 15 s behind, and both end together.
  for (double t = 0; t < 30 - 1e-9; t += 0.01) {
    fakeClock.advance(0.01);
    writer.appendMicrophoneAudio(toneBuffer(origin(), t, 1));
  }
  EXPECT_NEAR(writer.trackSummary().gapFilledSeconds, 15.0, 0.02);
  writer.finishWriting();
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(streams[1].endTime, streams[0].endTime, 0.03);
  EXPECT_NEAR(streams[1].endTime, 30.0, 0.08);
}

struct GapCase {
  double gap;
  bool restarted;
  double filledSeconds;
  std::int64_t holes;

  std::string name() const {
    return "gap" + std::to_string(static_cast<int>(gap * 1000)) + "ms" + (restarted ? "AfterRestart" : "");
  }
  friend void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name(); }
};

class AudioWriterGapTest : public AudioWriterTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(AudioWriterGapTest, FillsHolesFromTheMinimumGapOn) {
  const GapCase c = GetParam();
  startRecording();
  writer.appendSystemAudio(toneBuffer(origin(), 0, 2));
  fakeClock.advance(c.gap + 1);
  if (c.restarted) writer.setSystemStreamRestarted(true);
  writer.appendSystemAudio(toneBuffer(origin(), 0.01 + c.gap, 2));
  const auto summary = writer.trackSummary();
  EXPECT_NEAR(summary.gapFilledSeconds, c.filledSeconds, 1e-9);
  EXPECT_EQ(summary.gapFillCount, c.holes);
  // Silence chunks are counted as written buffers: 10 s chunks for a 25 s hole.
  if (c.gap > 20) {
    EXPECT_EQ(summary.systemBuffers, 2 + 3);
  }
  writer.finishWriting();
}

INSTANTIATE_TEST_SUITE_P(Holes, AudioWriterGapTest,
                         ::testing::Values(GapCase{0.04, false, 0.0, 0}, GapCase{0.05, false, 0.05, 1},
                                           GapCase{0.3, false, 0.3, 1}, GapCase{25.0, true, 25.0, 1}),
                         [](const auto& info) { return info.param.name(); });

TEST_F(AudioWriterTest, AppendsOutsideAWritingSessionAreRefused) {
  EXPECT_FALSE(writer.startWriting());  // never configured
  EXPECT_FALSE(writer.appendMicrophoneAudio(toneBuffer(MediaTime::zero(), 0, 1)));
  EXPECT_FALSE(writer.appendSystemAudio(toneBuffer(MediaTime::zero(), 0, 2)));
  writer.finishWriting();  // never configured: returns quietly
  startRecording();
  EXPECT_TRUE(writer.appendMicrophoneAudio(toneBuffer(origin(), 0, 1)));
  writer.finishWriting();
  EXPECT_FALSE(writer.appendMicrophoneAudio(toneBuffer(origin(), 0.01, 1)));
  EXPECT_TRUE(writer.sessionStartTime().has_value());  // kept until reset
  writer.reset();
  EXPECT_FALSE(writer.sessionStartTime().has_value());
}

TEST_F(AudioWriterTest, AStartWithoutAFileLogsTheReasonRedacted) {
  std::vector<std::string> errors;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) {
    if (r.category == "AudioWriter" && r.level == platform::LogLevel::error) errors.push_back(r.message);
  });
  EXPECT_FALSE(writer.startWriting());
  platform::Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(errors, std::vector<std::string>{"Failed to start asset writer: <private>"});
}

TEST_F(AudioWriterTest, NeverTruncatesAnExistingRecordingAndNamesTheNewOneApart) {
  const fs::path wanted = folder.path() / "Standup_2025-03-04T09-05-07Z.mov";
  std::ofstream(wanted) << "an earlier recording";
  const fs::path first = writer.configure(wanted, kRate);
  EXPECT_EQ(first, folder.path() / "Standup-2_2025-03-04T09-05-07Z.mov");
  AudioWriter other(SystemAudioWatchdogConfiguration::standard, fakeClock.clock());
  const fs::path second = other.configure(wanted, kRate);
  EXPECT_EQ(second, folder.path() / "Standup-3_2025-03-04T09-05-07Z.mov");
  EXPECT_EQ(platform::readFile(wanted), "an earlier recording");
}

TEST_F(AudioWriterTest, AFailedStartRemovesOnlyTheFileItCreated) {
  const fs::path path = writer.configure(folder.path() / "Call.mov", kRate);
  ASSERT_TRUE(fs::exists(path));
  writer.reset();  // the capture engine gave up before writing
  EXPECT_FALSE(fs::exists(path));

  // A file that took the name after ours was removed is someone else's: never deleted.
  const fs::path again = writer.configure(folder.path() / "Call.mov", kRate);
  fs::remove(again);
  std::ofstream(again) << "not ours";
  writer.reset();
  EXPECT_EQ(platform::readFile(again), "not ours");

  // A recording that holds audio survives a reset.
  const fs::path recorded = startRecording("Kept.mov");
  feed(0, 0.5, -1);
  writer.reset();
  EXPECT_TRUE(fs::exists(recorded));
}

// A disk that fills up mid-recording, either a real 200 KiB tmpfs (about 8 s of this test's audio;
// needs the right to mount) or a write hook that refuses with ENOSPC past the same size.
class AudioWriterFullDiskTest : public AudioWriterTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    if (mounted) umount2(small.c_str(), MNT_DETACH);
  }
  fs::path small;
  bool mounted = false;
};

TEST_P(AudioWriterFullDiskTest, EndsTheFileAtItsLastWholeFragmentAndTellsTheOwner) {
  const bool realDisk = GetParam();
  constexpr std::size_t kDiskSize = 200 * 1024;
  small = folder.path() / "small";
  fs::create_directories(small);
  if (realDisk) {
    mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=200k") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  } else {
    auto written = std::make_shared<std::size_t>(0);
    writer.setWriteHookForTesting([written](std::size_t bytes) {
      if (*written + bytes > kDiskSize) return -ENOSPC;
      *written += bytes;
      return 0;
    });
  }
  std::mutex reportedLock;
  std::vector<MediaWriteFailure> reported;
  writer.setWriteFailureHandler([&](const MediaWriteFailure& f) {
    std::lock_guard guard(reportedLock);
    reported.push_back(f);
  });
  const fs::path path = writer.configure(small / "Full_2025-03-04T09-05-07Z.mov", kRate);
  ASSERT_TRUE(writer.startWriting());
  feed(0, 12, -1);
  const auto failure = writer.finishWriting();

  const MediaWriteFailure expected{ENOSPC, "No space left on device"};
  EXPECT_EQ(failure, expected);
  EXPECT_EQ(writer.writeFailure(), expected);
  {
    std::lock_guard guard(reportedLock);
    EXPECT_EQ(reported, std::vector<MediaWriteFailure>{expected});
  }
  // Audio after the failure is counted, never silently gone.
  EXPECT_GT(writer.trackSummary().micDrops, 0);
  // The file reads like one a crash left: cleanly, and decodable as far as it says it goes.
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_GE(streams[0].endTime, 4.9);
  EXPECT_LT(streams[0].endTime, 10.1);
  EXPECT_EQ(testing::ffprobeWarnings(path), "");
  EXPECT_NEAR(static_cast<double>(testing::decodeChannel(path, 0).size()) / kRate, streams[0].endTime, 0.05);
  // The tracks end where the file does, so the recording's stored duration is what it plays.
  const auto summary = writer.trackSummary();
  EXPECT_NEAR(summary.micSeconds, streams[0].endTime, 0.05);
  EXPECT_NEAR(summary.systemSeconds, streams[1].endTime, 0.05);

  // The next recording starts without the old failure.
  writer.setWriteHookForTesting({});
  startRecording("Next.mov");
  EXPECT_FALSE(writer.writeFailure().has_value());
  EXPECT_FALSE(writer.finishWriting().has_value());
}

INSTANTIATE_TEST_SUITE_P(Disks, AudioWriterFullDiskTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tmpfs" : "refusingHook"; });

// An encoder that fails part-way (out of memory, say) ends the file at its last whole fragment as a
// full disk does: the owner hears of it once, and the audio after it is counted, never silently gone.
TEST_F(AudioWriterTest, AFailingEncoderEndsTheFileAtItsLastWholeFragmentAndTellsTheOwner) {
  auto frames = std::make_shared<std::atomic<int>>(0);
  // Both tracks take about 94 frames a second: the encoder fails at about 7.5 s, after the first fragment.
  writer.setEncodeHookForTesting([frames] { return ++*frames > 700 ? AVERROR(ENOMEM) : 0; });
  std::mutex reportedLock;
  std::vector<MediaWriteFailure> reported;
  writer.setWriteFailureHandler([&](const MediaWriteFailure& f) {
    std::lock_guard guard(reportedLock);
    reported.push_back(f);
  });
  const fs::path path = startRecording("Encoder_2025-03-04T09-05-07Z.mov");
  feed(0, 12, -1);
  const auto failure = writer.finishWriting();

  const MediaWriteFailure expected{0, "Cannot allocate memory"};
  EXPECT_EQ(failure, expected);
  {
    std::lock_guard guard(reportedLock);
    EXPECT_EQ(reported, std::vector<MediaWriteFailure>{expected});
  }
  const auto summary = writer.trackSummary();
  EXPECT_GT(summary.micDrops + summary.systemDrops, 0);
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_GE(streams[0].endTime, 4.9);
  EXPECT_LT(streams[0].endTime, 7.6);
  EXPECT_EQ(testing::ffprobeWarnings(path), "");
}

TEST_F(AudioWriterTest, AStalledDiskNeitherHoldsUpTheCaptureThreadNorLosesAudio) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  writer.setWriteHookForTesting([armed, released](std::size_t) {
    if (*armed) released.wait();
    return 0;
  });
  const fs::path path = startRecording();
  *armed = true;
  // 12 s of audio, far faster than real time, while the disk hangs from the first fragment on.
  auto appending = std::async(std::launch::async, [&] { feed(0, 12, -1); });
  const bool returned = appending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned) << "the appends waited for the stalled disk";
  writer.finishWriting();
  const auto summary = writer.trackSummary();
  EXPECT_EQ(summary.micBuffers, 1200);
  EXPECT_EQ(summary.systemBuffers, 1200);
  EXPECT_EQ(summary.micDrops + summary.systemDrops, 0);
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(streams[1].endTime, 12.0, 0.08);
}

TEST_F(AudioWriterTest, AKilledWriterLeavesAFilePlayableUpToItsLastFragment) {
  const fs::path path = folder.path() / "Killed.mov";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AudioWriter crashing(SystemAudioWatchdogConfiguration::standard, fakeClock.clock());
    crashing.configure(path, kRate);
    if (!crashing.startWriting()) _exit(3);
    const MediaTime start = *crashing.sessionStartTime();
    for (double t = 0; t < 12.0; t += 0.01) {
      fakeClock.advance(0.01);
      crashing.appendMicrophoneAudio(toneBuffer(start, t, 1));
      crashing.appendSystemAudio(toneBuffer(start, t, 2));
    }
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) {
    EXPECT_EQ(s.codec, "aac");
    // Two complete 5 s fragments survive; the third was still in memory.
    EXPECT_GE(s.endTime, 9.9);
    EXPECT_LE(s.endTime, 12.1);
  }
  const auto mic = testing::decodeChannel(path, 0);
  EXPECT_GE(static_cast<double>(mic.size()) / kRate, 9.9);
}

}  // namespace
}  // namespace murmory::sonvelt
