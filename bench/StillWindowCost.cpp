// What a still meeting window costs: one recorded minute of an unchanging 1080p window through the
// video writer, as the screen recorder configures it, with every frame of 30 a second handed over
// (a capture that grabs whether or not the window changed) or as the window capture delivers a
// still window (its one picture, then the stall timer's repeats every 0.5 s of video time). Two
// pictures: a slide of large word-like blocks (white page, dark strokes, a title bar), and a
// document page of small real text. Reports bytes and CPU per recorded minute, and the movie's
// SSIM and PSNR against the picture.
// Last measured (HEVC; MB per recorded minute, SSIM, PSNR), beside HEVC as before (ultrafast with
// 16x16 smallest blocks at quality 28) and H.264, in one run: stall repeats, block slide 0.63 MB,
// 0.9989, 53.6 dB (before 3.93 MB, 0.978, 43.0; H.264 0.61 MB, 0.9985, 46.9); text page 5.10 MB,
// 0.9995, 45.5 dB (before 7.29 MB, 0.988, 41.1; H.264 5.09 MB, 0.9991, 43.1), at 0.7-0.9 CPU-s a
// minute (before 0.33). Every frame: block slide 0.83 MB, 0.9993 (before 4.98, 0.987; H.264 1.25,
// 0.9987); text page 5.89 MB, 0.9997 (before 8.65, 0.993; H.264 6.30, 0.9995).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "PictureQuality.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/VideoWriter.h"
#include "support/Process.h"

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

// A document page of small text: a column of 14-pixel serif lines on white, beside grey margins,
// drawn by ffmpeg into NV12.
std::shared_ptr<const std::vector<std::uint8_t>> textPage(int width, int height, const std::filesystem::path& folder) {
  static const char* const kWords[] = {"the", "of", "meeting", "budget", "review", "quarterly", "revenue",
                                       "forecast", "2026", "item", "action", "owner", "deadline", "project",
                                       "status", "risk", "mitigation", "approved", "pending", "Q3", "customer",
                                       "onboarding", "pipeline", "metrics", "latency", "database", "schedule"};
  std::mt19937 random(5);
  const auto textFile = folder / "page.txt";
  {
    std::ofstream text(textFile);
    for (int line = 0; line < 44; ++line) {
      const std::size_t length = 80 + random() % 26;
      std::string words;
      while (line % 8 != 7 && words.size() < length) {
        words += kWords[random() % std::size(kWords)];
        words += ' ';
      }
      text << words << '\n';
    }
  }
  const auto picture = folder / "page.nv12";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (testing::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xe8e8e8:s=" + size,
                           "-frames:v", "1", "-vf",
                           "drawbox=x=0:y=0:w=iw:h=44:c=0x464646:t=fill,drawbox=x=480:y=60:w=960:h=ih-60:c=white:t=fill,"
                           "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf:textfile=" +
                               textFile.string() + ":fontsize=14:fontcolor=0x202020:x=520:y=100:line_spacing=6",
                           "-pix_fmt", "nv12", "-f", "rawvideo", picture.string()}) != 0) {
    throw std::runtime_error("ffmpeg could not draw the text page");
  }
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width * height * 3 / 2));
  std::ifstream in(picture, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(pixels->data()), static_cast<std::streamsize>(pixels->size())))
    throw std::runtime_error("the text page is short");
  return pixels;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void StillWindowBytesPerMinute(benchmark::State& state) {
  const bool useHEVC = state.range(0) != 0;
  const bool everyFrame = state.range(1) == 0;
  const bool text = state.range(2) != 0;
  const int bitrate = useHEVC ? 5'000'000 : 2'500'000;
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  const auto folder = std::filesystem::temp_directory_path() / ("murmory-still-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto pixels = text ? textPage(kWidth, kHeight, folder) : documentWindow(kWidth, kHeight);
  const auto source = folder / "source.nv12";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels->data()), static_cast<std::streamsize>(pixels->size()));
  double bytes = 0, cpu = 0;
  bench::PictureQuality quality;
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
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
    cpu = processCpuSeconds() - cpuBefore;
    if (writer.droppedFrameCount() > 0) throw std::runtime_error("the video writer dropped frames");
    bytes = static_cast<double>(std::filesystem::file_size(path));
    quality = bench::qualityAgainstPicture(path, source, kWidth, kHeight);
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(folder);
  state.counters["MB_per_minute"] = bytes / 1e6;
  state.counters["cpu_s_per_minute"] = cpu;
  state.counters["SSIM"] = quality.ssim;
  state.counters["PSNR_dB"] = quality.psnr;
  state.SetLabel(std::string(text ? "text page, " : "block slide, ") +
                 (everyFrame ? "every frame" : "one frame and stall repeats"));
}

}  // namespace

BENCHMARK(StillWindowBytesPerMinute)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"hevc", "repeats", "text"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
