#include "Platform/VideoFrameDecoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/Concurrency.h"
#include "support/MadeVideos.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

namespace fs = std::filesystem;
using murmory::testing::TempFolder;

// 8 s at 5 frames a second (a frame every 200 ms), a keyframe every 2 s; frame n is grey level n.
class VideoFrameDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    ASSERT_TRUE(murmory::testing::makeCountingVideo(counting(), 8, 5, 10));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path counting() { return folder_->path() / "counting.mp4"; }
  static TempFolder* folder_;
};
TempFolder* VideoFrameDecoderTest::folder_ = nullptr;

// The frame a picture shows, from its grey level; -1 when it matches none.
int frameShown(const cv::Mat& picture) {
  const double grey = cv::mean(picture)[0];
  for (int n = 0; n < 47; ++n)
    if (std::abs(grey - murmory::testing::countingGrey(n)) < 1.5) return n;
  return -1;
}

VideoDecodeErrorCode openError(const fs::path& path, VideoFrameDecoderOptions options = {}) {
  try {
    VideoFrameDecoder::open(path, options);
  } catch (const VideoDecodeError& e) {
    return e.code();
  }
  ADD_FAILURE() << path << " opened";
  return VideoDecodeErrorCode::decodeFailed;
}

bool isCancellation(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConcurrencyError& e) {
    return e.code() == ConcurrencyErrorCode::cancelled;
  }
  return false;
}

TEST_F(VideoFrameDecoderTest, AnswersEachTimeWithThePictureOfThatTimeForwardAndBack) {
  // The same answers whether the codec decodes on one thread or several (frames then come out
  // of the decoder a few packets late).
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    VideoFrameDecoderOptions options;
    options.codecThreads = threads;
    auto decoder = VideoFrameDecoder::open(counting(), options);
    EXPECT_EQ(decoder->durationMs(), 8000);
    struct Case {
      std::int64_t atMs, toleranceMs, timeMs;
    } cases[] = {
        {0, 0, 0},
        {500, 0, 400},      // between frames: the one on screen
        {1000, 0, 1000},
        {1000, 200, 1000},  // asked again
        {1300, 200, 1200},  // the first picture inside the window
        {3900, 0, 3800},    // past a keyframe
        {4100, 100, 4000},  // the keyframe itself lies in the window
        {7900, 0, 7800},    // the last picture
        {600, 0, 600},      // behind: back to an earlier keyframe
        {-50, 0, 0},        // negative counts as 0
        {7999, 0, 7800},    // the last picture is on screen to the end
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.atMs);
      const auto frame = decoder->frameAt(c.atMs, c.toleranceMs, {});
      EXPECT_EQ(frame.timeMs, c.timeMs);
      EXPECT_EQ(frame.image.type(), CV_8UC3);
      EXPECT_EQ(frame.image.size(), cv::Size(320, 240));
      EXPECT_EQ(frameShown(frame.image), c.timeMs / 200);
    }
    try {
      decoder->frameAt(9000, 200, {});
      ADD_FAILURE() << "a picture after the end";
    } catch (const VideoDecodeError& e) {
      EXPECT_EQ(e.code(), VideoDecodeErrorCode::decodeFailed);
    }
    EXPECT_EQ(decoder->frameAt(2000, 0, {}).timeMs, 2000);  // still usable after the end
  }
}

// With a keyframe every other frame (a still window's recording: its picture, repeats and a
// keyframe every 2 s) a decoder's threads already hold the next keyframe when an answer comes out,
// and it decodes on to it instead of seeking: the pictures must be those of a decoder on one
// thread, which holds nothing ahead and seeks.
TEST_F(VideoFrameDecoderTest, DecodingOnToAKeyframeItHoldsGivesThePicturesASeekGives) {
  TempFolder folder;
  const fs::path video = folder.path() / "close-keyframes.mp4";
  ASSERT_TRUE(murmory::testing::makeCountingVideo(video, 4, 5, 2));  // keyframes every 400 ms
  VideoFrameDecoderOptions threaded, single;
  threaded.codecThreads = 3;
  single.codecThreads = 1;
  auto a = VideoFrameDecoder::open(video, threaded);
  auto b = VideoFrameDecoder::open(video, single);
  const struct {
    std::int64_t atMs, toleranceMs;
  } requests[] = {{0, 0},      {400, 0},   {700, 150},  {1000, 300}, {1300, 450}, {1400, 0}, {1700, 500},
                  {2000, 90},  {2400, 100}, {2700, 350}, {3100, 50},  {3500, 600}, {3900, 0}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.atMs);
    const auto threadedFrame = a->frameAt(r.atMs, r.toleranceMs, {});
    EXPECT_EQ(threadedFrame.timeMs, b->frameAt(r.atMs, r.toleranceMs, {}).timeMs);
    EXPECT_EQ(frameShown(threadedFrame.image), threadedFrame.timeMs / 200);
  }
}

// Samples whose window holds a keyframe are answered by it, the pictures in between read past
// undecoded; a request after them for a picture that is no keyframe must still get its own
// picture, not the next keyframe the decoder was given instead.
TEST_F(VideoFrameDecoderTest, KeyframeSamplesAndThePicturesBetweenThem) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    VideoFrameDecoderOptions options;
    options.codecThreads = threads;
    auto decoder = VideoFrameDecoder::open(counting(), options);
    struct Case {
      std::int64_t atMs, toleranceMs, timeMs;
    } cases[] = {
        {0, 1000, 0},      {2000, 1000, 2000}, {2300, 0, 2200},   // right after a keyframe sample
        {4000, 1000, 4000}, {5500, 1000, 6000}, {5900, 0, 5800},  // the keyframe later in the window
        {6600, 700, 6000},                                        // the keyframe held
        {7000, 900, 6200},  {7900, 0, 7800},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.atMs);
      const auto frame = decoder->frameAt(c.atMs, c.toleranceMs, {});
      EXPECT_EQ(frame.timeMs, c.timeMs);
      EXPECT_EQ(frameShown(frame.image), c.timeMs / 200);
    }
  }
}

TEST_F(VideoFrameDecoderTest, TakesTheDurationFromThePacketsWhenTheContainerHasNone) {
  const fs::path piped = folder_->path() / "piped.mkv";
  ASSERT_TRUE(murmory::testing::makeCountingVideo(piped, 8, 5, 10, "320x240", "matroska", true));
  auto decoder = VideoFrameDecoder::open(piped);
  EXPECT_NEAR(decoder->durationMs(), 8000, 200);  // the last packet may carry no duration of its own
  for (std::int64_t at : {5000, 1000, 1200}) {
    const auto frame = decoder->frameAt(at, 0, {});
    EXPECT_EQ(frame.timeMs, at);
    EXPECT_EQ(frameShown(frame.image), at / 200);
  }
}

TEST_F(VideoFrameDecoderTest, ScalesToTheLargestSideAndTurnsByTheDisplayMatrix) {
  const fs::path wide = folder_->path() / "wide.mp4";
  // White top-left corner on black, 1280 x 720.
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-f", "lavfi", "-i",
                                           "color=c=black:s=1280x720:r=5:d=1,drawbox=x=0:y=0:w=320:h=180:c=white:t=fill",
                                           "-c:v", "libx264", "-movflags", "+faststart", wide.string()}));
  const fs::path turned = folder_->path() / "turned.mp4";
  fs::copy_file(wide, turned);
  ASSERT_TRUE(murmory::testing::setQuarterTurnClockwise(turned));
  const auto brightAt = [](const cv::Mat& picture, double x, double y) {
    return picture.at<cv::Vec3b>(static_cast<int>(y * picture.rows), static_cast<int>(x * picture.cols))[0] > 200;
  };
  struct Case {
    fs::path file;
    int maxDimension;
    cv::Size size;
    bool turned;
  } cases[] = {
      {wide, 320, {320, 180}, false},   {wide, 1920, {1280, 720}, false}, {wide, 0, {1280, 720}, false},
      {turned, 320, {180, 320}, true},  {turned, 0, {720, 1280}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " " + std::to_string(c.maxDimension));
    auto decoder = VideoFrameDecoder::open(c.file, {.maxDimension = c.maxDimension});
    const auto picture = decoder->frameAt(0, 0, {}).image;
    EXPECT_EQ(picture.size(), c.size);
    // A quarter turn clockwise takes the top-left corner to the top right.
    EXPECT_EQ(brightAt(picture, 0.05, 0.05), !c.turned);
    EXPECT_EQ(brightAt(picture, 0.95, 0.05), c.turned);
    EXPECT_FALSE(brightAt(picture, 0.05, 0.95));
  }
}

TEST_F(VideoFrameDecoderTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  TempFolder folder;
  const fs::path fifo = folder / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = folder / "link.mp4";
  fs::create_symlink(counting(), link);
  const fs::path loop = folder / "loop.mp4";
  fs::create_symlink(loop, loop);
  fs::create_directory(folder / "folder.mp4");
  for (const fs::path& path : {fifo, link, loop, folder / "folder.mp4", folder / "missing.mp4", fs::path("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(openError(path), VideoDecodeErrorCode::notAFile);
  }
}

TEST_F(VideoFrameDecoderTest, RefusesFilesThatAreNoVideoOrTooLarge) {
  TempFolder folder;
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  };
  EXPECT_EQ(openError(write("empty.mp4", "")), VideoDecodeErrorCode::unreadable);
  EXPECT_EQ(openError(write("text.mp4", std::string(4096, 'x'))), VideoDecodeErrorCode::unreadable);
  // Headers announcing enormous pictures, followed by a little of the first one: FFmpeg itself
  // refuses the larger; the other passes its checks and meets ours.
  const std::string frameStart = "FRAME\n" + std::string(65536, '\x80');
  EXPECT_THROW(VideoFrameDecoder::open(write("absurd.y4m", "YUV4MPEG2 W30000 H30000 F25:1 Ip A1:1 C420jpeg\n" + frameStart)),
               VideoDecodeError);
  EXPECT_EQ(openError(write("huge.y4m", "YUV4MPEG2 W16000 H9000 F25:1 Ip A1:1 C420jpeg\n" + frameStart)),
            VideoDecodeErrorCode::tooLarge);
  EXPECT_EQ(openError(counting(), {.maxSourcePixels = 320 * 239}), VideoDecodeErrorCode::tooLarge);
  // An MP4 whose sample description announces 30000 x 30000 pictures over the small ones it holds.
  std::ifstream in(counting(), std::ios::binary);
  std::string movie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto entry = movie.rfind("avc1");  // the sample entry; the first is a brand name in the file type
  ASSERT_NE(entry, std::string::npos);
  // reserved (6), reference index (2), pre-defined and reserved (16), then width and height
  movie.replace(entry + 4 + 24, 4, std::string("\x75\x30\x75\x30", 4));
  EXPECT_EQ(openError(write("announced.mp4", movie)), VideoDecodeErrorCode::tooLarge);
}

TEST_F(VideoFrameDecoderTest, ACutShortFileAnswersWhatItHolds) {
  TempFolder folder;
  // Busy pictures, so that the pictures and not the index make up most of the file.
  const fs::path indexLast = folder / "index-last.mp4";
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=5:d=8", "-c:v", "libx264", "-g", "10",
                                           indexLast.string()}));
  const fs::path whole = folder / "whole.mp4";
  // Written for streaming (index first), then cut at half its length.
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-i", indexLast.string(), "-c", "copy", "-movflags", "+faststart", whole.string()}));
  const auto cut = [&](const fs::path& from, const char* name) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(folder / name, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    return folder / name;
  };
  auto decoder = VideoFrameDecoder::open(cut(whole, "streaming.mp4"));
  EXPECT_EQ(decoder->durationMs(), 8000);  // as the index says
  EXPECT_EQ(decoder->frameAt(1000, 0, {}).timeMs, 1000);
  EXPECT_THROW(decoder->frameAt(7000, 0, {}), VideoDecodeError);
  EXPECT_EQ(decoder->frameAt(400, 0, {}).timeMs, 400);
  // Index last: the cut took it away.
  EXPECT_EQ(openError(cut(indexLast, "indexless.mp4")), VideoDecodeErrorCode::unreadable);
}

// A recording's movie cut where a kill leaves it: inside a keyframe (the fragment's index then
// promises pictures its data does not hold), or right after one. Each time the indexing asks for
// (every 5 s, within 1 s) is answered by a picture the whole movie shows at the same time; a
// window whose keyframe was cut off, by the whole picture nearest the time (none when the cut
// took the first keyframe).
TEST_F(VideoFrameDecoderTest, AMovieCutShortByAKillAnswersEverySampleFromWhatItHolds) {
  TempFolder folder;
  const fs::path whole = folder / "whole.mov";
  ASSERT_TRUE(murmory::testing::makeFragmentedRecording(whole, 30, 10));
  const auto packets = murmory::testing::videoPackets(whole, folder / "packets.txt");
  ASSERT_EQ(packets.size(), 300u);
  auto reference = VideoFrameDecoder::open(whole);
  constexpr std::int64_t kIntervalMs = 5000, kToleranceMs = 1000;
  for (const auto& keyframe : packets) {
    if (!keyframe.key) continue;
    for (const std::int64_t cutAt : {keyframe.offset + keyframe.bytes / 2, keyframe.offset + keyframe.bytes}) {
      const bool keyframeCut = cutAt < keyframe.offset + keyframe.bytes;
      const fs::path cut = folder / "cut.mov";
      ASSERT_TRUE(murmory::testing::writeCutCopy(whole, cut, cutAt));
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "cut " << (keyframeCut ? "inside" : "after") << " the keyframe at "
                                          << keyframe.timeMs << " ms, " << threads << " threads");
        auto decoder = VideoFrameDecoder::open(cut, {.codecThreads = threads});
        for (std::int64_t t = 0; t < decoder->durationMs(); t += kIntervalMs) {
          SCOPED_TRACE(t);
          std::optional<std::int64_t> nearest;  // where the cut keyframe answered the window
          if (keyframeCut && std::abs(keyframe.timeMs - t) <= kToleranceMs) {
            nearest = -1;
            for (const auto& p : packets)
              if (p.offset + p.bytes <= cutAt && std::abs(p.timeMs - t) <= kToleranceMs &&
                  (*nearest < 0 || std::abs(p.timeMs - t) < std::abs(*nearest - t)))
                nearest = p.timeMs;
          }
          if (nearest == -1) {
            EXPECT_THROW(decoder->frameAt(t, kToleranceMs, {}), VideoDecodeError);
            continue;
          }
          DecodedVideoFrame frame;
          try {
            frame = decoder->frameAt(t, kToleranceMs, {});
          } catch (const VideoDecodeError& e) {
            ADD_FAILURE() << e.what();
            continue;
          }
          EXPECT_LE(std::abs(frame.timeMs - t), kToleranceMs);
          if (nearest) {
            EXPECT_EQ(frame.timeMs, *nearest);
          }
          const auto shown = reference->frameAt(frame.timeMs, 0, {});
          ASSERT_EQ(shown.timeMs, frame.timeMs);
          EXPECT_EQ(cv::norm(frame.image, shown.image, cv::NORM_INF), 0);
        }
      }
    }
  }
}

TEST_F(VideoFrameDecoderTest, AStopEndsTheCallWithTheCancellationAndLeavesTheDecoderUsable) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(isCancellation([&] { VideoFrameDecoder::open(counting(), {}, stopped.get_token()); }));
  auto decoder = VideoFrameDecoder::open(counting());
  EXPECT_TRUE(isCancellation([&] { decoder->frameAt(3000, 0, stopped.get_token()); }));
  EXPECT_EQ(decoder->frameAt(3000, 0, {}).timeMs, 3000);

  // One keyframe for a minute of pictures: reaching the end means decoding every one of them, and
  // a stop made meanwhile ends that.
  const fs::path long_ = folder_->path() / "long.mp4";
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=60", "-c:v", "libx264",
                                           "-preset", "ultrafast", "-x264-params", "keyint=infinite:scenecut=0",
                                           long_.string()}));
  auto slow = VideoFrameDecoder::open(long_);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_TRUE(isCancellation([&] { slow->frameAt(59000, 0, stop.get_token()); }));
  stopper.join();
  EXPECT_EQ(slow->frameAt(1000, 0, {}).timeMs, 1000);
}

}  // namespace
}  // namespace murmory::platform
