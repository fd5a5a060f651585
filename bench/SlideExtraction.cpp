// Slide extraction of a 60-minute 1080p recording (40 slides of 80 s with a chart each, then a
// document read for 6 minutes and scrolled by a few lines every 30 s) made once by the screen recorder's video writer at the
// recorder's settings and kept in the build tree (MURMORY_BENCH_DIR names another folder), with its OCR answers recorded once by Tesseract
// and then replayed. Two recordings of the same screens: one with every frame handed to the writer
// (a capture that grabs whether or not the window changed), one as the window capture delivers
// them (a frame when the picture changes, the writer's stall timer repeating it in between).
// Beside each run: ffmpeg decoding only the keyframes of the same file (-skip_frame nokey) with as
// many codec threads as our decoder is given (target: at most 1.5x), ffmpeg decoding the frames the
// sampler needs (one every 2 s, at the sampler's size), and the full decode.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>
#include <sched.h>

#include <opencv2/imgproc.hpp>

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
#include "Platform/TimeUtil.h"
#include "Sonvelt/VideoWriter.h"

#ifndef MURMORY_BENCH_DIR
#define MURMORY_BENCH_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using namespace murmory;

const fs::path folder =
    fs::path(std::getenv("MURMORY_BENCH_DIR") ? std::getenv("MURMORY_BENCH_DIR") : MURMORY_BENCH_DIR) / "bench-inputs" / "slides";
const fs::path answers = folder / "ocr-answers.txt";

// How the frames reached the writer.
enum class Delivery { everyFrame = 0, changes = 1 };
fs::path videoOf(Delivery delivery) {
  return folder / (delivery == Delivery::everyFrame ? "recording-60min.mov" : "recording-60min-changes.mov");
}

// The recorder's settings (the screen recorder's configuration: 1920x1080, 30 frames a second,
// 5 Mbit/s, HEVC).
constexpr int kWidth = 1920, kHeight = 1080, kFrameRate = 30, kBitrate = 5'000'000;
// Codec threads on both sides.
constexpr int kDecodeThreads = 3;
constexpr int kSeconds = 3600, kSlideSeconds = 80, kSlides = 40;

// One picture as the capture hands it over: NV12 (luma, then interleaved chroma).
std::shared_ptr<const std::vector<std::uint8_t>> nv12(const cv::Mat& bgr) {
  cv::Mat planar;
  cv::cvtColor(bgr, planar, cv::COLOR_BGR2YUV_I420);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(kWidth * kHeight * 3 / 2));
  const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight, quarter = luma / 4;
  std::copy_n(planar.data, luma, pixels->data());
  for (std::size_t i = 0; i < quarter; ++i) {
    (*pixels)[luma + 2 * i] = planar.data[luma + i];
    (*pixels)[luma + 2 * i + 1] = planar.data[luma + quarter + i];
  }
  return pixels;
}

void text(cv::Mat& picture, const std::string& line, int x, int y, double scale) {
  cv::putText(picture, line, {x, y}, cv::FONT_HERSHEY_DUPLEX, scale, cv::Scalar(0, 0, 0), scale >= 2 ? 3 : 2, cv::LINE_AA);
}

// Slide i: a title, two lines of words of its own (as real decks have), "n / 40", and a chart whose
// place and colour change from slide to slide, under a dark meeting toolbar.
cv::Mat slide(int i) {
  static const char* const words[] = {"revenue", "hiring", "roadmap", "feedback", "budget", "security", "partners",
                                      "marketing", "support", "pricing", "travel", "offices", "training", "quality",
                                      "research", "design", "legal", "finance", "sales", "product", "platform",
                                      "mobile", "cloud", "data", "privacy", "billing", "growth", "churn", "events",
                                      "community", "hardware", "network", "storage", "search", "analytics",
                                      "payments", "identity", "compliance", "logistics", "summary"};
  auto w = [&](int k) { return std::string(words[(i + k) % kSlides]); };
  cv::Mat picture(kHeight, kWidth, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(picture, cv::Rect(0, 0, kWidth, 70), cv::Scalar(0x30, 0x30, 0x30), cv::FILLED);
  text(picture, w(0) + " " + w(29) + " overview", 160, 220, 2.6);
  text(picture, w(7) + " " + w(11) + " " + w(13) + " " + w(17), 200, 440, 1.8);
  text(picture, w(19) + " " + w(23) + " " + w(31) + " " + w(37), 200, 560, 1.8);
  text(picture, std::to_string(i + 1) + " / " + std::to_string(kSlides), 1700, 1010, 1.3);
  static const cv::Scalar colours[] = {{0xdb, 0x6f, 0x2a}, {0x2b, 0x84, 0xe0}, {0x55, 0xa6, 0x3a}, {0x3b, 0x3b, 0xc2}, {0xc9, 0x4f, 0x7b}};
  cv::rectangle(picture, cv::Rect(200 + (i * 173) % 1100, 640, 520, 300), colours[i % 5], cv::FILLED);
  return picture;
}

// The document after the deck: lines that move up by 120 pixels every 30 seconds, as a reader
// scrolls on. (A document scrolled all the time would make the whole shared screen a document
// rather than a deck followed by a document.)
cv::Mat document(int step) {
  cv::Mat picture(kHeight, kWidth, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(picture, cv::Rect(0, 0, kWidth, 70), cv::Scalar(0x30, 0x30, 0x30), cv::FILLED);
  for (int line = 0; line < 120; ++line) {
    const int y = 120 + 60 * line - 120 * step;
    if (y > 90 && y < kHeight + 40) text(picture, "Document line " + std::to_string(line) + " with ordinary words", 200, y, 1.2);
  }
  return picture;
}

// x265 puts its worker threads on every core of the machine whatever the process was given; they
// are moved back to the cores this program runs on.
void keepThreadsOnOurCores() {
  cpu_set_t ours;
  if (sched_getaffinity(0, sizeof ours, &ours) != 0) return;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof ours, &ours);
}

// Drives the project's video writer with the drawn screens as fast as it encodes: either a frame
// every 1/30 s of video time, or a frame when the screen changes and, every 0.5 s of video time in
// between, the stall timer's repeat (what the writer's timer does on the host clock). Made once
// under another name and moved into place when complete.
void makeRecording(Delivery delivery) {
  const fs::path video = videoOf(delivery);
  if (fs::exists(video)) return;
  fs::create_directories(folder);
  const fs::path partial = folder / "making.mov";
  fs::remove(partial);
  const auto began = std::chrono::steady_clock::now();
  sonvelt::VideoWriter writer;
  const auto made = writer.configure(partial, kWidth, kHeight, kFrameRate, kBitrate, true);
  if (!writer.startWriting()) throw std::runtime_error("the video writer did not start");
  keepThreadsOnOurCores();
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  int shown = -1;
  for (std::int64_t frame = 0; frame < std::int64_t{kSeconds} * kFrameRate; ++frame) {
    const std::int64_t second = frame / kFrameRate;
    const int screen = second < kSlides * kSlideSeconds ? static_cast<int>(second / kSlideSeconds)
                                                        : kSlides + static_cast<int>((second - kSlides * kSlideSeconds) / 30);
    const platform::MediaTime at{frame, kFrameRate};
    if (screen != shown) {
      pixels = nv12(screen < kSlides ? slide(screen) : document(screen - kSlides));
      shown = screen;
      if (delivery == Delivery::changes) writer.writeVideoFrame({kWidth, kHeight, at, pixels});
    } else if (delivery == Delivery::changes && frame % (kFrameRate / 2) == 0) {
      writer.repeatLastFrameIfStalled(at);
    }
    if (delivery == Delivery::everyFrame) {
      writer.writeVideoFrame({kWidth, kHeight, at, pixels});
      // Waits for the frames handed in (a repeat this soon appends nothing), so a slow encoder on a
      // busy machine never finds the queue full and drops frames of the recording.
      if (frame % 4 == 3) writer.repeatLastFrameIfStalled(at);
    }
    if (frame == kFrameRate) keepThreadsOnOurCores();
    if (frame % (600 * kFrameRate) == 0)
      std::fprintf(stderr, "making the recording: %lld s of video after %.0f s\n", static_cast<long long>(second),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  if (const auto failure = writer.finishWriting()) throw std::runtime_error("the video writer failed: " + failure->description);
  if (writer.droppedFrameCount() > 0) throw std::runtime_error("the video writer dropped frames of the recording");
  std::fprintf(stderr, "made the recording in %.0f s (%lld frames, %lld repeated, %lld dropped)\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
               static_cast<long long>(writer.frameCount()), static_cast<long long>(writer.repeatedFrameCount()),
               static_cast<long long>(writer.droppedFrameCount()));
  fs::rename(made, video);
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

double seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    keyframesSeconds = seconds(ffmpeg + " -skip_frame nokey -i '" + video.string() + "' -f null - > /dev/null 2>&1");
    sampledSeconds = seconds(ffmpeg + " -i '" + video.string() + "' -vf fps=1/2,scale=1920:1080 -f null - > /dev/null 2>&1");
  }
  state.counters["extraction_s"] = extractionSeconds;
  state.counters["ffmpeg_keyframes_decode_s"] = keyframesSeconds;
  state.counters["ratio_to_keyframes"] = extractionSeconds / keyframesSeconds;
  state.counters["ffmpeg_sampled_decode_s"] = sampledSeconds;
  state.counters["ratio_to_sampled"] = extractionSeconds / sampledSeconds;
  state.counters["full_decode_s"] = seconds(ffmpeg + " -i '" + video.string() + "' -f null - > /dev/null 2>&1");
  state.counters["slides"] = static_cast<double>(manager->slides(id).size());
  state.counters["MB"] = static_cast<double>(fs::file_size(video)) / 1e6;
  state.SetLabel(delivery == Delivery::everyFrame ? "every frame written" : "changes and stall repeats written");
}
BENCHMARK(BM_SlideExtraction)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
