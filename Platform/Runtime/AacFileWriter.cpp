#include "Platform/Runtime/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/FFmpeg.h"

namespace murmory::platform {

namespace {

namespace ffmpeg = platform::ffmpeg;

[[noreturn]] void fail(const std::string& what) { throw AudioFileError(AudioFileErrorCode::encodingFailed, what); }

}  // namespace

struct AacFileWriter::State {
  ffmpeg::OutputContext container;
  ffmpeg::CodecContext encoder;
  AVStream* stream = nullptr;
  ffmpeg::Frame frame;
  ffmpeg::Packet packet;
  int channels = 1;
  int frameSize = 1024;
  std::vector<std::vector<float>> pending;  // per channel, fewer than frameSize samples between calls
  std::int64_t nextPts = 0;
  std::int64_t frames = 0;
  bool headerWritten = false;
  bool finished = false;

  ~State() {
    if (container && container->pb) avio_closep(&container->pb);
  }

  void drain() {
    while (true) {
      const int rc = avcodec_receive_packet(encoder.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail("The AAC encoder failed.");
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int written = av_interleaved_write_frame(container.get(), packet.get());
      av_packet_unref(packet.get());
      if (written < 0) fail("The audio file could not be written.");
    }
  }

  // Encodes `count` samples of every channel from the front of `pending`.
  void encode(int count) {
    if (av_frame_make_writable(frame.get()) < 0) fail("Out of memory.");
    frame->nb_samples = count;
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      std::copy_n(pending[c].begin(), count, plane);
      std::fill(plane + count, plane + frameSize, 0.0f);
      pending[c].erase(pending[c].begin(), pending[c].begin() + count);
    }
    frame->pts = nextPts;
    nextPts += count;
    if (avcodec_send_frame(encoder.get(), frame.get()) < 0) fail("The AAC encoder failed.");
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
  {
    AVFormatContext* container = nullptr;
    const int allocated = avformat_alloc_output_context2(&container, nullptr, format, nullptr);
    s.container.reset(container);
    if (allocated < 0 || !s.container) fail("The MPEG-4 writer is not available.");
  }
  try {
    s.encoder = ffmpeg::openAacEncoder({settings.sampleRate, settings.channels, settings.bitRate,
                                        (s.container->oformat->flags & AVFMT_GLOBALHEADER) != 0});
    s.frameSize = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;
    s.frame = ffmpeg::allocateAudioFrame(*s.encoder, s.frameSize);
    s.packet = ffmpeg::allocatePacket();
  } catch (const ffmpeg::FFmpegError& e) {
    fail(std::string(e.what()) + ".");
  }
  s.stream = avformat_new_stream(s.container.get(), nullptr);
  if (!s.stream || avcodec_parameters_from_context(s.stream->codecpar, s.encoder.get()) < 0)
    fail("The audio track cannot be added.");
  s.stream->time_base = s.encoder->time_base;
  s.pending.assign(static_cast<std::size_t>(s.channels), {});
  // A file that is not there yet is made private first: FFmpeg would create it readable by all.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  if (avio_open(&s.container->pb, file.c_str(), AVIO_FLAG_WRITE) < 0) fail("The audio file cannot be created.");
  if (avformat_write_header(s.container.get(), nullptr) < 0) fail("The audio file's header cannot be written.");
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
  if (avcodec_send_frame(s.encoder.get(), nullptr) < 0) fail("The AAC encoder failed.");
  s.drain();
  if (av_write_trailer(s.container.get()) < 0) fail("The audio file could not be finished.");
  if (avio_closep(&s.container->pb) < 0) fail("The audio file could not be closed.");
  s.finished = true;
}

std::int64_t AacFileWriter::framesWritten() const { return state_->frames; }

}  // namespace murmory::platform
