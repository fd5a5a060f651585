// Slide extraction of the slide benchmarks' 60-minute 1080p recordings (SlideRecording.h), every
// frame written or changes with stall repeats, with their OCR answers recorded once by Tesseract and
// then replayed.
// Beside each run: ffmpeg decoding only the keyframes of the same file (-skip_frame nokey) with as
// many codec threads as our decoder is given (target: at most 1.5x), ffmpeg decoding the frames the
// sampler needs (one every 2 s, at the sampler's size), and the full decode.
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
#include "BenchFigures.h"
#include "SlideRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using namespace bench::slides;
using bench::commandSeconds;
const fs::path answers = folder / "ocr-answers.txt";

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

void runExtraction(const std::shared_ptr<db::DatabaseManager>& manager, std::int64_t id, const fs::path& video,
                   const std::shared_ptr<ai::FrameTextLineRecognizing>& recognizer) {
  auto job = ai::SlideExtractionJob::live(manager, ai::SlidesConfiguration::standard);
  job.recognizer = recognizer;
  job.sampler = std::make_shared<ai::KeyframeSampler>(ai::SlidesConfiguration::standard.keyframeTolerance,
                                                      ai::SlidesConfiguration::standard.decodeMaxDimension, kDecodeThreads);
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

void BM_SlideExtraction(benchmark::State& state) {
  const auto delivery = static_cast<Delivery>(state.range(0));
  makeRecording(delivery);
  const fs::path video = videoOf(delivery);
  std::int64_t id = 0;
  auto manager = database(id);
  auto recognizer = std::make_shared<ReplayedRecognizer>();
  runExtraction(manager, id, video, recognizer);  // records the OCR answers the first time
  const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -threads " + std::to_string(kDecodeThreads);
  double keyframesSeconds = 0, sampledSeconds = 0, extractionSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runExtraction(manager, id, video, recognizer);
    extractionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    keyframesSeconds = commandSeconds(ffmpeg + " -skip_frame nokey -i '" + video.string() + "' -f null - > /dev/null 2>&1");
    sampledSeconds = commandSeconds(ffmpeg + " -i '" + video.string() + "' -vf fps=1/2,scale=1920:1080 -f null - > /dev/null 2>&1");
  }
  state.counters["extraction_s"] = extractionSeconds;
  state.counters["ffmpeg_keyframes_decode_s"] = keyframesSeconds;
  state.counters["ratio_to_keyframes"] = extractionSeconds / keyframesSeconds;
  state.counters["ffmpeg_sampled_decode_s"] = sampledSeconds;
  state.counters["ratio_to_sampled"] = extractionSeconds / sampledSeconds;
  state.counters["full_decode_s"] = commandSeconds(ffmpeg + " -i '" + video.string() + "' -f null - > /dev/null 2>&1");
  state.counters["slides"] = static_cast<double>(manager->slides(id).size());
  state.counters["MB"] = static_cast<double>(fs::file_size(video)) / 1e6;
  state.SetLabel(delivery == Delivery::everyFrame ? "every frame written" : "changes and stall repeats written");
}
BENCHMARK(BM_SlideExtraction)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
