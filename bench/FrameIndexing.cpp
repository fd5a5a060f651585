// A full frame indexing pass of each of the slide benchmarks' 60-minute 1080p recordings
// (SlideRecording.h: every frame written, and changes with the stall timer's repeats; a keyframe
// every 2 s in both) as the frame search service composes it: the standard configuration, the live
// sampler, Tesseract, the indexing pool at utility priority, no visual model. Beside it, in the same
// run and interleaved with it: (a) ffmpeg decoding only the keyframes on as many codec threads as our
// decoder (`ffmpeg -threads 3 -skip_frame nokey -i <video> -an -f null -`) and (b) the tesseract
// command (`--psm 11`, OMP_THREAD_LIMIT=1) on PNGs of exactly the frames the pass kept, two at a time
// as the pass reads two frames at once. Both run at the pass's niceness (+10), so a busy machine
// weighs on all three alike. Target: the pass at most 1.25x (a) + (b). Also reported: the kept frames
// and the process's peak resident memory during the pass (VmHWM, reset before it). Medians of 3
// rounds (MURMORY_BENCH_ROUNDS sets another count).
// Last measured (unpinned, a busy shared machine, load about 50 on 32 cores, medians of 3), 720
// samples each:
//   every frame written: the pass 14.8 s against 30.1 s of keyframe decoding and 8.2 s of
//     tesseract, 0.40x; 42 kept; peak 434 MB.
//   changes and repeats: the pass 12.0 s against 9.7 s and 9.2 s, 0.64x; 43 kept; peak 290 MB
//     (434 MB in an earlier run).
// Each recording is indexed twice: with the filter's text measure (as the service runs) and with the
// block means alone (the anchor). OpenCV's picture work runs on the calling threads, as in the
// application. Measured in one run (busy shared machine, load about 50, medians of 3), every frame
// written: the pass 8.47 s with the text measure against 8.15 s without (ratio 0.22 against 0.23
// of 30.1 s + 9.0 s and 26.5 s + 8.4 s), 42 kept by both; the filter alone a 1080p frame
// (BM_NearDuplicateFilter) 3.36 ms against 2.77 ms.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameIndexJob.h"
#include "Intelligence/FrameSearch/NearDuplicateFilter.h"
#include "Platform/Concurrency.h"
#include "Platform/Threads.h"
#include "BenchFigures.h"
#include "SlideRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using namespace bench::slides;
using bench::median;

const fs::path work = folder / "frame-indexing";
const auto& configuration = ai::FrameIndexingConfiguration::standard;

// The process's peak resident memory in MB since the last reset.
double peakResidentMB() { return bench::processStatusMB("VmHWM"); }
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Pass {
  double seconds = 0;
  std::int64_t recordingId = 0;
  int kept = 0;
  double peakMB = 0;
};

// The pieces the service's live composition hands every job, made once as the service makes them.
struct Indexer {
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<ai::KeyframeSampler> sampler =
      std::make_shared<ai::KeyframeSampler>(configuration.keyframeTolerance, configuration.decodeMaxDimension);
  std::shared_ptr<ai::TesseractFrameTextRecognizer> recognizer = [] {
    ai::FrameTextRecognizerSettings ocr;
    ocr.languages = configuration.ocrLanguages;
    ocr.usesLanguageCorrection = configuration.ocrUsesLanguageCorrection;
    ocr.timeout = configuration.ocrTimeout;
    return std::make_shared<ai::TesseractFrameTextRecognizer>(ocr);
  }();
  std::shared_ptr<ai::LiveVideoFileInspector> inspector = std::make_shared<ai::LiveVideoFileInspector>();
  std::shared_ptr<ai::FrameEmbedderThread> thread = std::make_shared<ai::FrameEmbedderThread>("fs-index", configuration.indexingQoS);
  std::unique_ptr<asio::thread_pool> pool = platform::makeConfiguredPool(
      "fs-job", static_cast<std::size_t>(configuration.maxFramesInFlight) + 1, configuration.indexingQoS);

  Indexer() {
    fs::remove_all(work);
    fs::create_directories(work);
    database = std::make_shared<db::DatabaseManager>(work / "murmory.db");
  }

  Pass run(const fs::path& video, bool textMeasure) {
    static int count = 0;
    Pass pass;
    pass.recordingId = database->saveRecording("Bench", platform::Date(std::chrono::seconds(1'700'000'000 + count++)),
                                               3600.0, folder / "recording-60min.m4a", 1, std::nullopt, std::nullopt,
                                               std::nullopt, false);
    ai::FrameIndexJob job;
    job.request = {pass.recordingId, video, ai::FrameIndexJobKind::full, ai::FrameIndexOrigin::newRecording,
                   inspector->state(video).identity, false};
    job.database = database;
    job.configuration = configuration;
    job.configuration.dedupeKeepsTextChanges = textMeasure;
    job.sampler = sampler;
    job.recognizer = recognizer;
    job.embedderThread = thread;
    job.inspector = inspector;
    job.stopToken = std::make_shared<ai::FrameIndexStopToken>();
    job.progress = [](double) {};
    job.pool = pool.get();
    resetPeakResident();
    const auto start = std::chrono::steady_clock::now();
    asio::io_context context;
    ai::FrameIndexJobOutcome outcome;
    asio::co_spawn(context, job.run(), [&](std::exception_ptr, ai::FrameIndexJobOutcome o) { outcome = o; });
    context.run();
    pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pass.peakMB = peakResidentMB();
    if (outcome.kind != ai::FrameIndexJobOutcome::Case::completed)
      throw std::runtime_error("the pass did not complete: " + outcome.indexingLogName());
    pass.kept = outcome.keptFrames;
    return pass;
  }

  // PNGs of the pictures the pass kept, decoded at their sample times as the pass decoded them.
  std::vector<fs::path> keptPictures(const fs::path& video, std::int64_t recordingId) {
    std::vector<fs::path> files;
    auto session = sampler->open(video);
    for (const auto& frame : database->indexedFrames(recordingId)) {
      const auto file = work / ("kept-" + std::to_string(frame.sampleMs) + ".png");
      if (!cv::imwrite(file.string(), session->frame(frame.sampleMs, {}).image)) throw std::runtime_error("no PNG written");
      files.push_back(file);
    }
    return files;
  }
};

// The tesseract command on every picture, two running at a time.
double tesseractSeconds(const std::vector<fs::path>& pictures) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (std::size_t i; (i = next++) < pictures.size();)
      if (std::system(("OMP_THREAD_LIMIT=1 nice -n 10 tesseract '" + pictures[i].string() + "' - --psm 11 > /dev/null 2>&1").c_str()) != 0)
        failed = true;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  if (failed) throw std::runtime_error("tesseract failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FrameIndexing(benchmark::State& state) {
  // As the application runs them (its main): OpenCV's picture work on the calling threads.
  platform::runPictureOperationsOnCallingThreads();
  const auto delivery = static_cast<Delivery>(state.range(0));
  const bool textMeasure = state.range(1) == 1;
  makeRecording(delivery);
  const fs::path video = videoOf(delivery);
  Indexer indexer;
  std::vector<double> passes, keyframes, readings, ratios, peaks;
  int kept = 0;
  std::vector<fs::path> pictures;
  for (auto _ : state) {
    for (int round = 0; round < bench::rounds(3); ++round) {
      const auto pass = indexer.run(video, textMeasure);
      if (pictures.empty()) pictures = indexer.keptPictures(video, pass.recordingId);
      if (kept != 0 && pass.kept != kept) throw std::runtime_error("the passes kept different frames");
      kept = pass.kept;
      passes.push_back(pass.seconds);
      peaks.push_back(pass.peakMB);
      keyframes.push_back(bench::commandSeconds("nice -n 10 ffmpeg -hide_banner -loglevel error -threads " + std::to_string(kDecodeThreads) +
                                  " -skip_frame nokey -i '" + video.string() + "' -an -f null - > /dev/null 2>&1"));
      readings.push_back(tesseractSeconds(pictures));
      ratios.push_back(passes.back() / (keyframes.back() + readings.back()));
      std::fprintf(stderr, "round %d: pass %.1f s, keyframe decode %.1f s, tesseract %.1f s, ratio %.2f, %d kept, peak %.0f MB\n",
                   round + 1, passes.back(), keyframes.back(), readings.back(), ratios.back(), kept, peaks.back());
    }
  }
  state.counters["pass_s"] = median(passes);
  state.counters["ffmpeg_keyframes_s"] = median(keyframes);
  state.counters["tesseract_s"] = median(readings);
  state.counters["ratio"] = median(ratios);
  state.counters["kept"] = kept;
  state.counters["peak_rss_MB"] = *std::max_element(peaks.begin(), peaks.end());
  for (const auto& p : pictures) fs::remove(p);
  state.SetLabel(std::string(delivery == Delivery::everyFrame ? "every frame written" : "changes and stall repeats written") +
                 (textMeasure ? "" : ", block means alone (the anchor)"));
}
// Second argument: the filter's text measure on (as the service runs) or off (the anchor).
BENCHMARK(BM_FrameIndexing)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The near-duplicate filter's cost a sampled 1080p frame, the block means alone (the anchor, Arg 0)
// and with the text measure the pass uses (Arg 1), over the benchmark deck's slides and document
// views in turn, each shown twice so half the frames are duplicates.
void BM_NearDuplicateFilter(benchmark::State& state) {
  platform::runPictureOperationsOnCallingThreads();
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 8; ++i) {
    const cv::Mat picture = i < 6 ? slide(i) : document(i - 6);
    frames.push_back(picture);
    frames.push_back(picture);
  }
  auto settings = configuration.dedupeSettings();
  settings.keepsTextChanges = state.range(0) == 1;
  ai::NearDuplicateFilter filter(settings);
  std::size_t next = 0, kept = 0;
  for (auto _ : state) {
    kept += filter.evaluate(frames[next]).keep ? 1 : 0;
    next = (next + 1) % frames.size();
  }
  state.counters["kept_share"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
  state.SetLabel(settings.keepsTextChanges ? "block means and text" : "block means alone (anchor)");
}
BENCHMARK(BM_NearDuplicateFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

