#include "Platform/Runtime/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace murmory::platform {

namespace {

[[noreturn]] void fail(const std::string& what) { throw AudioFileError(AudioFileErrorCode::encodingFailed, what); }

}  // namespace

struct AacFileWriter::State {
  AVFormatContext* container = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int channels = 1;
  int frameSize = 1024;
  std::vector<std::vector<float>> pending;  // per channel, fewer than frameSize samples between calls
  std::int64_t nextPts = 0;
  std::int64_t frames = 0;
  bool headerWritten = false;
  bool finished = false;

  ~State() {
    if (container && container->pb) avio_closep(&container->pb);
    avformat_free_context(container);
    avcodec_free_context(&encoder);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  void drain() {
    while (true) {
      const int rc = avcodec_receive_packet(encoder, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail("The AAC encoder failed.");
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int written = av_interleaved_write_frame(container, packet);
      av_packet_unref(packet);
      if (written < 0) fail("The audio file could not be written.");
    }
  }

  // Encodes `count` samples of every channel from the front of `pending`.
  void encode(int count) {
    if (av_frame_make_writable(frame) < 0) fail("Out of memory.");
    frame->nb_samples = count;
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      std::copy_n(pending[c].begin(), count, plane);
      std::fill(plane + count, plane + frameSize, 0.0f);
      pending[c].erase(pending[c].begin(), pending[c].begin() + count);
    }
    frame->pts = nextPts;
    nextPts += count;
    if (avcodec_send_frame(encoder, frame) < 0) fail("The AAC encoder failed.");
    drain();
  }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& file, AacFileSettings settings)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (settings.channels < 1 || settings.channels > 8 || settings.sampleRate < 8000 || settings.sampleRate > 96000 ||
      settings.bitRate < 8000) {
    fail("Unsupported AAC settings.");
  }
  s.channels = settings.channels;
  const char* format = file.extension() == ".m4a" ? "ipod" : "mp4";
  if (avformat_alloc_output_context2(&s.container, nullptr, format, nullptr) < 0 || !s.container)
    fail("The MPEG-4 writer is not available.");
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) fail("The AAC encoder is not available.");
  s.encoder = avcodec_alloc_context3(codec);
  if (!s.encoder) fail("Out of memory.");
  s.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.encoder->sample_rate = settings.sampleRate;
  av_channel_layout_default(&s.encoder->ch_layout, settings.channels);
  s.encoder->bit_rate = settings.bitRate;
  s.encoder->time_base = AVRational{1, settings.sampleRate};
  if (s.container->oformat->flags & AVFMT_GLOBALHEADER) s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(s.encoder, codec, nullptr) < 0) fail("The AAC encoder cannot be opened.");
  s.frameSize = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;
  s.stream = avformat_new_stream(s.container, nullptr);
  if (!s.stream || avcodec_parameters_from_context(s.stream->codecpar, s.encoder) < 0)
    fail("The audio track cannot be added.");
  s.stream->time_base = s.encoder->time_base;
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.frame || !s.packet) fail("Out of memory.");
  s.frame->format = AV_SAMPLE_FMT_FLTP;
  s.frame->nb_samples = s.frameSize;
  s.frame->sample_rate = settings.sampleRate;
  av_channel_layout_copy(&s.frame->ch_layout, &s.encoder->ch_layout);
  if (av_frame_get_buffer(s.frame, 0) < 0) fail("Out of memory.");
  s.pending.assign(static_cast<std::size_t>(s.channels), {});
  if (avio_open(&s.container->pb, file.c_str(), AVIO_FLAG_WRITE) < 0) fail("The audio file cannot be created.");
  if (avformat_write_header(s.container, nullptr) < 0) fail("The audio file's header cannot be written.");
  s.headerWritten = true;
}

AacFileWriter::~AacFileWriter() = default;

void AacFileWriter::append(std::span<const float> interleaved) {
  State& s = *state_;
  if (s.finished) fail("The audio file is already finished.");
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(s.channels);
  for (int c = 0; c < s.channels; ++c) {
    auto& plane = s.pending[static_cast<std::size_t>(c)];
    plane.reserve(plane.size() + frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = interleaved[i * static_cast<std::size_t>(s.channels) + static_cast<std::size_t>(c)];
      plane.push_back(std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f);
    }
  }
  s.frames += static_cast<std::int64_t>(frames);
  while (static_cast<int>(s.pending[0].size()) >= s.frameSize) s.encode(s.frameSize);
}

void AacFileWriter::finish() {
  State& s = *state_;
  if (s.finished) return;
  if (!s.pending[0].empty()) s.encode(static_cast<int>(s.pending[0].size()));
  if (avcodec_send_frame(s.encoder, nullptr) < 0) fail("The AAC encoder failed.");
  s.drain();
  if (av_write_trailer(s.container) < 0) fail("The audio file could not be finished.");
  if (avio_closep(&s.container->pb) < 0) fail("The audio file could not be closed.");
  s.finished = true;
}

std::int64_t AacFileWriter::framesWritten() const { return state_->frames; }

}  // namespace murmory::platform
