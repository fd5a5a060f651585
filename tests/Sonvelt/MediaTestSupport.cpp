#include "MediaTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace murmory::sonvelt::testing {
namespace fs = std::filesystem;

std::vector<ProbedStream> probe(const fs::path& file) {
  std::vector<ProbedStream> result;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return result;
  if (avformat_find_stream_info(context, nullptr) < 0) {
    avformat_close_input(&context);
    return result;
  }
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* p = context->streams[i]->codecpar;
    ProbedStream s;
    s.isVideo = p->codec_type == AVMEDIA_TYPE_VIDEO;
    s.isAudio = p->codec_type == AVMEDIA_TYPE_AUDIO;
    s.codec = avcodec_get_name(p->codec_id);
    s.channels = p->ch_layout.nb_channels;
    s.sampleRate = p->sample_rate;
    s.width = p->width;
    s.height = p->height;
    s.firstTime = NAN;
    result.push_back(s);
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    auto& s = result[static_cast<std::size_t>(packet->stream_index)];
    const AVRational tb = context->streams[packet->stream_index]->time_base;
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const double start = static_cast<double>(pts) * av_q2d(tb);
    if (std::isnan(s.firstTime)) s.firstTime = start;
    s.endTime = std::max(s.endTime, start + static_cast<double>(packet->duration) * av_q2d(tb));
    s.packets += 1;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return result;
}

std::vector<double> packetTimes(const fs::path& file, int streamIndex) {
  std::vector<double> times;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return times;
  avformat_find_stream_info(context, nullptr);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    if (packet->stream_index == streamIndex && packet->pts != AV_NOPTS_VALUE) {
      times.push_back(static_cast<double>(packet->pts) * av_q2d(context->streams[streamIndex]->time_base));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return times;
}

KeyFrameSummary keyFrames(const fs::path& file, int streamIndex) {
  KeyFrameSummary summary;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return summary;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    if (packet->stream_index == streamIndex) {
      if (packet->flags & AV_PKT_FLAG_KEY) {
        summary.keyTimes.push_back(static_cast<double>(packet->pts) * av_q2d(context->streams[streamIndex]->time_base));
      } else {
        summary.otherPackets += 1;
        summary.otherBytes += packet->size;
      }
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return summary;
}

namespace {
std::uint64_t bigEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// Calls `onBox(type, contentStart, end)` for each box between `from` and `to`.
template <class F>
void forEachBox(const std::string& bytes, std::size_t from, std::size_t to, F&& onBox) {
  while (from + 8 <= to) {
    std::uint64_t size = bigEndian(bytes, from, 4);
    std::size_t header = 8;
    if (size == 1 && from + 16 <= to) {
      size = bigEndian(bytes, from + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = to - from;
    }
    if (size < header || from + size > to) return;
    onBox(bytes.substr(from + 4, 4), from + header, from + static_cast<std::size_t>(size));
    from += static_cast<std::size_t>(size);
  }
}
}  // namespace

std::vector<double> fragmentStartTimes(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return {};
  std::string bytes;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  double timescale = 0;
  std::vector<std::uint64_t> starts;
  const std::function<void(const std::string&, std::size_t, std::size_t)> visit = [&](const std::string& type,
                                                                                     std::size_t begin, std::size_t end) {
    if (type == "moov" || type == "trak" || type == "mdia" || type == "moof" || type == "traf") {
      forEachBox(bytes, begin, end, visit);
    } else if (type == "mdhd" && end >= begin + 24) {
      const bool wide = bytes[begin] == 1;
      timescale = static_cast<double>(bigEndian(bytes, begin + (wide ? 20 : 12), 4));
    } else if (type == "tfdt" && end > begin + 8) {
      const bool wide = bytes[begin] == 1;
      starts.push_back(bigEndian(bytes, begin + 4, wide ? 8 : 4));
    }
  };
  forEachBox(bytes, 0, bytes.size(), visit);
  std::vector<double> times;
  if (timescale <= 0) return times;
  for (const auto start : starts) times.push_back(static_cast<double>(start) / timescale);
  return times;
}

std::string profileName(const fs::path& file, int streamIndex) {
  std::string name;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return name;
  avformat_find_stream_info(context, nullptr);
  const AVCodecParameters* p = context->streams[streamIndex]->codecpar;
  if (const char* profile = avcodec_profile_name(p->codec_id, p->profile)) name = profile;
  avformat_close_input(&context);
  return name;
}

namespace {

// Decodes every frame of one stream, handing each to `onFrame` with the stream; false when the file
// does not open.
bool decodeStream(const fs::path& file, int streamIndex,
                  const std::function<void(const AVStream&, const AVCodecContext&, const AVFrame&)>& onFrame) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(context, nullptr);
  AVStream* stream = context->streams[streamIndex];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  decoder->pkt_timebase = stream->time_base;
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      onFrame(*stream, *decoder, *frame);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(context, packet) >= 0) {
    if (packet->stream_index == streamIndex) {
      avcodec_send_packet(decoder, packet);
      drain();
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&context);
  return true;
}

}  // namespace

std::vector<float> decodeChannel(const fs::path& file, int streamIndex, int* sampleRate) {
  std::vector<float> out;
  decodeStream(file, streamIndex, [&](const AVStream& stream, const AVCodecContext& decoder, const AVFrame& frame) {
    if (sampleRate != nullptr) *sampleRate = decoder.sample_rate;
    const std::int64_t ts = frame.best_effort_timestamp;
    const double seconds = ts == AV_NOPTS_VALUE ? 0 : static_cast<double>(ts) * av_q2d(stream.time_base);
    const auto at = static_cast<std::int64_t>(std::llround(seconds * frame.sample_rate));
    for (int i = 0; i < frame.nb_samples; ++i) {
      const std::int64_t index = at + i;
      if (index < 0) continue;
      if (static_cast<std::size_t>(index) >= out.size()) out.resize(static_cast<std::size_t>(index) + 1, 0.0f);
      float value = 0;
      if (frame.format == AV_SAMPLE_FMT_FLTP || frame.format == AV_SAMPLE_FMT_FLT) {
        value = reinterpret_cast<const float*>(frame.data[0])[frame.format == AV_SAMPLE_FMT_FLT ? i * frame.ch_layout.nb_channels : i];
      }
      out[static_cast<std::size_t>(index)] = value;
    }
  });
  return out;
}

std::vector<FrameLuma> frameLuma(const fs::path& file, int streamIndex) {
  std::vector<FrameLuma> out;
  decodeStream(file, streamIndex, [&](const AVStream& stream, const AVCodecContext&, const AVFrame& frame) {
    const std::int64_t ts = frame.best_effort_timestamp;
    double sum = 0;
    for (int y = 0; y < frame.height; ++y) {
      const std::uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
      for (int x = 0; x < frame.width; ++x) sum += row[x];
    }
    const double pixels = static_cast<double>(frame.width) * frame.height;
    out.push_back({ts == AV_NOPTS_VALUE ? NAN : static_cast<double>(ts) * av_q2d(stream.time_base),
                   pixels > 0 ? sum / pixels : 0});
  });
  return out;
}

std::int64_t firstLoud(const std::vector<float>& samples, float threshold, std::int64_t from) {
  for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(from, 0)); i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > threshold) return static_cast<std::int64_t>(i);
  }
  return -1;
}

namespace {
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  return text;
}
}  // namespace

std::string ffprobeWarnings(const fs::path& file) {
  return output("ffprobe -v warning -show_format -show_streams '" + file.string() + "' 2>&1 >/dev/null");
}

std::string decodeErrors(const fs::path& file) {
  return output("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1 >/dev/null");
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace murmory::sonvelt::testing
