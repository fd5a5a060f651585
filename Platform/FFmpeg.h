#pragma once
// The FFmpeg objects the media code allocates, each with one owner and one free, and the one AAC
// encoder setup that every audio writer shares (the recording's tracks, the muxed movie's mix, the
// cloud's audio files). Allocators throw FFmpegError instead of handing back an empty owner.
// Thread-safe in the sense that FFmpeg is: an object is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Error.h"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
}

namespace murmory::platform::ffmpeg {

// outOfMemory: an object or its buffers could not be allocated; encoderUnavailable: this FFmpeg
// build has no such encoder; encoderFailed: the encoder refused its settings.
enum class FFmpegErrorCode { outOfMemory, encoderUnavailable, encoderFailed };

class FFmpegError : public TypedError<FFmpegErrorCode> {
 public:
  FFmpegError(FFmpegErrorCode code, const std::string& message, int result = 0)
      : TypedError(code, message), result_(result) {}
  // FFmpeg's own (negative) result, 0 when it gave none.
  int result() const noexcept { return result_; }
  std::string logDetail() const override;

 private:
  int result_;
};

// FFmpeg's text for a result code.
std::string errorText(int result);

struct FrameFree {
  void operator()(AVFrame* frame) const noexcept;
};
struct PacketFree {
  void operator()(AVPacket* packet) const noexcept;
};
struct CodecContextFree {
  void operator()(AVCodecContext* context) const noexcept;
};
// A container being written (avformat_alloc_output_context2); the caller closes its I/O first.
struct OutputContextFree {
  void operator()(AVFormatContext* context) const noexcept;
};
// A container being read (avformat_open_input).
struct InputContextFree {
  void operator()(AVFormatContext* context) const noexcept;
};

using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextFree>;
using InputContext = std::unique_ptr<AVFormatContext, InputContextFree>;

Frame allocateFrame();
Packet allocatePacket();

struct AacEncoderSettings {
  int sampleRate = 48000;
  int channels = 1;  // in FFmpeg's default layout for that count
  std::int64_t bitRate = 128000;
  bool globalHeader = false;  // the container wants the stream's headers out of band
};
// FFmpeg's native AAC encoder, opened: planar float samples at `sampleRate`, time base
// 1/sampleRate. Throws FFmpegError.
CodecContext openAacEncoder(const AacEncoderSettings& settings);
// An input frame for the opened audio `encoder`: `samples` per channel, buffers allocated and
// writable. Throws FFmpegError(outOfMemory).
Frame allocateAudioFrame(const AVCodecContext& encoder, int samples);

}  // namespace murmory::platform::ffmpeg
