// Video roster analysis of a 60-minute 1920 x 1080, 30 fps window video written as the capture
// writes it (HEVC ultrafast, a keyframe every 2 s, no B-frames): a Zoom-style grid whose names stay
// still while the speaking border moves every 10 s. Measured in the same run against
//   (a) `ffmpeg -threads 1 -i <video> -map 0:v -f null -` (decoding every frame), and
//   (b) (a) plus one `tesseract --psm 11` process (OMP_THREAD_LIMIT=1) over PNGs of the frames the
//       analysis read in full.
// Target: the analysis takes at most 1.3 times (b). VideoRosterEveryPlatform reads the same video
// for a recording whose meeting platform is not known: every platform's layout in one pass, beside
// its anchor from the same run, the three platforms read one pass each (what the same answers cost
// before); the answers must be equal. The video is made once and kept in
// $MURMORY_BENCH_MEDIA (default: a folder under /tmp); $MURMORY_BENCH_VIDEO_MINUTES shortens it for
// a quick look.
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/Video/MeetingVideoRosterAnalyzer.h"
#include "Platform/Logger.h"
#include "support/MeetingVideos.h"

namespace {
namespace fs = std::filesystem;
using namespace murmory;
using murmory::testing::drawnBox;
using murmory::testing::drawnText;

int minutes() {
  const char* value = std::getenv("MURMORY_BENCH_VIDEO_MINUTES");
  const int m = value != nullptr ? std::atoi(value) : 60;
  return m > 0 ? m : 60;
}

fs::path mediaFolder() {
  const char* override = std::getenv("MURMORY_BENCH_MEDIA");
  fs::path folder = override != nullptr ? fs::path(override) : fs::temp_directory_path() / "murmory-bench-media";
  fs::create_directories(folder);
  return folder;
}

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// The grid at 1920 x 1080: three named tiles, a participants panel, the toolbar's "Audio" label;
// the border steps to the next tile every 10 s.
fs::path video() {
  const fs::path file = mediaFolder() / ("roster-grid-" + std::to_string(minutes()) + "min.mp4");
  if (fs::exists(file)) return file;
  const std::string green = "0x28C828", tile = "0x3a3a3a", label = "0x0a0a0a";
  std::string graph = "color=c=0x1a1a1a:s=1920x1080:r=30:d=" + std::to_string(minutes() * 60);
  const char* names[] = {"Ann Lee", "Bob Ray", "Cid Moe"};
  for (int i = 0; i < 3; ++i) {
    const int x = 45 + i * 540;
    graph += "," + drawnBox(x, 225, 510, 287, tile, "fill") + "," + drawnBox(x + 36, 447, 200, 58, label, "fill") + "," +
             drawnText(names[i], x + 48, 459, 38) + "," +
             drawnBox(x, 225, 510, 287, green, "7", "eq(mod(floor(t/10),3)," + std::to_string(i) + ")");
  }
  graph += "," + drawnText("Participants (3)", 1640, 60, 32);
  for (int i = 0; i < 3; ++i) graph += "," + drawnText(names[i], 1640, 120 + 50 * i, 30);
  graph += "," + drawnText("Audio", 450, 1026, 26) + ",format=yuv420p";
  const fs::path partial = file.string() + ".part.mp4";
  run("ffmpeg -nostdin -v error -y -f lavfi -i \"" + graph +
      "\" -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=60:min-keyint=60:bframes=0:pools=3 "
      "-tag:v hvc1 '" + partial.string() + "'");
  fs::rename(partial, file);
  return file;
}

void VideoRosterAnalysis(benchmark::State& state) {
  const fs::path input = video();
  std::string summary;
  std::mutex lock;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& record) {
    std::lock_guard guard(lock);
    if (record.message.rfind("Video roster: samples=", 0) == 0) summary = record.message;
  });
  std::vector<std::int64_t> fullReadMs;
  double analysis = 0, decodeOnly = 0, tesseract = 0;
  for (auto _ : state) {
    fullReadMs.clear();
    const ai::MeetingVideoRosterAnalyzer analyzer(ai::MeetingRosterConfiguration::standard);
    analysis = secondsOf([&] {
      const auto timeline = analyzer.analyze(input, ai::MeetingPlatform::zoom, 0, std::nullopt, {}, {},
                                             [&](const ai::MeetingVideoRosterAnalyzer::FrameDiagnostics& d) {
                                               if (d.didFullRead) fullReadMs.push_back(std::llround(d.videoTime * 1000));
                                             });
      benchmark::DoNotOptimize(timeline);
    });
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  platform::Logger::setSinkForTesting(nullptr);

  // The frames read in full, as PNGs for the tesseract command.
  const fs::path pngs = mediaFolder() / "roster-full-reads";
  fs::remove_all(pngs);
  fs::create_directories(pngs);
  {
    ai::KeyframeSampler sampler(0, 1920);
    const auto session = sampler.open(input);
    std::ofstream list(pngs / "list.txt");
    for (const auto ms : fullReadMs) {
      const fs::path png = pngs / (std::to_string(ms) + ".png");
      cv::imwrite(png.string(), session->frame(ms, {}).image);
      list << png.string() << "\n";
    }
  }
  decodeOnly = secondsOf([&] { run("ffmpeg -nostdin -v error -threads 1 -i '" + input.string() + "' -map 0:v -f null -"); });
  tesseract = secondsOf([&] {
    run("OMP_THREAD_LIMIT=1 tesseract '" + (pngs / "list.txt").string() + "' '" + (pngs / "out").string() +
        "' --psm 11 >/dev/null 2>&1");
  });
  fs::remove_all(pngs);

  const double reference = decodeOnly + tesseract;
  state.counters["analysis_s"] = analysis;
  state.counters["a_ffmpeg_s"] = decodeOnly;
  state.counters["b_ffmpeg_tesseract_s"] = reference;
  state.counters["ratio_to_a"] = analysis / decodeOnly;
  state.counters["ratio_to_b"] = analysis / reference;  // target: at most 1.3
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The analysis's counters, from its summary line.
  static const std::regex field("([A-Za-z]+)=([0-9.]+)");
  for (auto it = std::sregex_iterator(summary.begin(), summary.end(), field); it != std::sregex_iterator(); ++it)
    state.counters[(*it)[1].str()] = std::stod((*it)[2].str());
}

BENCHMARK(VideoRosterAnalysis)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void VideoRosterEveryPlatform(benchmark::State& state) {
  const fs::path input = video();
  platform::Logger::setSinkForTesting([](const platform::LogRecord&) {});
  const std::vector<ai::MeetingPlatform> every(ai::allMeetingPlatforms.begin(), ai::allMeetingPlatforms.end());
  double onePass = 0, passEach = 0;
  bool same = false;
  for (auto _ : state) {
    const ai::MeetingVideoRosterAnalyzer analyzer(ai::MeetingRosterConfiguration::standard);
    std::vector<std::optional<ai::MeetingRosterTimeline>> each, together;
    passEach = secondsOf([&] {
      for (const auto platform : every) each.push_back(analyzer.analyze(input, platform, 0, std::nullopt, {}));
    });
    onePass = secondsOf([&] { together = analyzer.analyzeEach(input, every, 0, std::nullopt, {}); });
    same = together == each;
  }
  platform::Logger::setSinkForTesting(nullptr);
  state.counters["one_pass_s"] = onePass;
  state.counters["a_pass_each_s"] = passEach;
  state.counters["ratio_to_a"] = onePass / passEach;
  state.counters["same_answers"] = same ? 1 : 0;
}

BENCHMARK(VideoRosterEveryPlatform)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
