#pragma once
// Scripted stand-ins for the frame indexing job's collaborators: a recognizer, an embedder, a sampler
// over painted pictures, and an inspector whose answers the test sets. All are thread-safe.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Platform/Concurrency.h"
#include "Platform/VideoFrameDecoder.h"

namespace murmory::ai::testing {

// A picture whose whole surface is one grey: different greys are different frames to the filter.
inline cv::Mat flatPicture(int grey, int width = 160, int height = 90) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(grey, grey, grey));
}

// Recognizes each picture as the text its step says; a step may throw, or hold the call until the
// test releases it (a held call ends with the cancellation error when its stop is requested).
class ScriptedRecognizer final : public FrameTextRecognizing {
 public:
  using Step = std::function<std::string(const cv::Mat&, std::stop_token)>;

  // Steps used in order; when none is left, `fallback` answers (by default the picture's grey).
  // Frames are read two at a time, so a pass's steps go by the picture's grey instead (`pushFor`).
  void push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // A step for the next read of the picture of this grey, whatever order the reads come in.
  void pushFor(int grey, Step step) {
    std::lock_guard lock(mutex_);
    byGrey_[grey].push_back(std::move(step));
  }
  Step fallback = [](const cv::Mat& picture, std::stop_token) { return "grey " + std::to_string(picture.at<cv::Vec3b>(0, 0)[0]); };

  std::string recognize(const cv::Mat& picture, std::stop_token stop) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      const auto keyed = picture.empty() ? byGrey_.end() : byGrey_.find(picture.at<cv::Vec3b>(0, 0)[0]);
      if (keyed != byGrey_.end() && !keyed->second.empty()) {
        step = std::move(keyed->second.front());
        keyed->second.pop_front();
      } else if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    return step ? step(picture, stop) : fallback(picture, stop);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // A step that waits for release() (answering `text`) or for the call's stop.
  Step held(std::string text) {
    return [this, text](const cv::Mat&, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      ++holding_;
      held_.notify_all();
      // A stop is seen within a millisecond, as Tesseract's cancel check sees it.
      while (!released_ && !stop.stop_requested()) held_.wait_for(lock, std::chrono::milliseconds(1));
      --holding_;
      if (stop.stop_requested() && !released_) platform::throwCancelled();
      return text;
    };
  }
  bool isHolding() const {
    std::lock_guard lock(mutex_);
    return holding_ > 0;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    held_.notify_all();
  }
  void poke() { held_.notify_all(); }

  static Step failing(std::string detail) {
    return [detail](const cv::Mat&, std::stop_token) -> std::string { throw FrameTextRecognitionError(detail); };
  }
  static Step failingOtherwise() {
    return [](const cv::Mat&, std::stop_token) -> std::string { throw std::runtime_error("engine gone"); };
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable held_;
  std::deque<Step> steps_;
  std::map<int, std::deque<Step>> byGrey_;
  int calls_ = 0;
  int holding_ = 0;
  bool released_ = false;
};

// An embedder whose vectors are made from the picture's grey (so equal pictures give equal vectors);
// `answer` may be replaced to fail or return odd vectors.
class ScriptedEmbedder final : public FrameEmbedder {
 public:
  explicit ScriptedEmbedder(std::string id = "test-model", std::int64_t dimension = 4) : id_(std::move(id)), dimension_(dimension) {}
  std::string modelID() const override { return id_; }
  std::int64_t dimension() const override { return dimension_; }
  void load() override {
    ++loads;
    if (loadError) std::rethrow_exception(loadError);
    loaded = true;
  }
  std::vector<float> embed(const cv::Mat& image) override {
    ++embeds;
    if (!loaded) throw FrameEmbedderError::notLoaded();
    std::function<std::vector<float>(const cv::Mat&)> a;
    {
      std::lock_guard lock(mutex_);
      a = answer;
    }
    return a ? a(image) : greyVector(image);
  }
  std::vector<float> embed(const std::string&) override { throw FrameEmbedderError::textNeedsFullTokenizer(); }
  void unload() noexcept override {
    ++unloads;
    loaded = false;
    if (onUnload) onUnload();
  }
  std::function<void()> onUnload;
  void setAnswer(std::function<std::vector<float>(const cv::Mat&)> a) {
    std::lock_guard lock(mutex_);
    answer = std::move(a);
  }
  std::vector<float> greyVector(const cv::Mat& image) const {
    std::vector<float> v(static_cast<std::size_t>(dimension_), 0.0f);
    v[0] = 1.0f;
    if (dimension_ > 1) v[1] = static_cast<float>(image.at<cv::Vec3b>(0, 0)[0]) / 255.0f;
    return v;
  }

  std::atomic<int> loads{0}, embeds{0}, unloads{0};
  std::atomic<bool> loaded{false};
  std::exception_ptr loadError;

 private:
  std::mutex mutex_;
  std::function<std::vector<float>(const cv::Mat&)> answer;
  std::string id_;
  std::int64_t dimension_;
};

class FixedProvider final : public FrameEmbedderProviding {
 public:
  std::optional<std::string> currentModelID() const override {
    std::lock_guard lock(mutex_);
    return modelID_;
  }
  std::shared_ptr<FrameEmbedder> make(FrameEmbedderRole) const override {
    std::lock_guard lock(mutex_);
    if (!modelID_) return nullptr;
    return factory ? factory(*modelID_) : std::make_shared<ScriptedEmbedder>(*modelID_);
  }
  // Makes the embedders of a model when set (before the provider is used); else ScriptedEmbedders.
  std::function<std::shared_ptr<FrameEmbedder>(const std::string& modelID)> factory;
  void setModel(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    modelID_ = std::move(id);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> modelID_;
};

// A video of painted frames: the picture shown from each time on, decoded at the time asked for (so
// a time decodes the same picture whatever was decoded before). `failAt` makes a time fail.
class ScriptedSampler final : public FrameSampling {
 public:
  struct Video {
    std::int64_t durationMs = 0;
    std::map<std::int64_t, int> greyFrom;  // time -> grey shown from then on
    std::set<std::int64_t> failAt;
    std::int64_t keyframeStepMs = 0;       // decoded times snap down to multiples of this (0: exact)
  };
  explicit ScriptedSampler(Video video) : video_(std::move(video)) {}

  class Session final : public FrameSamplingSession {
   public:
    Session(ScriptedSampler& owner) : owner_(owner) {}
    std::int64_t durationMs() const override { return owner_.video().durationMs; }
    SampledFrame frame(std::int64_t atMs, std::stop_token) override {
      const auto video = owner_.video();
      ++owner_.decodes;
      if (owner_.onDecode) owner_.onDecode(atMs);
      if (video.failAt.count(atMs)) throw platform::VideoDecodeError(platform::VideoDecodeErrorCode::decodeFailed, "no picture");
      std::int64_t t = std::max<std::int64_t>(atMs, 0);
      if (video.keyframeStepMs > 0) t -= t % video.keyframeStepMs;
      int grey = 0;
      for (const auto& [from, g] : video.greyFrom)
        if (from <= t) grey = g;
      return SampledFrame{flatPicture(grey), atMs, t};
    }

   private:
    ScriptedSampler& owner_;
  };

  std::unique_ptr<FrameSamplingSession> open(const std::filesystem::path&) override {
    ++opens;
    if (openError) std::rethrow_exception(openError);
    return std::make_unique<Session>(*this);
  }
  Video video() const {
    std::lock_guard lock(mutex_);
    return video_;
  }
  void setVideo(Video v) {
    std::lock_guard lock(mutex_);
    video_ = std::move(v);
  }

  std::atomic<int> opens{0}, decodes{0};
  std::exception_ptr openError;
  // Called on the decoding thread before each picture is made.
  std::function<void(std::int64_t)> onDecode;

 private:
  mutable std::mutex mutex_;
  Video video_;
};

class ScriptedInspector final : public VideoFileInspecting {
 public:
  VideoFileState state(const std::filesystem::path& video) const override {
    std::lock_guard lock(mutex_);
    ++asked;
    if (auto it = byPath_.find(video); it != byPath_.end()) return it->second;
    return fallback_;
  }
  void startDownload(const std::filesystem::path& video) const override {
    std::lock_guard lock(mutex_);
    downloads.push_back(video);
    if (refuseDownload) throw std::runtime_error("refused");
  }
  void set(const std::filesystem::path& video, VideoFileState state) {
    std::lock_guard lock(mutex_);
    byPath_[video] = state;
  }
  void setAll(VideoFileState state) {
    std::lock_guard lock(mutex_);
    fallback_ = state;
    byPath_.clear();
  }
  static VideoFileState local(std::int64_t size = 1000, double time = 1700000000.0) {
    return {VideoFileState::Kind::local, {size, time}, 0};
  }
  static VideoFileState inCloud(std::int64_t bytes, std::int64_t size = 1000, double time = 1700000000.0) {
    return {VideoFileState::Kind::inICloud, {size, time}, bytes};
  }
  static VideoFileState muxPending() { return {VideoFileState::Kind::muxPending, {1000, 1700000000.0}, 0}; }
  static VideoFileState missing() { return {}; }

  mutable int asked = 0;
  mutable std::vector<std::filesystem::path> downloads;
  bool refuseDownload = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, VideoFileState> byPath_;
  VideoFileState fallback_ = local();
};

}  // namespace murmory::ai::testing
