#pragma once
// A scripted video for slide extraction tests: a sampler whose frames show numbered slides in a
// fixed area, a recognizer that reads the slide number from a marker cell, and a detector that
// finds the area on whole frames.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Intelligence/FrameSearch/Slides/SlideRectangleDetector.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Platform/Concurrency.h"

namespace murmory::testing {

struct ScriptedSlideVideo {
  static constexpr int defaultWidth = 320, defaultHeight = 180;
  int width = defaultWidth, height = defaultHeight;
  inline static const cv::Rect2d area{0.1, 0.1, 0.8, 0.8};

  std::int64_t durationMs = 0;
  // Slide shown at a time (0: no slide, just the meeting's background; -1: a black frame).
  std::function<int(std::int64_t ms)> slideAt = [](std::int64_t) { return 1; };
  // Where the slide is shown at a time.
  std::function<cv::Rect2d(std::int64_t ms)> areaAt = [](std::int64_t) { return area; };
  // Frames asked at these times fail to decode.
  std::function<bool(std::int64_t ms)> fails = [](std::int64_t) { return false; };
  bool openFails = false;
  std::atomic<int> framesAsked{0};
  // Called before each frame is made (for a test to cancel mid-sampling).
  std::function<void(std::int64_t ms)> onFrame;

  cv::Mat frame(std::int64_t ms) const {
    // A meeting background too bright for a letterbox bar.
    const int slide = slideAt(ms);
    cv::Mat image(height, width, CV_8UC3, slide < 0 ? cv::Scalar(0, 0, 0) : cv::Scalar(70, 70, 70));
    if (slide <= 0) return image;
    const auto shown = areaAt(ms);
    const cv::Rect pixels(static_cast<int>(shown.x * width), static_cast<int>(shown.y * height),
                          static_cast<int>(shown.width * width), static_cast<int>(shown.height * height));
    const auto grey = static_cast<double>(90 + 25 * (slide % 7));
    cv::rectangle(image, pixels, cv::Scalar(grey, grey, grey), cv::FILLED);
    // The marker: the slide number in the blue channel of the area's top-left cells.
    cv::rectangle(image, {pixels.x, pixels.y, 4, 4}, cv::Scalar(slide, grey, grey), cv::FILLED);
    return image;
  }
};

class ScriptedSampler final : public ai::FrameSampling {
 public:
  explicit ScriptedSampler(std::shared_ptr<ScriptedSlideVideo> video) : video_(std::move(video)) {}
  std::unique_ptr<ai::FrameSamplingSession> open(const std::filesystem::path&) override {
    if (video_->openFails) throw std::runtime_error("not a video");
    return std::make_unique<Session>(video_);
  }

 private:
  class Session final : public ai::FrameSamplingSession {
   public:
    explicit Session(std::shared_ptr<ScriptedSlideVideo> video) : video_(std::move(video)) {}
    std::int64_t durationMs() const override { return video_->durationMs; }
    ai::SampledFrame frame(std::int64_t atMs, std::stop_token stop) override {
      ++video_->framesAsked;
      if (video_->onFrame) video_->onFrame(atMs);
      if (stop.stop_requested()) platform::throwCancelled();
      if (video_->fails(atMs)) throw std::runtime_error("damaged packet");
      return {video_->frame(atMs), atMs, atMs + 7};
    }

   private:
    std::shared_ptr<ScriptedSlideVideo> video_;
  };
  std::shared_ptr<ScriptedSlideVideo> video_;
};

// Reads the marker of an area picture: slide n gives a title "Slide n: <topic n>" and two lines.
class ScriptedRecognizer final : public ai::FrameTextLineRecognizing {
 public:
  // Errors to throw on the next calls, in order, before answering.
  std::vector<std::exception_ptr> failures;
  std::atomic<int> calls{0};

  std::vector<ai::RecognizedTextLine> recognizeLines(const cv::Mat& picture, std::stop_token) override {
    ++calls;
    {
      std::lock_guard lock(mutex_);
      if (!failures.empty()) {
        auto failure = failures.front();
        failures.erase(failures.begin());
        std::rethrow_exception(failure);
      }
    }
    // The marker is the one place whose blue differs from its green.
    for (int y = 0; y < std::min(picture.rows, 24); ++y)
      for (int x = 0; x < std::min(picture.cols, 24); ++x) {
        const auto pixel = picture.at<cv::Vec3b>(y, x);
        if (pixel[0] != pixel[1] && pixel[0] >= 1 && pixel[0] <= 60) return linesOf(pixel[0]);
      }
    return {};
  }

  static std::string topic(int slide) {
    static const char* topics[] = {"revenue growth quarterly", "hiring plan engineering", "roadmap launch timeline",
                                   "customer feedback survey", "budget forecast spending", "security review audit",
                                   "partner program expansion", "marketing campaign results"};
    return topics[(slide - 1) % 8] + std::string(" ") + std::to_string(slide);
  }
  static std::vector<ai::RecognizedTextLine> linesOf(int slide) {
    // From 40 on, a console rather than a slide: many small lines of commands.
    if (slide >= 40) {
      std::vector<ai::RecognizedTextLine> console;
      const std::string n = std::to_string(slide);
      const char* commands[] = {"$ kubectl get pods -n production-", "$ export CLIENT_ID=7f3e9a2c-41b8-4d6e-9f10-",
                                "$ az login --tenant contoso-", "$ terraform apply -var region=westeurope-",
                                "$ git push origin release-", "$ docker compose up -d service-"};
      for (int i = 0; i < 6; ++i)
        console.push_back({commands[i] + n + ";", {0.05, 0.1 + 0.1 * i, 0.8, 0.03}, 0.9f});
      return console;
    }
    return {{"Slide " + std::to_string(slide) + ": " + topic(slide), {0.1, 0.05, 0.7, 0.12}, 0.9f},
            {"first point about " + topic(slide), {0.1, 0.4, 0.7, 0.06}, 0.9f},
            {"second point about " + topic(slide), {0.1, 0.55, 0.7, 0.06}, 0.9f}};
  }

 private:
  std::mutex mutex_;
};

// The slide area on whole frames, nothing on other pictures.
class ScriptedRectangleDetector final : public ai::SlideRectangleDetecting {
 public:
  std::vector<cv::Rect2d> rectangles(const cv::Mat& picture) const override {
    // Whole frames are 16:9; area pictures are not quite.
    if (picture.cols * 9 != picture.rows * 16) return {};
    return {ScriptedSlideVideo::area};
  }
};

class ScriptedInspector final : public ai::VideoFileInspecting {
 public:
  ai::VideoFileState answer{ai::VideoFileState::Kind::local, {1000, 5.0}, 0};
  ai::VideoFileState state(const std::filesystem::path&) const override { return answer; }
  void startDownload(const std::filesystem::path&) const override {}
};

}  // namespace murmory::testing
