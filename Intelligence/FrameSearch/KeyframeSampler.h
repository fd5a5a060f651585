#pragma once
// Still pictures out of a recording's video at chosen times, behind two small interfaces so that
// slide extraction, roster reading and frame search can be tested with a scripted sampler.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/VideoFrameDecoder.h"

namespace murmory::ai {

struct SampledFrame {
  cv::Mat image;                 // BGR, CV_8UC3
  std::int64_t sampleMs = 0;     // the time asked for, exactly as passed
  std::int64_t timeMs = 0;       // the decoded picture's own time, never negative
};

// One open video. Used by one caller at a time; `frame` blocks (run it through offload).
class FrameSamplingSession {
 public:
  virtual ~FrameSamplingSession() = default;
  // Whole milliseconds; 0 when the length is unknown. Never changes.
  virtual std::int64_t durationMs() const = 0;
  // The picture for `atMs` (negative counts as 0). Throws the decoder's error when no picture can be
  // decoded, and the cancellation error of Platform/Concurrency on a stop.
  virtual SampledFrame frame(std::int64_t atMs, std::stop_token stop) = 0;
  // The picture on screen at `atMs` itself, however far from a keyframe, to date a change seen
  // between two pictures of `frame`; none where the session has no pictures between those (the
  // default). Throws as `frame` does.
  virtual std::optional<SampledFrame> frameOnScreen(std::int64_t, std::stop_token) { return std::nullopt; }
};

class FrameSampling {
 public:
  virtual ~FrameSampling() = default;
  // Throws when the file cannot be opened as a video. Blocks (run it through offload).
  virtual std::unique_ptr<FrameSamplingSession> open(const std::filesystem::path& video) = 0;
};

// The live sampler on Platform's VideoFrameDecoder.
class KeyframeSampler final : public FrameSampling {
 public:
  KeyframeSampler(double keyframeTolerance, std::int64_t decodeMaxDimension,
                  int decodeThreads = platform::VideoFrameDecoderOptions{}.codecThreads)
      : keyframeTolerance(keyframeTolerance), decodeMaxDimension(decodeMaxDimension), decodeThreads(decodeThreads) {}

  // Seconds a returned picture may lie before or after the time asked for (negative or not a
  // number: 0).
  double keyframeTolerance;
  // Largest width and height of a returned picture, in pixels.
  std::int64_t decodeMaxDimension;
  // The codec's decoding threads (below 1: FFmpeg picks).
  int decodeThreads;

  std::unique_ptr<FrameSamplingSession> open(const std::filesystem::path& video) override;

  // The sample times of a video, ascending, counted rather than listed: a video claiming years has
  // as many samples as it claims, and none of them is made before it is walked to.
  class SampleTimes {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = std::int64_t;
      using difference_type = std::int64_t;
      using pointer = const std::int64_t*;
      using reference = std::int64_t;
      iterator(const SampleTimes* times, std::int64_t index) : times_(times), index_(index) {}
      std::int64_t operator*() const { return (*times_)[index_]; }
      iterator& operator++() {
        ++index_;
        return *this;
      }
      bool operator==(const iterator& other) const { return index_ == other.index_; }

     private:
      const SampleTimes* times_;
      std::int64_t index_;
    };
    SampleTimes() = default;
    SampleTimes(std::int64_t first, std::int64_t intervalMs, std::int64_t count)
        : first_(first), interval_(intervalMs), count_(count) {}
    std::int64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::int64_t operator[](std::int64_t index) const { return first_ + index * interval_; }
    std::int64_t back() const { return (*this)[count_ - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }

   private:
    std::int64_t first_ = 0;
    std::int64_t interval_ = 1;
    std::int64_t count_ = 0;
  };

  // Every multiple of `intervalMs` below `durationMs` and at or before `lastAllowedMs`, from 0 when
  // `after` is negative, else from the first multiple above `after`. Empty when the duration or the
  // interval is below 1 or `after` is at or past the duration.
  static SampleTimes sampleTimes(std::int64_t durationMs, std::int64_t intervalMs, std::int64_t after,
                                 std::int64_t lastAllowedMs = std::numeric_limits<std::int64_t>::max() - 1);
  // The same, listed.
  static std::vector<std::int64_t> sampleTimesMs(std::int64_t durationMs, std::int64_t intervalMs, std::int64_t after);

  // A sampling interval given in seconds as whole milliseconds (to the nearest), for
  // sampleTimesMs; 0, which gives no samples, when it is not a finite number or out of range.
  static std::int64_t intervalMs(double seconds);
};

}  // namespace murmory::ai
