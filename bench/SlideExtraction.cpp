// Slide extraction of the slide benchmarks' 60-minute 1080p recordings (SlideRecording.h), every
// frame written or changes with stall repeats, with their OCR answers recorded once by Tesseract and
// then replayed.
// The extraction runs as the application runs it, OpenCV's picture operations on their calling
// threads (platform::runPictureOperationsOnCallingThreads); beside it, labelled "opencv_pool", the
// same extraction with OpenCV's own pool of one thread per core, as it ran before the application
// made that call. The two settings take turns going first in each round; the slides both find must be
// the same. Beside each round: ffmpeg decoding only the keyframes of the same file (-skip_frame
// nokey) with as many codec threads as our decoder is given (target: the application's setting at
// most 1.5x). Once per recording: ffmpeg decoding the frames the sampler needs (one every 2 s, at the
// sampler's size), and the full decode. Also reported: the most threads the process had during each
// setting's extractions (/proc/self/task, polled). Medians of 3 rounds (MURMORY_BENCH_ROUNDS sets
// another count).
// Last measured (unpinned, a busy shared machine at load 20-65 on 32 cores, one recording per
// process, medians of 5 or 7; 40 slides in every extraction, the same in both settings):
//   every frame written (5 rounds): 18.6 s against 35.7 s of keyframe decoding, 0.52x; on OpenCV's
//     pool 17.2 s, 0.48x. Sampled decode 171.5 s, full decode 150.0 s.
//   changes and repeats (7 rounds): 16.2 s against 12.8 s, 1.21x (rounds 1.18-1.57x); on OpenCV's
//     pool 15.4 s, 1.23x. An earlier run of 5: 16.4 s against 11.6 s, 1.31x; the pool 14.9 s, 1.25x.
//   Threads: at most 36 in the application's setting (the main thread, the 32 of the shared worker
//     pool, the decoder's 3), Tesseract reading live in the first extraction starting none; 67 on
//     OpenCV's pool, its 31 added.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"
#include "Platform/Concurrency.h"
#include "Platform/Threads.h"
#include "BenchFigures.h"
#include "SlideRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using namespace bench::slides;
using bench::commandSeconds;
using bench::median;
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

// How OpenCV runs the picture operations of an extraction.
enum class PictureThreads { callingThreads, openCVPool };

// Whether OpenCV's pool has run in this process: its threads stay, parked, once it has.
bool poolStarted = false;

void use(PictureThreads setting) {
  if (setting == PictureThreads::callingThreads) {
    platform::runPictureOperationsOnCallingThreads();
  } else {
    cv::setNumThreads(-1);  // OpenCV's default: its pool, one thread per core
    poolStarted = true;
  }
}

// The most threads the process had while `body` ran, besides the one counting them every 10 ms.
template <typename Body>
int peakThreadsDuring(Body body) {
  int peak = 0;
  {
    std::jthread counter([&peak](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      while (!stop.stop_requested()) {
        peak = std::max(peak, bench::processThreadCount() - 1);
        wake.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
      }
    });
    body();
  }
  return peak;
}

std::vector<db::SlideRecord> foundSlides(db::DatabaseManager& manager, std::int64_t id) {
  std::vector<db::SlideRecord> records;
  for (const auto& slide : manager.slides(id)) records.push_back(slide.record);
  return records;
}

void BM_SlideExtraction(benchmark::State& state) {
  const auto delivery = static_cast<Delivery>(state.range(0));
  use(PictureThreads::callingThreads);
  makeRecording(delivery);
  const fs::path video = videoOf(delivery);
  std::int64_t id = 0;
  auto manager = database(id);
  auto recognizer = std::make_shared<ReplayedRecognizer>();
  // The application's setting is counted only while OpenCV's pool has never run (the first
  // benchmark of the process: --benchmark_filter picks which): its parked threads would count too.
  // The first extraction records the OCR answers when there are none, with Tesseract as the
  // application runs it.
  const bool countsAppThreads = !poolStarted;
  int appThreads = peakThreadsDuring([&] { runExtraction(manager, id, video, recognizer); });
  int poolThreads = 0;
  const auto slides = foundSlides(*manager, id);
  const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -threads " + std::to_string(kDecodeThreads);
  std::vector<double> app, pool, keyframes, appRatios, poolRatios;
  for (auto _ : state) {
    for (int round = 0; round < bench::rounds(3); ++round) {
      for (const auto setting : round % 2 == 0 ? std::vector{PictureThreads::callingThreads, PictureThreads::openCVPool}
                                               : std::vector{PictureThreads::openCVPool, PictureThreads::callingThreads}) {
        use(setting);
        const auto start = std::chrono::steady_clock::now();
        const int threads = peakThreadsDuring([&] { runExtraction(manager, id, video, recognizer); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (foundSlides(*manager, id) != slides) throw std::runtime_error("the settings found different slides");
        (setting == PictureThreads::callingThreads ? app : pool).push_back(seconds);
        if (setting == PictureThreads::openCVPool)
          poolThreads = std::max(poolThreads, threads);
        else if (!poolStarted)
          appThreads = std::max(appThreads, threads);
      }
      keyframes.push_back(commandSeconds(ffmpeg + " -skip_frame nokey -i '" + video.string() + "' -f null - > /dev/null 2>&1"));
      appRatios.push_back(app.back() / keyframes.back());
      poolRatios.push_back(pool.back() / keyframes.back());
      std::fprintf(stderr, "round %d: extraction %.1f s (%.2fx), with OpenCV's pool %.1f s (%.2fx), keyframe decode %.1f s\n",
                   round + 1, app.back(), appRatios.back(), pool.back(), poolRatios.back(), keyframes.back());
    }
  }
  use(PictureThreads::callingThreads);
  const double extraction = median(app);
  state.counters["extraction_s"] = extraction;
  state.counters["ffmpeg_keyframes_decode_s"] = median(keyframes);
  state.counters["ratio_to_keyframes"] = median(appRatios);
  state.counters["opencv_pool_extraction_s"] = median(pool);
  state.counters["opencv_pool_ratio_to_keyframes"] = median(poolRatios);
  const double sampled = commandSeconds(ffmpeg + " -i '" + video.string() + "' -vf fps=1/2,scale=1920:1080 -f null - > /dev/null 2>&1");
  state.counters["ffmpeg_sampled_decode_s"] = sampled;
  state.counters["ratio_to_sampled"] = extraction / sampled;
  state.counters["full_decode_s"] = commandSeconds(ffmpeg + " -i '" + video.string() + "' -f null - > /dev/null 2>&1");
  if (countsAppThreads) state.counters["threads_peak"] = appThreads;
  state.counters["opencv_pool_threads_peak"] = poolThreads;
  state.counters["slides"] = static_cast<double>(slides.size());
  state.counters["MB"] = static_cast<double>(fs::file_size(video)) / 1e6;
  state.SetLabel(delivery == Delivery::everyFrame ? "every frame written" : "changes and stall repeats written");
}
BENCHMARK(BM_SlideExtraction)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
