#pragma once
// The slide benchmarks' 60-minute 1080p recording (40 slides of 80 s with a chart each, then a
// document read for 6 minutes and scrolled by a few lines every 30 s), made once by the screen
// recorder's video writer at the recorder's settings and kept in the build tree (MURMORY_BENCH_DIR
// names another folder). Two recordings of the same screens: one with every frame handed to the
// writer (a capture that grabs whether or not the window changed), one as the window capture
// delivers them (a frame when the picture changes, the writer's stall timer repeating it in between).
#include <sched.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"
#include "Sonvelt/VideoWriter.h"

#ifndef MURMORY_BENCH_DIR
#define MURMORY_BENCH_DIR "."
#endif

namespace murmory::bench::slides {

namespace fs = std::filesystem;

inline const fs::path folder =
    fs::path(std::getenv("MURMORY_BENCH_DIR") ? std::getenv("MURMORY_BENCH_DIR") : MURMORY_BENCH_DIR) / "bench-inputs" / "slides";
// How the frames reached the writer.
enum class Delivery { everyFrame = 0, changes = 1 };
inline fs::path videoOf(Delivery delivery) {
  return folder / (delivery == Delivery::everyFrame ? "recording-60min.mov" : "recording-60min-changes.mov");
}

// The recorder's settings (the screen recorder's configuration: 1920x1080, 30 frames a second,
// 5 Mbit/s, HEVC).
constexpr int kWidth = 1920, kHeight = 1080, kFrameRate = 30, kBitrate = 5'000'000;
// Codec threads on both sides.
constexpr int kDecodeThreads = 3;
constexpr int kSeconds = 3600, kSlideSeconds = 80, kSlides = 40;

// One picture as the capture hands it over: NV12 (luma, then interleaved chroma).
inline std::shared_ptr<const std::vector<std::uint8_t>> nv12(const cv::Mat& bgr) {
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

inline void text(cv::Mat& picture, const std::string& line, int x, int y, double scale) {
  cv::putText(picture, line, {x, y}, cv::FONT_HERSHEY_DUPLEX, scale, cv::Scalar(0, 0, 0), scale >= 2 ? 3 : 2, cv::LINE_AA);
}

// Slide i: a title, two lines of words of its own (as real decks have), "n / 40", and a chart whose
// place and colour change from slide to slide, under a dark meeting toolbar.
inline cv::Mat slide(int i) {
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
inline cv::Mat document(int step) {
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
inline void keepThreadsOnOurCores() {
  cpu_set_t ours;
  if (sched_getaffinity(0, sizeof ours, &ours) != 0) return;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof ours, &ours);
}

// Drives the project's video writer with the drawn screens as fast as it encodes: either a frame
// every 1/30 s of video time, or a frame when the screen changes and, every 0.5 s of video time in
// between, the stall timer's repeat (what the writer's timer does on the host clock). Made once
// under another name and moved into place when complete.
inline void makeRecording(Delivery delivery) {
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

}  // namespace murmory::bench::slides
