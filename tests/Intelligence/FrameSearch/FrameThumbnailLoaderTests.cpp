// The thumbnail loader over real videos made with ffmpeg, whose frames show their own number.
#include "Intelligence/FrameSearch/FrameThumbnailLoader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Platform/RecordingFiles.h"
#include "support/LogCapture.h"
#include "support/MadeVideos.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using murmory::testing::numberShown;
using murmory::testing::TempFolder;

// 4 s at 30000/1001 frames a second: frame n starts at n × 1001/30 ms, between two milliseconds.
class FrameThumbnailLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    fs::create_directories(recordings());
    ASSERT_TRUE(murmory::testing::makeNumberedBlocksVideo(video(), 4, "30000/1001", 30));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path recordings() { return folder_->path() / "Recordings"; }
  static fs::path video() { return recordings() / "a_video.mov"; }
  static std::shared_ptr<FrameThumbnailLoader> loader(int maxPixelSize = 160, int cacheLimit = 64) {
    return std::make_shared<FrameThumbnailLoader>(std::make_shared<LiveVideoFileInspector>(), maxPixelSize, cacheLimit,
                                                  recordings());
  }
  // Frame n's own time in microseconds.
  static std::int64_t frameUs(std::int64_t n) { return n * 1001000 / 30; }
  // The frame on screen half a millisecond after `ms`.
  static std::int64_t frameAfter(std::int64_t ms) { return (ms * 1000 + 500) * 30 / 1001000; }
  static std::int64_t shown(FrameThumbnailLoader& loader, const fs::path& file, std::int64_t timeMs) {
    auto picture = loader.thumbnail(file, timeMs);
    return picture ? numberShown(*picture) : -2;
  }
  static TempFolder* folder_;
};
TempFolder* FrameThumbnailLoaderTest::folder_ = nullptr;

TEST_F(FrameThumbnailLoaderTest, EachIndexedTimeGivesItsFrameScaledAsAsked) {
  // Index the video as frame indexing does: the sampler's times are the pictures' own, rounded to
  // the millisecond, so about half of them lie just before their picture.
  auto session = KeyframeSampler(0, 320).open(video());
  auto thumbnails = loader(64);
  int roundedDown = 0;
  for (std::int64_t n = 0; n < 110; ++n) {
    const std::int64_t askMs = (frameUs(n) + 999) / 1000;  // the first whole millisecond showing frame n
    const auto sampled = session->frame(askMs, {});
    ASSERT_EQ(numberShown(sampled.image), n) << askMs;
    if (sampled.timeMs * 1000 < frameUs(n)) ++roundedDown;
    auto picture = thumbnails->thumbnail(video(), sampled.timeMs);
    ASSERT_TRUE(picture) << sampled.timeMs;
    EXPECT_EQ(numberShown(*picture), n) << "indexed at " << sampled.timeMs << " ms";
    EXPECT_EQ(picture->cols, 64);
    EXPECT_LE(picture->rows, 64);
  }
  EXPECT_GT(roundedDown, 30);
  EXPECT_EQ(thumbnails->generatorsCreated(), 1);
}

TEST_F(FrameThumbnailLoaderTest, KeepsRecentPicturesAndDecodersAndCountsWhatItDoes) {
  auto thumbnails = loader();
  EXPECT_EQ(shown(*thumbnails, video(), 1000), 29);
  EXPECT_EQ(shown(*thumbnails, video(), 1000), 29);
  EXPECT_EQ(thumbnails->decodeCount(), 1);
  EXPECT_EQ(thumbnails->generatorsCreated(), 1);
  // A negative time is the start.
  EXPECT_EQ(shown(*thumbnails, video(), -5), 0);
  EXPECT_EQ(shown(*thumbnails, video(), 0), 0);
  EXPECT_EQ(thumbnails->decodeCount(), 2);
  EXPECT_EQ(thumbnails->cachedThumbnailCount(), 2);

  // Pictures: the least recently used goes first. Each row asks for times in turn; `decodes` is
  // how many of them had to be decoded.
  struct Row {
    int cacheLimit;
    std::vector<std::int64_t> times;
    std::int64_t decodes;
    std::int64_t cached;
  };
  const Row rows[] = {
      {2, {100, 200, 300, 200, 300}, 3, 2},       // 100 made room for 300
      {2, {100, 200, 300, 100}, 4, 2},            // 100 was dropped
      {2, {100, 200, 100, 300, 100, 200}, 4, 2},  // the hit on 100 kept it; 200 went for 300
      {0, {100, 100, 100}, 3, 0},
      {-3, {100, 100}, 2, 0},
  };
  for (const auto& row : rows) {
    auto limited = loader(160, row.cacheLimit);
    for (auto t : row.times) EXPECT_EQ(shown(*limited, video(), t), frameAfter(t));
    EXPECT_EQ(limited->decodeCount(), row.decodes) << row.cacheLimit << " " << row.times.size();
    EXPECT_EQ(limited->cachedThumbnailCount(), row.cached);
    EXPECT_EQ(limited->generatorsCreated(), 1);
  }

  // Decoders: three video files stay open; a fourth closes the first, which is then opened anew.
  std::vector<fs::path> copies;
  for (int i = 0; i < 4; ++i) {
    copies.push_back(recordings() / ("copy" + std::to_string(i) + "_video.mov"));
    fs::copy_file(video(), copies.back(), fs::copy_options::overwrite_existing);
  }
  auto files = loader();
  for (const auto& copy : copies) EXPECT_EQ(shown(*files, copy, 500), 15);  // frame 15 starts at 500.5 ms
  EXPECT_EQ(files->generatorsCreated(), 4);
  EXPECT_EQ(shown(*files, copies[0], 600), 17);
  EXPECT_EQ(files->generatorsCreated(), 5);
  EXPECT_EQ(shown(*files, copies[3], 700), 20);  // still open
  EXPECT_EQ(files->generatorsCreated(), 5);
  for (const auto& copy : copies) fs::remove(copy);
}

TEST_F(FrameThumbnailLoaderTest, ARewrittenFileIsDecodedAnew) {
  const fs::path file = recordings() / "rewritten_video.mov";
  fs::copy_file(video(), file, fs::copy_options::overwrite_existing);
  auto thumbnails = loader();
  EXPECT_EQ(shown(*thumbnails, file, 2000), 59);
  // The same path now holds a video whose frames count from the other end of the byte.
  ASSERT_TRUE(murmory::testing::runFfmpeg(
      {"-f", "lavfi", "-i",
       "color=c=black:s=320x48:r=30000/1001:d=3,format=yuv420p,geq=lum='if(bitand(255-N,pow(2,floor(X/40))),235,16)':"
       "cb=128:cr=128",
       "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", "-f", "mov", file.string()}));
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(shown(*thumbnails, file, 2000), 255 - 59);
  EXPECT_EQ(thumbnails->generatorsCreated(), 2);
  EXPECT_EQ(thumbnails->decodeCount(), 2);
  fs::remove(file);
}

TEST_F(FrameThumbnailLoaderTest, OnlyFinishedVideoFilesInsideTheRecordingsFolderAreRead) {
  TempFolder elsewhere;
  const fs::path outside = elsewhere / "outside_video.mov";
  fs::copy_file(video(), outside);
  const fs::path fifo = recordings() / "fifo_video.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = recordings() / "folder_video.mov";
  fs::create_directory(folder);
  const fs::path linkOut = recordings() / "out_video.mov";
  fs::create_symlink(outside, linkOut);
  const fs::path linkIn = recordings() / "in_video.mov";
  fs::create_symlink(video(), linkIn);
  const fs::path pending = recordings() / "pending_video.mov";
  fs::copy_file(video(), pending);
  const std::string attribute = "user." + std::string(platform::kMediaAlignmentAttributeName);
  const std::string alignment = "{\"version\":1,\"audioLeadTime\":0}";
  ASSERT_EQ(::setxattr(pending.c_str(), attribute.c_str(), alignment.data(), alignment.size(), 0), 0);
  const fs::path junk = recordings() / "junk_video.mov";
  std::ofstream(junk) << "not a video";

  // `decodes`: a file that looks finished and local is tried; nothing else is even counted.
  struct Row {
    fs::path file;
    std::int64_t decodes;
  };
  const Row rows[] = {{outside, 0}, {fifo, 0}, {folder, 0}, {linkOut, 0}, {pending, 0},
                      {recordings() / "missing_video.mov", 0},
                      {linkIn, 1},  // the decoder opens no link
                      {junk, 1}};
  for (const auto& row : rows) {
    murmory::testing::LogCapture logs;
    auto thumbnails = loader();
    EXPECT_FALSE(thumbnails->thumbnail(row.file, 0)) << row.file;
    EXPECT_FALSE(thumbnails->thumbnail(row.file, 0)) << row.file;  // a failure is not kept
    EXPECT_EQ(thumbnails->decodeCount(), 2 * row.decodes) << row.file;
    EXPECT_EQ(thumbnails->cachedThumbnailCount(), 0);
    EXPECT_EQ(logs.messages("FrameSearch").size(), static_cast<std::size_t>(2 * row.decodes)) << row.file;
  }
  {
    murmory::testing::LogCapture logs;
    loader()->thumbnail(junk, 0);
    EXPECT_TRUE(logs.contains("FrameSearch", "Thumbnail not made: VideoDecodeError 1"));
  }
  fs::remove(fifo);
  fs::remove(folder);
  fs::remove(linkOut);
  fs::remove(linkIn);
  fs::remove(pending);
  fs::remove(junk);
}

TEST_F(FrameThumbnailLoaderTest, ConcurrentCallsEachGetTheirFrame) {
  std::vector<fs::path> files{video()};
  for (int i = 0; i < 4; ++i) {
    files.push_back(recordings() / ("busy" + std::to_string(i) + "_video.mov"));
    fs::copy_file(video(), files.back(), fs::copy_options::overwrite_existing);
  }
  auto thumbnails = loader(160, 16);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::int64_t n = (t * 7 + i * 13) % 110;
        const auto& file = files[static_cast<std::size_t>((t + i) % files.size())];
        if (shown(*thumbnails, file, (frameUs(n) + 500) / 1000) != n) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(thumbnails->cachedThumbnailCount(), 16);
  EXPECT_LE(thumbnails->decodeCount(), 8 * 30);
  for (std::size_t i = 1; i < files.size(); ++i) fs::remove(files[i]);
}

}  // namespace
}  // namespace murmory::ai
