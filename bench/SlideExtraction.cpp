// Slide extraction of a 60-minute 1080p recording (40 slides of 80 s with a chart each, then a
// document scrolled for 6 minutes, keyframes every 2 s) made once with ffmpeg into the build tree,
// with its OCR answers recorded once by Tesseract and then replayed, beside ffmpeg decoding the
// frames the sampler needs (keyframes only, one every 2 s, at the sampler's size). Target: at
// most 1.5x the ffmpeg run. The full decode of the file is measured too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"
#include "Platform/Concurrency.h"

#ifndef MURMORY_BENCH_DIR
#define MURMORY_BENCH_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using namespace murmory;

const fs::path folder = fs::path(MURMORY_BENCH_DIR) / "bench-inputs" / "slides";
const fs::path video = folder / "recording-60min.mp4";
const fs::path answers = folder / "ocr-answers.txt";

std::string drawn(const std::string& text, int size, int x, int y, int from, int to) {
  return "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='" + text +
         "':fontsize=" + std::to_string(size) + ":fontcolor=black:x=" + std::to_string(x) + ":y=" + std::to_string(y) +
         ":enable='between(t," + std::to_string(from) + "," + std::to_string(to) + ")'";
}

void makeRecording() {
  if (fs::exists(video)) return;
  fs::create_directories(folder);
  std::string filters = "drawbox=x=0:y=0:w=1920:h=70:color=0x303030:t=fill";
  // Every slide has words of its own, as real decks do.
  const char* const words[] = {"revenue", "hiring", "roadmap", "feedback", "budget", "security", "partners", "marketing",
                               "support", "pricing", "travel", "offices", "training", "quality", "research", "design",
                               "legal", "finance", "sales", "product", "platform", "mobile", "cloud", "data",
                               "privacy", "billing", "growth", "churn", "events", "community", "hardware", "network",
                               "storage", "search", "analytics", "payments", "identity", "compliance", "logistics",
                               "summary"};
  for (int i = 0; i < 40; ++i) {
    const int from = i * 80, to = (i + 1) * 80;
    auto w = [&](int k) { return std::string(words[(i + k) % 40]); };
    filters += "," + drawn(w(0) + " " + w(29) + " overview", 72, 160, 160, from, to);
    filters += "," + drawn(w(7) + " " + w(11) + " " + w(13) + " " + w(17), 48, 200, 400, from, to);
    filters += "," + drawn(w(19) + " " + w(23) + " " + w(31) + " " + w(37), 48, 200, 520, from, to);
    filters += "," + drawn(std::to_string(i + 1) + " / 40", 36, 1700, 980, from, to);
    // A chart whose place and colour change from slide to slide, as pictures on real slides do.
    const char* const colours[] = {"0x2a6fdb", "0xe0842b", "0x3aa655", "0xc23b3b", "0x7b4fc9"};
    filters += ",drawbox=x=" + std::to_string(200 + (i * 173) % 1100) + ":y=640:w=520:h=300:color=" + colours[i % 5] +
               ":t=fill:enable='between(t," + std::to_string(from) + "," + std::to_string(to) + ")'";
  }
  // The document: lines that move up by 40 pixels every 4 seconds.
  for (int line = 0; line < 120; ++line)
    filters += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Document line " +
               std::to_string(line) + " with ordinary words':fontsize=32:fontcolor=black:x=200:y='" +
               std::to_string(120 + 60 * line) + "-40*floor((t-3200)/4)':enable='gte(t,3200)'";
  const std::string script = (folder / "filters.txt").string();
  std::ofstream(script) << filters;
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=white:s=1920x1080:r=10 -filter_script:v '" + script +
      "' -t 3600 -threads 3 -c:v libx264 -preset ultrafast -g 20 -pix_fmt yuv420p '" + video.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the recording");
}

// Tesseract's answers, recorded once by the hash and size of each picture, then replayed.
class ReplayedRecognizer final : public ai::FrameTextLineRecognizing {
 public:
  ReplayedRecognizer() {
    std::ifstream in(answers);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key, x, y, w, h;
      std::getline(fields, key, '\t');
      std::getline(fields, x, '\t');
      std::getline(fields, y, '\t');
      std::getline(fields, w, '\t');
      std::getline(fields, h, '\t');
      std::string text;
      std::getline(fields, text);
      auto& lines = recorded_[key];
      if (!text.empty() || !x.empty())
        lines.push_back({text, {std::stod(x), std::stod(y), std::stod(w), std::stod(h)}, 1.0f});
    }
  }
  std::vector<ai::RecognizedTextLine> recognizeLines(const cv::Mat& picture, std::stop_token stop) override {
    const std::string key = std::to_string(ai::SlideHash::dHash(picture)) + "-" + std::to_string(picture.cols) + "x" +
                            std::to_string(picture.rows);
    {
      std::lock_guard lock(mutex_);
      if (const auto found = recorded_.find(key); found != recorded_.end()) return found->second;
    }
    auto lines = live_.recognizeLines(picture, stop);
    std::lock_guard lock(mutex_);
    recorded_[key] = lines;
    std::ofstream out(answers, std::ios::app);
    out << key << "\t\t\t\t\t\n";
    for (const auto& l : lines)
      out << key << '\t' << l.boundingBox.x << '\t' << l.boundingBox.y << '\t' << l.boundingBox.width << '\t'
          << l.boundingBox.height << '\t' << l.text << '\n';
    return lines;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<ai::RecognizedTextLine>> recorded_;
  ai::TesseractFrameTextRecognizer live_;
};

std::shared_ptr<db::DatabaseManager> database(std::int64_t& id) {
  fs::remove(folder / "bench.db");
  auto manager = std::make_shared<db::DatabaseManager>(folder / "bench.db");
  id = manager->saveRecording("Bench", platform::Date(std::chrono::seconds(1'700'000'000)), 3600.0, folder / "a.m4a",
                              1, std::string("zoom.us"), std::nullopt, 0.0, false);
  return manager;
}

void runExtraction(const std::shared_ptr<db::DatabaseManager>& manager, std::int64_t id,
                   const std::shared_ptr<ai::FrameTextLineRecognizing>& recognizer) {
  auto job = ai::SlideExtractionJob::live(manager, ai::SlidesConfiguration::standard);
  job.recognizer = recognizer;
  job.imageStore = ai::SlideImageStore(folder / "Slides", ai::SlidesConfiguration::standard);
  job.screenImageStore = job.imageStore.sibling(ai::SlideImageStore::Folder::screens);
  // MURMORY_SLIDES_TRACE=1 prints the pipeline's trace, to see why a recording gives what it gives.
  if (std::getenv("MURMORY_SLIDES_TRACE")) job.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, job.run(id, video, true), [&](std::exception_ptr e, ai::SlideExtractionOutcome) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

double seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SlideExtraction(benchmark::State& state) {
  makeRecording();
  std::int64_t id = 0;
  auto manager = database(id);
  auto recognizer = std::make_shared<ReplayedRecognizer>();
  runExtraction(manager, id, recognizer);  // records the OCR answers the first time
  double ffmpegSeconds = 0, extractionSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runExtraction(manager, id, recognizer);
    extractionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ffmpegSeconds = seconds("ffmpeg -hide_banner -loglevel error -threads 3 -skip_frame nokey -i '" + video.string() +
                            "' -vf fps=1/2,scale=1920:1080 -f null - > /dev/null 2>&1");
  }
  state.counters["extraction_s"] = extractionSeconds;
  state.counters["ffmpeg_sampled_decode_s"] = ffmpegSeconds;
  state.counters["ratio"] = extractionSeconds / ffmpegSeconds;
  state.counters["full_decode_s"] =
      seconds("ffmpeg -hide_banner -loglevel error -threads 3 -i '" + video.string() + "' -f null - > /dev/null 2>&1");
  state.counters["slides"] = static_cast<double>(manager->slides(id).size());
}
BENCHMARK(BM_SlideExtraction)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
