#include "Sonvelt/VideoWriter.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "MediaTestSupport.h"
#include "Platform/Logger.h"

namespace murmory::sonvelt {
namespace {
namespace fs = std::filesystem;
using platform::MediaTime;
using testing::TempFolder;

MediaTime at(double seconds) { return MediaTime::fromSeconds(1000.0 + seconds, 1'000'000'000); }

// A still window (light grey with a grid of lines): the same picture every frame.
VideoFrame stillFrame(double seconds) {
  constexpr int width = 320;
  constexpr int height = 240;
  static const auto pixels = [] {
    auto p = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width * height * 3 / 2), 128);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) (*p)[static_cast<std::size_t>(y * width + x)] = (x % 16 == 0 || y % 16 == 0) ? 235 : 180;
    }
    return p;
  }();
  return VideoFrame{width, height, at(seconds), pixels};
}

VideoFrame frame(double seconds, int width = 320, int height = 240) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width * height * 3 / 2));
  // A moving bar, so the encoder has something to do.
  const int bar = static_cast<int>(seconds * 100) % width;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) (*pixels)[static_cast<std::size_t>(y * width + x)] = (x / 8 == bar / 8) ? 235 : 40;
  }
  std::fill(pixels->begin() + width * height, pixels->end(), 128);
  return VideoFrame{width, height, at(seconds), pixels};
}

struct CodecCase {
  bool useHEVC;
  const char* codec;
  const char* profile;

  friend void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.codec; }
};

class VideoWriterCodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoWriterCodecTest, WritesAVideoOnlyMovieThatFfprobeReadsCleanly) {
  const CodecCase c = GetParam();
  TempFolder folder;
  VideoWriter writer;
  const fs::path path = writer.configure(folder.path() / "Call_video.mov", 320, 240, 30, 500'000, c.useHEVC);
  writer.writeVideoFrame(frame(-0.5));  // before the start: dropped
  ASSERT_TRUE(writer.startWriting());
  for (int i = 0; i < 90; ++i) writer.writeVideoFrame(frame(i / 30.0));
  writer.writeVideoFrame(frame(1.0));  // a stamp already written: dropped
  writer.finishWriting();

  EXPECT_EQ(writer.frameCount(), 90);
  EXPECT_EQ(writer.videoStartTime(), at(0));
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].isVideo);
  EXPECT_EQ(streams[0].codec, c.codec);
  EXPECT_EQ(streams[0].width, 320);
  EXPECT_EQ(streams[0].packets, 90);
  EXPECT_NEAR(streams[0].firstTime, 0.0, 1e-6);
  EXPECT_NEAR(streams[0].endTime, 3.0, 0.04);
  EXPECT_EQ(testing::profileName(path, 0), c.profile);
  EXPECT_EQ(testing::ffprobeWarnings(path), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoWriterCodecTest,
                         ::testing::Values(CodecCase{false, "h264", "High"}, CodecCase{true, "hevc", "Main"}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST(VideoWriterTest, RepeatsTheLastFrameThroughAStallAndKeepsTimestampsIncreasing) {
  TempFolder folder;
  VideoWriter writer;
  const fs::path path = writer.configure(folder.path() / "Stall_video.mov", 320, 240, 30, 500'000, false);
  ASSERT_TRUE(writer.startWriting());
  writer.writeVideoFrame(frame(0));
  // Ticks every 0.5 s with no new frame: repeats at 1.0, 2.0 and 3.0 only.
  int repeats = 0;
  for (double t = 0.5; t <= 3.01; t += 0.5) repeats += writer.repeatLastFrameIfStalled(at(t)) ? 1 : 0;
  EXPECT_EQ(repeats, 3);
  writer.writeVideoFrame(frame(2.9995));  // captured before the repeat at 3.0: placed 1 ms after it
  writer.writeVideoFrame(frame(3.3));
  writer.finishWriting();

  EXPECT_EQ(writer.frameCount(), 3);
  EXPECT_EQ(writer.repeatedFrameCount(), 3);
  auto times = testing::packetTimes(path, 0);
  std::sort(times.begin(), times.end());
  const std::vector<double> expected{0.0, 1.0, 2.0, 3.0, 3.001, 3.3};
  ASSERT_EQ(times.size(), expected.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-4) << i;
}

// A stall is logged once ten repeats came without the capture's word that the window is unchanged
// (the capture failed or stopped), and its end only then; a window the capture says holds still is
// no stall, and neither are the repeats before it fell silent.
TEST(VideoWriterTest, StallsOfTenRepeatsOrMoreAreLoggedOnceWhenTheyStartAndWhenTheyEnd) {
  struct Case {
    int repeats;
    int stillUntil;  // the capture says the window is unchanged before each repeat up to this second
    bool logged;
    int loggedAfterSeconds;
  };
  for (const Case c : {Case{9, 0, false, 0}, Case{10, 0, true, 10}, Case{12, 0, true, 10}, Case{40, 40, false, 0},
                       Case{20, 5, true, 16}, Case{15, 5, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.repeats << " repeats, still until " << c.stillUntil);
    std::vector<platform::LogRecord> records;
    std::mutex recordsLock;
    platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) {
      std::lock_guard guard(recordsLock);
      records.push_back(r);
    });
    TempFolder folder;
    VideoWriter writer;
    writer.configure(folder.path() / "Stall_video.mov", 320, 240, 30, 500'000, false);
    ASSERT_TRUE(writer.startWriting());
    writer.writeVideoFrame(frame(0));
    for (int i = 1; i <= c.repeats; ++i) {
      if (i <= c.stillUntil) writer.noteWindowUnchanged(at(i - 0.4));
      ASSERT_TRUE(writer.repeatLastFrameIfStalled(at(i)));
    }
    writer.writeVideoFrame(frame(c.repeats + 0.5));
    writer.finishWriting();
    platform::Logger::setSinkForTesting(nullptr);

    auto count = [&](const std::string& category, const std::string& message) {
      return std::count_if(records.begin(), records.end(),
                           [&](const auto& r) { return r.category == category && r.message == message; });
    };
    const long expected = c.logged ? 1 : 0;
    const std::string stalled = "No new video frames for " + std::to_string(c.loggedAfterSeconds) + " s: repeating the last frame";
    EXPECT_EQ(count("VideoWriter", stalled), expected) << c.repeats;
    EXPECT_EQ(count("Sonvelt", "VideoWriter: no new video frames for a while, repeating the last frame"), expected)
        << c.repeats;
    const std::string resumed = "frames resumed after a stall filled with " + std::to_string(c.repeats) + " repeated frames";
    EXPECT_EQ(count("VideoWriter", "Video " + resumed), expected) << c.repeats;
    EXPECT_EQ(count("Sonvelt", "VideoWriter: " + resumed), expected) << c.repeats;
    EXPECT_EQ(count("Sonvelt", "VideoWriter: Setting isWriting=false and marking video input as finished"), 1);
    EXPECT_EQ(count("Sonvelt", "VideoWriter: finishWriting completed, status after: 2, error: nil"), 1);
  }
}

TEST(VideoWriterTest, LogsItsConfigurationWithItsCodecAndAFailedStartWithThePathRedacted) {
  std::vector<std::string> lines;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) {
    if (r.category == "VideoWriter" && r.level >= platform::LogLevel::info) lines.push_back(r.message);
  });
  TempFolder folder;
  VideoWriter unconfigured;
  EXPECT_FALSE(unconfigured.startWriting());
  VideoWriter writer;
  writer.configure(folder.path() / "Log_video.mov", 320, 240, 30, 2'500'000, false);
  platform::Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to start asset writer: <private>",
                                             "Video writer configured: 320x240 @ 30.000000fps, 2500kbps, H.264 (video-only)"}));
}

TEST(VideoWriterTest, ScalesFramesOfAnotherSizeAndNeverTruncatesAnExistingFile) {
  TempFolder folder;
  const fs::path wanted = folder.path() / "Taken_video.mov";
  { std::ofstream(wanted) << "keep me"; }
  VideoWriter writer;
  const fs::path path = writer.configure(wanted, 320, 240, 30, 500'000, false);
  EXPECT_EQ(path, folder.path() / "Taken_video-2.mov");
  ASSERT_TRUE(writer.startWriting());
  for (int i = 0; i < 10; ++i) writer.writeVideoFrame(frame(i / 30.0, 640, 360));
  writer.finishWriting();
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].width, 320);
  EXPECT_EQ(streams[0].height, 240);
  std::ifstream in(wanted);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(VideoWriterTest, ResetWithoutFramesRemovesTheFileItCreated) {
  TempFolder folder;
  VideoWriter writer;
  const fs::path path = writer.configure(folder.path() / "Failed_video.mov", 320, 240, 30, 500'000, false);
  ASSERT_TRUE(writer.startWriting());
  writer.startRepeatingStalledFrames();
  writer.reset();  // the capture never started
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(writer.frameCount(), 0);
  EXPECT_FALSE(writer.videoStartTime().has_value());
}

// The first decoded frame of `movie` as 8-bit 4:2:0 planes of `width` x `height`; empty when short.
std::vector<std::uint8_t> firstFrame(const fs::path& movie, int width = 320, int height = 240) {
  const std::string command = "ffmpeg -v error -i '" + movie.string() + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p - 2>/dev/null";
  std::vector<std::uint8_t> bytes;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    pclose(pipe);
  }
  if (bytes.size() < static_cast<std::size_t>(width * height * 3 / 2)) bytes.clear();
  return bytes;
}

// Mean of the first decoded frame's U and V planes.
std::pair<double, double> meanChroma(const fs::path& movie) {
  const auto bytes = firstFrame(movie);
  const std::size_t luma = 320 * 240;
  const std::size_t quarter = luma / 4;
  if (bytes.empty()) return {-1, -1};
  double u = 0;
  double v = 0;
  for (std::size_t i = 0; i < quarter; ++i) {
    u += bytes[luma + i];
    v += bytes[luma + quarter + i];
  }
  return {u / static_cast<double>(quarter), v / static_cast<double>(quarter)};
}

// A document window's text, as lines of word-sized dark blocks on white, stays sharp in its HEVC
// key picture at a few kilobytes. (Coded with nothing smaller than 16x16 blocks it took three
// times the bytes at 42 dB, and a still window repeats its key picture every 2 s.)
TEST(VideoWriterTest, AStillDocumentWindowsKeyPictureIsSharpAndSmall) {
  constexpr int width = 640;
  constexpr int height = 360;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width * height * 3 / 2), 128);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) (*pixels)[static_cast<std::size_t>(y * width + x)] = y < 40 ? 70 : 235;
  }
  unsigned seed = 7;
  for (int line = 80; line + 12 < height; line += 28) {
    for (int x = 40; x < width - 60;) {
      seed = seed * 1103515245 + 12345;
      const int word = 20 + static_cast<int>((seed >> 16) % 90);
      for (int y = line; y < line + 12; ++y) {
        for (int dx = 0; dx < word && x + dx < width; ++dx) (*pixels)[static_cast<std::size_t>(y * width + x + dx)] = 30;
      }
      x += word + 12;
    }
  }
  TempFolder folder;
  VideoWriter writer;
  const fs::path path = writer.configure(folder.path() / "Document_video.mov", width, height, 30, 5'000'000, true);
  ASSERT_TRUE(writer.startWriting());
  writer.writeVideoFrame(VideoFrame{width, height, at(0), pixels});
  writer.finishWriting();

  EXPECT_LT(fs::file_size(path), 8'000u);
  const auto decoded = firstFrame(path, width, height);
  ASSERT_FALSE(decoded.empty());
  double squares = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(width * height); ++i) {
    const double d = static_cast<double>(decoded[i]) - (*pixels)[i];
    squares += d * d;
  }
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / (width * height)));
  EXPECT_GE(psnr, 48.0);
}

TEST(VideoWriterTest, AGreyWindowStaysGreyWithEitherCodecAndWhenScaled) {
  struct Case {
    bool useHEVC;
    int width;
    int height;
  };
  for (const Case c : {Case{false, 320, 240}, Case{false, 640, 360}, Case{true, 320, 240}}) {
    TempFolder folder;
    VideoWriter writer;
    const fs::path path = writer.configure(folder.path() / "Grey_video.mov", 320, 240, 30, 500'000, c.useHEVC);
    ASSERT_TRUE(writer.startWriting());
    for (int i = 0; i < 10; ++i) writer.writeVideoFrame(frame(i / 30.0, c.width, c.height));  // chroma 128: grey
    writer.finishWriting();
    const auto [u, v] = meanChroma(path);
    EXPECT_NEAR(u, 128, 2) << c.useHEVC << " " << c.width;
    EXPECT_NEAR(v, 128, 2) << c.useHEVC << " " << c.width;
  }
}

// Key frames come at most 2 s apart in video time however the frames arrive: every frame, only the
// stall timer's repeats of a still window, or stamps that jitter around the frame period. Fragments
// are cut every 5 s and hold several key frames; between key frames a still window costs skipped
// blocks.
TEST(VideoWriterTest, KeyFramesComeEveryTwoSecondsByTimeInFragmentsOfFiveSeconds) {
  enum class Feed { everyFrame, repeatsOnly, jittered };
  const struct {
    const char* name;
    bool useHEVC;
    Feed feed;
  } cases[] = {
      {"every frame, H.264", false, Feed::everyFrame},
      {"every frame, HEVC", true, Feed::everyFrame},
      {"one frame and the stall timer's repeats, H.264", false, Feed::repeatsOnly},
      {"one frame and the stall timer's repeats, HEVC", true, Feed::repeatsOnly},
      {"jittered stamps, H.264", false, Feed::jittered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    VideoWriter writer;
    const fs::path path = writer.configure(folder.path() / "Still_video.mov", 320, 240, 30, 2'500'000, c.useHEVC);
    ASSERT_TRUE(writer.startWriting());
    for (int i = 0; i < 12 * 30; ++i) {
      const double t = i / 30.0;
      if (c.feed == Feed::repeatsOnly && i > 0) {
        if (i % 15 == 0) writer.repeatLastFrameIfStalled(at(t));  // the timer's ticks, every 0.5 s
        continue;
      }
      // Up to 4 ms early or late, as capture stamps come.
      writer.writeVideoFrame(stillFrame(c.feed == Feed::jittered ? t + 0.004 * std::sin(i * 1.7) : t));
    }
    writer.finishWriting();

    const auto summary = testing::keyFrames(path, 0);
    ASSERT_EQ(summary.keyTimes.size(), 6u);
    for (std::size_t i = 0; i < summary.keyTimes.size(); ++i) {
      EXPECT_NEAR(summary.keyTimes[i], 2.0 * static_cast<double>(i), c.feed == Feed::jittered ? 0.01 : 1e-3) << i;
    }
    const auto fragments = testing::fragmentStartTimes(path);
    ASSERT_EQ(fragments.size(), 3u);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_NEAR(fragments[i], 5.0 * static_cast<double>(i), 0.04) << i;
    }
    if (c.feed == Feed::everyFrame && !c.useHEVC) {
      ASSERT_EQ(summary.otherPackets, 12 * 30 - 6);
      EXPECT_LT(summary.otherBytes / summary.otherPackets, 64);
    }
  }
}

// A still window's repeats are copies of what the encoder already made of its picture: a key frame
// of it and the picture coded after that key frame, in turn. The window shows another picture first,
// so the held key frame is one forced by time later in the movie. Only the pictures and the repeats
// up to the one after the held key frame are encoded; the movie decodes cleanly as that picture
// throughout, keeps a key frame every 2 s, and goes on cleanly with the next picture whether the
// still stretch ended on a copied key frame or on a copied after-key picture.
// A writer that has fallen a second behind the capture (a key frame on a busy processor) still has
// frames to write: the stall timer repeats nothing meanwhile, which would be stamped after them and
// push every frame waiting to a millisecond after it.
TEST(VideoWriterTest, AWriterBehindRepeatsNothingWhileFramesWaitForIt) {
  TempFolder folder;
  VideoWriter writer([] { return at(1.2); });  // the host clock, a second past the first frame
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto encoded = std::make_shared<std::atomic<int>>(0);
  writer.setEncodeHookForTesting([encoded, released] {
    if ((*encoded)++ == 0) released.wait();
    return 0;
  });
  const fs::path path = writer.configure(folder.path() / "Behind_video.mov", 320, 240, 30, 500'000, false);
  ASSERT_TRUE(writer.startWriting());
  writer.startRepeatingStalledFrames();
  for (int i = 0; i < 10; ++i) writer.writeVideoFrame(frame(i / 30.0));
  // Longer than the timer's period: its tick is due as soon as the first frame is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  release.set_value();
  // Written before the finish, which would stop the timer first.
  for (int i = 0; i < 3000 && writer.frameCount() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  writer.finishWriting();

  EXPECT_EQ(writer.frameCount(), 10);
  EXPECT_EQ(writer.repeatedFrameCount(), 0);
  auto times = testing::packetTimes(path, 0);
  std::sort(times.begin(), times.end());
  ASSERT_EQ(times.size(), 10u);
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], static_cast<double>(i) / 30, 1e-4) << i;
}

TEST(VideoWriterTest, AStillWindowsRepeatsAreNotEncodedAgainAndPlayBackAsItsPicture) {
  const struct {
    const char* name;
    bool useHEVC;
    double stillUntil;  // the last repeat
    std::vector<double> keyTimes;
  } cases[] = {
      {"H.264, ending on a key frame", false, 4.5, {0, 2.5, 4.5, 5.0}},
      {"H.264, ending after a key frame", false, 5.5, {0, 2.5, 4.5}},
      {"HEVC, ending on a key frame", true, 4.5, {0, 2.5, 4.5, 5.0}},
      {"HEVC, ending after a key frame", true, 5.5, {0, 2.5, 4.5}},
  };
  auto flat = [](std::uint8_t luma) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(320 * 240 * 3 / 2, 128);
    std::fill(pixels->begin(), pixels->begin() + 320 * 240, luma);
    return pixels;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    VideoWriter writer;
    auto encoded = std::make_shared<std::atomic<int>>(0);
    writer.setEncodeHookForTesting([encoded] {
      ++*encoded;
      return 0;
    });
    const fs::path path = writer.configure(folder.path() / "Still_video.mov", 320, 240, 30, 500'000, c.useHEVC);
    ASSERT_TRUE(writer.startWriting());
    // A corner that then changes (not a new scene, which an encoder may make a key frame of).
    auto first = std::make_shared<std::vector<std::uint8_t>>(*stillFrame(0).pixels);
    for (int y = 0; y < 32; ++y) std::fill_n(first->begin() + y * 320, 32, 40);
    writer.writeVideoFrame({320, 240, at(0), first});
    writer.writeVideoFrame(stillFrame(0.5));
    for (double t = 1.0; t <= c.stillUntil + 0.01; t += 0.5) writer.repeatLastFrameIfStalled(at(t));  // the timer's ticks
    for (int i = 0; i < 3; ++i) writer.writeVideoFrame({320, 240, at(c.stillUntil + 0.5 + i / 30.0), flat(60)});
    writer.finishWriting();

    const auto repeats = static_cast<int>(c.stillUntil - 0.5);
    EXPECT_EQ(writer.repeatedFrameCount(), repeats);
    // The two pictures, the repeats up to the one after the key frame at 2.5 s, the next picture's
    // three frames.
    EXPECT_EQ(encoded->load(), 8);
    EXPECT_EQ(testing::decodeErrors(path), "");
    const auto frames = testing::frameLuma(path, 0);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(repeats + 5));
    for (std::size_t i = 2; i <= static_cast<std::size_t>(repeats + 1); ++i) EXPECT_NEAR(frames[i].luma, frames[1].luma, 0.5) << i;
    for (std::size_t i = frames.size() - 3; i < frames.size(); ++i) EXPECT_NEAR(frames[i].luma, 60, 2) << i;
    const auto keys = testing::keyFrames(path, 0).keyTimes;
    ASSERT_EQ(keys.size(), c.keyTimes.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(keys[i], c.keyTimes[i], 1e-3) << i;
  }
}

TEST(VideoWriterTest, AFullDiskEndsTheMovieAtItsLastWholeFragmentAndTellsTheOwner) {
  TempFolder folder;
  VideoWriter writer;
  // The disk fills a little after the first fragment (0-5 s) was written.
  auto written = std::make_shared<std::size_t>(0);
  auto limit = std::make_shared<std::size_t>(SIZE_MAX);
  writer.setWriteHookForTesting([written, limit](std::size_t bytes) {
    if (*written + bytes > *limit) return -ENOSPC;
    *written += bytes;
    return 0;
  });
  std::vector<MediaWriteFailure> reported;
  writer.setWriteFailureHandler([&](const MediaWriteFailure& f) { reported.push_back(f); });
  const fs::path path = writer.configure(folder.path() / "Full_video.mov", 320, 240, 30, 300'000, false);
  ASSERT_TRUE(writer.startWriting());
  for (int i = 0; i < 7 * 30; ++i) writer.writeVideoFrame(frame(i / 30.0));
  ASSERT_EQ(writer.repeatLastFrameIfStalled(at(0)), false);  // in turn: the frames above are written
  *limit = *written + 1;  // the first fragment is on disk; the next one will not fit
  for (int i = 7 * 30; i < 12 * 30; ++i) writer.writeVideoFrame(frame(i / 30.0));
  const auto failure = writer.finishWriting();

  const MediaWriteFailure expected{ENOSPC, "No space left on device"};
  EXPECT_EQ(failure, expected);
  EXPECT_EQ(writer.writeFailure(), expected);
  EXPECT_EQ(reported, std::vector<MediaWriteFailure>{expected});
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NEAR(streams[0].endTime, 5.0, 0.04);
  EXPECT_EQ(testing::ffprobeWarnings(path), "");
}

TEST(VideoWriterTest, AFailingEncoderEndsTheMovieAtItsLastWholeFragmentAndTellsTheOwner) {
  TempFolder folder;
  VideoWriter writer;
  auto frames = std::make_shared<std::atomic<int>>(0);
  writer.setEncodeHookForTesting([frames] { return ++*frames > 7 * 30 ? AVERROR(ENOMEM) : 0; });
  std::vector<MediaWriteFailure> reported;
  writer.setWriteFailureHandler([&](const MediaWriteFailure& f) { reported.push_back(f); });
  const fs::path path = writer.configure(folder.path() / "Encoder_video.mov", 320, 240, 30, 300'000, false);
  ASSERT_TRUE(writer.startWriting());
  for (int i = 0; i < 12 * 30; ++i) writer.writeVideoFrame(frame(i / 30.0));
  const auto failure = writer.finishWriting();

  const MediaWriteFailure expected{0, "Cannot allocate memory"};
  EXPECT_EQ(failure, expected);
  EXPECT_EQ(reported, std::vector<MediaWriteFailure>{expected});
  EXPECT_EQ(writer.frameCount(), 7 * 30);
  const auto streams = testing::probe(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NEAR(streams[0].endTime, 5.0, 0.04);
  EXPECT_EQ(testing::ffprobeWarnings(path), "");
}

// The writer's notices and errors, as it logs them, into `lines` (under `lock`) until the sink is reset.
static void keepWriterNotices(std::vector<std::string>& lines, std::mutex& lock) {
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) {
    std::lock_guard guard(lock);
    if (r.category == "VideoWriter" && r.level >= platform::LogLevel::notice) lines.push_back(r.message);
  });
}

TEST(VideoWriterTest, AStalledWriterNeitherHoldsUpTheCaptureThreadNorDelaysTheAudio) {
  TempFolder folder;
  std::vector<std::string> lines;
  std::mutex linesLock;
  keepWriterNotices(lines, linesLock);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  VideoWriter video;
  video.setWriteHookForTesting([armed, released](std::size_t) {
    if (*armed) released.wait();
    return 0;
  });
  AudioWriter audio;
  video.configure(folder.path() / "Stuck_video.mov", 320, 240, 30, 300'000, false);
  audio.configure(folder.path() / "Stuck.mov", 48000);
  ASSERT_TRUE(video.startWriting());
  ASSERT_TRUE(audio.startWriting());
  *armed = true;  // the video's disk hangs from its first fragment on
  const platform::MediaTime origin = *audio.sessionStartTime();
  // One capture thread hands over 12 s of frames and audio, faster than real time.
  auto capturing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 12 * 30; ++i) {
      video.writeVideoFrame(frame(i / 30.0));
      for (int k = 0; k < 3; ++k) {
        const platform::MediaTime t = origin + platform::MediaTime{(i * 3 + k) * 16, 1000};
        EXPECT_TRUE(audio.appendMicrophoneAudio({{48000, 1}, t, std::vector<float>(768, 0.1f)}));
      }
    }
  });
  const bool returned = capturing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // All the audio is written while the video is still stuck.
  const auto summary = audio.trackSummary();
  release.set_value();
  ASSERT_TRUE(returned) << "the capture thread waited for the stalled video writer";
  EXPECT_EQ(summary.micBuffers, 12 * 30 * 3);
  EXPECT_GT(video.droppedFrameCount(), 0);
  video.finishWriting();
  audio.finishWriting();
  platform::Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(video.frameCount() + video.droppedFrameCount(), 12 * 30);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "The video writer is stalled; frames are dropped until it catches up"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "The video writer is behind: dropping frames"), 1);
  // The drops went on to the end: their total is told as the writing ends, never as caught up.
  const auto dropped = std::to_string(video.droppedFrameCount());
  const auto starting = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_EQ(starting("The video writer was still dropping frames as the writing ended: "), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(starting("The video writer caught up after dropping "), 0) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "The video writer dropped " + dropped + " of the 360 frames handed to it") !=
              lines.end())
      << ::testing::PrintToString(lines);
}

// An encoder slower than the frames, after one frame it was stuck on, is no longer stuck: the
// capture waits for it again and it writes every frame from then on, where taking frames until the
// backlog was gone left it dropping every other one to the end. The drops are one run, told as it
// begins and once with its total.
TEST(VideoWriterTest, ASlowEncoderAfterAStuckFrameIsPacedAgainAndItsDropsToldOnceWithTheirTotal) {
  TempFolder folder;
  std::vector<std::string> lines;
  std::mutex linesLock;
  keepWriterNotices(lines, linesLock);
  VideoWriter video;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto encoded = std::make_shared<std::atomic<int>>(0);
  // The first frame is stuck until the capture has dropped one; then each takes a few milliseconds.
  video.setEncodeHookForTesting([encoded, released] {
    if ((*encoded)++ == 0) released.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return 0;
  });
  video.configure(folder.path() / "Slow_video.mov", 320, 240, 30, 300'000, false);
  ASSERT_TRUE(video.startWriting());
  bool freed = false;
  int afterTheStuckOne = 0, refusedAfterIt = 0;  // frames handed in once two more were written
  int refused = 0;
  for (int i = 0; i < 10 * 30; ++i) {
    const bool unstuck = video.frameCount() >= 3;
    const bool taken = video.writeVideoFrame(frame(i / 30.0));
    refused += taken ? 0 : 1;
    if (unstuck) {
      ++afterTheStuckOne;
      refusedAfterIt += taken ? 0 : 1;
    }
    if (!freed && video.droppedFrameCount() > 0) {
      release.set_value();
      freed = true;
      // The rest are handed in once the writer is past the stuck frame and the next two.
      for (int wait = 0; wait < 3000 && video.frameCount() < 3; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!freed) release.set_value();
  video.finishWriting();
  platform::Logger::setSinkForTesting(nullptr);
  ASSERT_TRUE(freed);
  EXPECT_EQ(video.frameCount() + video.droppedFrameCount(), 10 * 30);
  EXPECT_EQ(refused, video.droppedFrameCount());  // the capture is told of each drop, to count it
  EXPECT_GT(afterTheStuckOne, 0);
  EXPECT_EQ(refusedAfterIt, 0) << "of " << afterTheStuckOne;
  const auto count = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_EQ(count("The video writer is behind: dropping frames"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(count("The video writer caught up after dropping " + std::to_string(video.droppedFrameCount()) + " of "), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count("The video writer was still dropping frames as the writing ended: "), 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(count("The video writer dropped " + std::to_string(video.droppedFrameCount()) + " of the 300 frames"), 1);
}

// Killed 12 s into a window that keeps changing, or into one that holds still (one frame, then the
// stall timer's repeats a second apart), the movie keeps all but its last fragment.
TEST(VideoWriterTest, AKilledWriterLeavesAMoviePlayableUpToItsLastFragment) {
  const struct {
    const char* name;
    bool useHEVC;
    bool still;
    const char* codec;
  } cases[] = {
      {"changing window, H.264", false, false, "h264"},
      {"still window, H.264", false, true, "h264"},
      {"still window, HEVC", true, true, "hevc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path path = folder.path() / "Killed_video.mov";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      VideoWriter writer;
      writer.configure(path, 320, 240, 30, 300'000, c.useHEVC);
      if (!writer.startWriting()) _exit(3);
      if (c.still) {
        writer.writeVideoFrame(stillFrame(0));
        // Each repeat is answered once written, as the frames before it.
        for (double t = 0.5; t <= 12.01; t += 0.5) writer.repeatLastFrameIfStalled(at(t));
      } else {
        for (int i = 0; i < 12 * 30; ++i) writer.writeVideoFrame(frame(i / 30.0));
      }
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto streams = testing::probe(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, c.codec);
    // Fragments are cut every 5 s; the frames were handed in paced by the writer, so at least the
    // fragments up to 10 s were written before the kill (the last of them holds a frame at 9 s or
    // later, whose length the cut fragment may not say).
    const auto times = testing::packetTimes(path, 0);
    ASSERT_FALSE(times.empty());
    EXPECT_GE(*std::max_element(times.begin(), times.end()), 8.99);
    EXPECT_LE(streams[0].endTime, 12.1);
  }
}

}  // namespace
}  // namespace murmory::sonvelt
