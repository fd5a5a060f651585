// What a still meeting window costs on disk: one recorded minute of an unchanging 1080p window
// (a document-like picture: white page, dark text-like strokes, a title bar) through the video
// writer, as the screen recorder configures it, with every frame of 30 a second handed over (a
// capture that grabs whether or not the window changed) or as the window capture delivers a still
// window (its one picture, then the stall timer's repeats every 0.5 s of video time). Reports
// bytes per minute.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "Platform/TimeUtil.h"
#include "Sonvelt/VideoWriter.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

std::shared_ptr<const std::vector<std::uint8_t>> documentWindow(int width, int height) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width * height * 3 / 2), 128);
  auto luma = [&](int x, int y) -> std::uint8_t& { return (*pixels)[static_cast<std::size_t>(y * width + x)]; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) luma(x, y) = y < 60 ? 70 : 235;
  }
  std::mt19937 random(7);
  // Lines of "words": dark blocks twelve pixels high, ragged right edge.
  for (int line = 100; line + 12 < height - 40; line += 28) {
    int x = 80;
    const int end = width - 80 - static_cast<int>(random() % 300);
    while (x < end) {
      const int word = 20 + static_cast<int>(random() % 90);
      for (int y = line; y < line + 12; ++y) {
        for (int dx = 0; dx < word && x + dx < width; dx += 1) luma(x + dx, y) = 30;
      }
      x += word + 12;
    }
  }
  return pixels;
}

void StillWindowBytesPerMinute(benchmark::State& state) {
  const bool useHEVC = state.range(0) != 0;
  const bool everyFrame = state.range(1) == 0;
  const int bitrate = useHEVC ? 5'000'000 : 2'500'000;
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  const auto pixels = documentWindow(kWidth, kHeight);
  const auto folder = std::filesystem::temp_directory_path() / ("murmory-still-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  double bytes = 0;
  for (auto _ : state) {
    VideoWriter writer;
    const auto path = writer.configure(folder / "Still_video.mov", kWidth, kHeight, 30, bitrate, useHEVC);
    writer.startWriting();
    const platform::MediaTime start{platform::hostTimeNanoseconds(), 1'000'000'000};
    for (int i = 0; i < 60 * 30; ++i) {
      const platform::MediaTime at = start + platform::MediaTime{i, 30};
      if (everyFrame || i == 0) {
        writer.writeVideoFrame({kWidth, kHeight, at, pixels});
        // Waits for the frames handed in (a repeat this soon appends nothing), so a busy machine's
        // slow encoder never makes the writer drop frames of the minute.
        if (i % 4 == 3) writer.repeatLastFrameIfStalled(at);
      } else if (i % 15 == 0) {
        writer.repeatLastFrameIfStalled(at);
      }
    }
    writer.finishWriting();
    if (writer.droppedFrameCount() > 0) throw std::runtime_error("the video writer dropped frames");
    bytes = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(folder);
  state.counters["MB_per_minute"] = bytes / 1e6;
  state.SetLabel(everyFrame ? "every frame" : "one frame and stall repeats");
}

}  // namespace

BENCHMARK(StillWindowBytesPerMinute)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"hevc", "repeats"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
