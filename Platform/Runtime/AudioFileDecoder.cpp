#include "Platform/Runtime/AudioFileDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace murmory::platform {
namespace {

[[noreturn]] void fail(AudioFileErrorCode code, const std::string& message) { throw AudioFileError(code, message); }

struct Input {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Input() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

class Collector {
 public:
  Collector(const AudioFileDecoding& d, const std::function<void(std::span<const float>)>& onWindow)
      : decoding_(d), onWindow_(onWindow),
        maxSamples_(static_cast<std::uint64_t>(std::max(0.0, d.maxDurationSeconds) * AudioFileDecoding::sampleRate)) {
    buffer_.reserve(std::max<std::size_t>(1, d.windowSamples));
  }
  void add(const float* samples, int count) {
    for (int i = 0; i < count; ++i) {
      if (++total_ > maxSamples_) fail(AudioFileErrorCode::tooLong, "The audio is longer than allowed.");
      const float s = samples[i];
      buffer_.push_back(std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f);
      if (buffer_.size() >= std::max<std::size_t>(1, decoding_.windowSamples)) emit();
    }
  }
  void emit() {
    if (buffer_.empty()) return;
    onWindow_(buffer_);
    buffer_.clear();
  }
  std::uint64_t total() const { return total_; }

 private:
  const AudioFileDecoding& decoding_;
  const std::function<void(std::span<const float>)>& onWindow_;
  std::uint64_t maxSamples_;
  std::uint64_t total_ = 0;
  std::vector<float> buffer_;
};

void convert(Input& in, const AVFrame* frame, Collector& out, std::vector<float>& scratch) {
  const int capacity = swr_get_out_samples(in.resampler, frame ? frame->nb_samples : 0);
  if (capacity < 0) fail(AudioFileErrorCode::decodingFailed, "The audio could not be resampled.");
  scratch.resize(static_cast<std::size_t>(capacity) + 16);
  auto* outPtr = reinterpret_cast<std::uint8_t*>(scratch.data());
  const int n = swr_convert(in.resampler, &outPtr, static_cast<int>(scratch.size()),
                            frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                            frame ? frame->nb_samples : 0);
  if (n < 0) fail(AudioFileErrorCode::decodingFailed, "The audio could not be resampled.");
  out.add(scratch.data(), n);
}

void drain(Input& in, Collector& out, std::vector<float>& scratch, std::stop_token& stop) {
  while (true) {
    const int rc = avcodec_receive_frame(in.codec, in.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) fail(AudioFileErrorCode::decodingFailed, "The audio could not be decoded.");
    if (stop.stop_requested()) fail(AudioFileErrorCode::cancelled, "Decoding was cancelled.");
    if (!in.resampler) {
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      AVChannelLayout source{};
      if (in.frame->ch_layout.nb_channels > 0) av_channel_layout_copy(&source, &in.frame->ch_layout);
      else av_channel_layout_default(&source, 1);
      const int made = swr_alloc_set_opts2(&in.resampler, &mono, AV_SAMPLE_FMT_FLT, AudioFileDecoding::sampleRate,
                                           &source, static_cast<AVSampleFormat>(in.frame->format), in.frame->sample_rate,
                                           0, nullptr);
      av_channel_layout_uninit(&source);
      if (made < 0 || in.frame->sample_rate <= 0 || swr_init(in.resampler) < 0)
        fail(AudioFileErrorCode::decodingFailed, "The audio format cannot be converted.");
    }
    convert(in, in.frame, out, scratch);
    av_frame_unref(in.frame);
  }
}

}  // namespace

std::uint64_t decodeAudioFile(const std::filesystem::path& file, const AudioFileDecoding& decoding,
                              const std::function<void(std::span<const float>)>& onWindow, std::stop_token stop) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) fail(AudioFileErrorCode::fileUnreadable, "The audio file is missing.");
  Input in;
  if (avformat_open_input(&in.format, file.c_str(), nullptr, nullptr) < 0)
    fail(AudioFileErrorCode::fileUnreadable, "The audio file cannot be opened.");
  if (avformat_find_stream_info(in.format, nullptr) < 0)
    fail(AudioFileErrorCode::decodingFailed, "The audio file's streams cannot be read.");
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) fail(AudioFileErrorCode::noAudio, "The file holds no audio.");
  in.codec = avcodec_alloc_context3(codec);
  if (!in.codec || avcodec_parameters_to_context(in.codec, in.format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(in.codec, codec, nullptr) < 0)
    fail(AudioFileErrorCode::decodingFailed, "The audio decoder cannot be opened.");
  in.packet = av_packet_alloc();
  in.frame = av_frame_alloc();
  if (!in.packet || !in.frame) fail(AudioFileErrorCode::decodingFailed, "Out of memory.");

  Collector out(decoding, onWindow);
  std::vector<float> scratch;
  while (true) {
    if (stop.stop_requested()) fail(AudioFileErrorCode::cancelled, "Decoding was cancelled.");
    const int rc = av_read_frame(in.format, in.packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) fail(AudioFileErrorCode::decodingFailed, "The audio file could not be read.");
    if (in.packet->stream_index == stream) {
      // A damaged packet is skipped, as players do; the rest of the file still decodes.
      if (avcodec_send_packet(in.codec, in.packet) >= 0) drain(in, out, scratch, stop);
    }
    av_packet_unref(in.packet);
  }
  avcodec_send_packet(in.codec, nullptr);
  drain(in, out, scratch, stop);
  if (in.resampler) convert(in, nullptr, out, scratch);
  out.emit();
  return out.total();
}

std::vector<float> decodeAudioFile(const std::filesystem::path& file, const AudioFileDecoding& decoding,
                                   std::stop_token stop) {
  std::vector<float> all;
  decodeAudioFile(file, decoding, [&](std::span<const float> w) { all.insert(all.end(), w.begin(), w.end()); }, stop);
  return all;
}

}  // namespace murmory::platform
