// Recordings' muxes asked for together take their turns off the recording threads: work of a
// recording asked for meanwhile (a start, a stop) runs at once, not after the muxes ahead of it.
// (Each waiting mux once held a recording thread, and enough of them held all of them.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "App/Coordinator/RecordingFinalizer.h"
#include "Platform/Concurrency.h"
#include "Sonvelt/MediaMuxer.h"
#include "support/Process.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
namespace support = murmory::testing;
using namespace std::chrono_literals;

TEST(MediaMuxerVideoMuxingTest, MuxesWaitingForTheirTurnLeaveTheRecordingThreadsFree) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-mux-turns-"};
  const fs::path audio = folder / "audio.mov", video = folder / "video.mov";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=2", "-f", "lavfi",
                                 "-i", "sine=d=2", "-map", "0", "-map", "1", "-c:a", "aac", audio.string()}),
            0);
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                 "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", video.string()}),
            0);
  // More muxes than the recording pool has threads, twice over.
  constexpr int muxes = 18;
  asio::io_context io;
  murmory::app::MediaMuxerVideoMuxing muxing(std::make_shared<murmory::sonvelt::MediaMuxer>());
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < muxes; ++i) {
    const fs::path each = folder / ("r" + std::to_string(i) + "_video.mov");
    const fs::path sound = folder / ("r" + std::to_string(i) + ".mov");
    fs::copy_file(video, each);
    fs::copy_file(audio, sound);
    muxing.markPending(each, 0.0);
    asio::co_spawn(io, muxing.muxInPlace(each, sound, 0.0), [&](std::exception_ptr error) {
      if (error) ++failed;
      ++done;
    });
  }
  // Every mux has been asked for (each on its way to the pool or waiting for its turn).
  for (int i = 0; i < 10; ++i) io.poll();
  std::atomic<bool> ran{false};
  std::atomic<int> doneWhenItRan{-1};
  asio::post(murmory::platform::recordingPool(), [&] {
    doneWhenItRan = done.load();
    ran = true;
  });
  const auto until = std::chrono::steady_clock::now() + 120s;
  while ((done < muxes || !ran) && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_EQ(done.load(), muxes);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(ran.load());
  // At once: at most the mux under way when it was asked for ended first.
  EXPECT_LE(doneWhenItRan.load(), 1) << "the recording's work waited behind the muxes";
}

}  // namespace
