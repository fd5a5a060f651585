#pragma once
// Reading single pictures out of a video file with FFmpeg, for the stages that look at what a
// recording showed (slides, roster reading, frame search). One decoder serves one caller at a time;
// its calls block and take a stop token, so callers run them through offload.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "Platform/Error.h"

namespace murmory::platform {

enum class VideoDecodeErrorCode {
  notAFile,     // missing, a link, a directory, a FIFO or a device: never opened
  unreadable,   // not a video FFmpeg can read, no video stream, or no decoder for it
  tooLarge,     // the stream announces more pixels than allowed
  decodeFailed, // no picture could be decoded for the time asked
};

class VideoDecodeError : public TypedError<VideoDecodeErrorCode> {
 public:
  using TypedError::TypedError;
};

struct VideoFrameDecoderOptions {
  // Largest width and height of a returned picture; larger pictures are scaled down by area
  // averaging, keeping their aspect ratio. Below 1: no scaling.
  int maxDimension = 1920;
  // Limits on the stream's own size, checked before any picture is allocated.
  int maxSourceWidth = 16384;
  int maxSourceHeight = 16384;
  std::int64_t maxSourcePixels = std::int64_t{8192} * 8192;
  // FFmpeg's decoding threads for the codec. These readers run after the meeting, beside whatever
  // else the machine does, so a few threads rather than every core; below 1: FFmpeg picks (every
  // core).
  int codecThreads = 3;
};

struct DecodedVideoFrame {
  cv::Mat image;            // BGR, CV_8UC3, display orientation, within maxDimension
  std::int64_t timeMs = 0;  // the picture's own presentation time from the start of the file, never negative
};

class VideoFrameDecoder {
 public:
  // Opens the regular file `video` (a link in its last component, a FIFO, a directory or a device
  // is refused before anything is opened) and reads its layout. Throws VideoDecodeError; a stop
  // throws the cancellation error of Platform/Concurrency.
  static std::unique_ptr<VideoFrameDecoder> open(const std::filesystem::path& video, VideoFrameDecoderOptions options = {},
                                                 std::stop_token stop = {});
  virtual ~VideoFrameDecoder() = default;

  // The video's length in whole milliseconds: the smaller of the container's and the video stream's
  // when both know it, else the one that does, else the end of its last packet; 0 when none is known.
  virtual std::int64_t durationMs() const = 0;

  // The picture for `atMs` (negative counts as 0): a picture whose time lies within `toleranceMs`
  // of it, else the picture on screen at that time (the last one before it, or the first one after
  // it when none comes before). Where the keyframe those pictures need was cut off (a file cut
  // short inside it), the whole picture before it nearest `atMs` within the tolerance. Decodes
  // forward from the previous call and seeks only when the time lies behind, or past a keyframe
  // beyond the current position (the rule of Platform/VideoReadPlan.h), so an ascending series of
  // times reads each packet at most once. Throws VideoDecodeError(decodeFailed) when no picture can
  // be decoded; a stop throws the cancellation error of Platform/Concurrency.
  DecodedVideoFrame frameAt(std::int64_t atMs, std::int64_t toleranceMs, std::stop_token stop) {
    return frameAtMicroseconds(microseconds(atMs), microseconds(toleranceMs), std::move(stop));
  }
  // The same in microseconds, for callers whose times fall between milliseconds (a picture's time
  // kept rounded to the millisecond may lie just before the picture itself).
  virtual DecodedVideoFrame frameAtMicroseconds(std::int64_t atUs, std::int64_t toleranceUs, std::stop_token stop) = 0;

 private:
  // Requests are clamped so that converting them cannot overflow.
  static constexpr std::int64_t kLatestRequestMs = std::int64_t{1} << 40;
  static std::int64_t microseconds(std::int64_t ms) { return ms < 0 ? 0 : (ms > kLatestRequestMs ? kLatestRequestMs : ms) * 1000; }
};

}  // namespace murmory::platform
