#include "Sonvelt/MuxRender.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
}

#include "Platform/FFmpeg.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Sonvelt/MovieEditList.h"
#include "Sonvelt/MovieFile.h"

namespace murmory::sonvelt::detail {
namespace fs = std::filesystem;
namespace ffmpeg = platform::ffmpeg;
using platform::pub;

namespace {
const platform::Logger log("MediaMuxer");

constexpr int kRate = 48000;
constexpr double kSamplePeriod = 1.0 / kRate;
constexpr double kAudioStartTolerance = 1025.0 / kRate;

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void throwCancelled() {
  throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The mux was cancelled");
}

// What FFmpeg's blocking I/O consults: the caller's stop, the handle (set on timeout) and, during
// the transfer, the no-progress deadline.
struct Interrupt {
  MuxCancellationHandle* handle = nullptr;
  std::stop_token stop;
  std::atomic<std::int64_t> noProgressDeadline{INT64_MAX};  // steady-clock nanoseconds
  std::atomic<bool> stalled{false};

  bool cancelled() const { return stop.stop_requested() || handle->isCancelled(); }
  void check() {
    if (cancelled()) throwCancelled();
    if (stalled.load() || SteadyClock::now().time_since_epoch().count() >= noProgressDeadline.load()) {
      throw MuxerError::noProgress("transfer");
    }
  }
  static int callback(void* opaque) {
    auto* self = static_cast<Interrupt*>(opaque);
    if (self->cancelled()) return 1;
    if (SteadyClock::now().time_since_epoch().count() >= self->noProgressDeadline.load()) {
      self->stalled = true;
      return 1;
    }
    return 0;
  }
};

using InputFile = ffmpeg::InputContext;

// The muxer fails with its own error: an object FFmpeg cannot allocate fails the export.
ffmpeg::Packet newPacket() {
  ffmpeg::Packet packet(av_packet_alloc());
  if (!packet) throw MuxerError::exportFailed("Out of memory for a media packet");
  return packet;
}
ffmpeg::Frame newFrame() {
  ffmpeg::Frame frame(av_frame_alloc());
  if (!frame) throw MuxerError::exportFailed("Out of memory for a media frame");
  return frame;
}
// A decoder for `stream`, opened; none when this FFmpeg has no decoder of its kind.
ffmpeg::CodecContext openDecoder(const AVStream* stream, const std::string& failure, bool strict = false) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  ffmpeg::CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) throw MuxerError::exportFailed(failure);
  decoder->pkt_timebase = stream->time_base;
  if (strict) decoder->err_recognition |= AV_EF_EXPLODE;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) throw MuxerError::exportFailed(failure);
  return decoder;
}

bool isCountedVideo(const AVStream* s) {
  return s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC);
}
bool isAudio(const AVStream* s) { return s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO; }

void openInput(InputFile& file, const fs::path& path, Interrupt* interrupt, const char* what) {
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) throw MuxerError::exportFailed(std::string("Out of memory opening the ") + what);
  if (interrupt != nullptr) context->interrupt_callback = AVIOInterruptCB{&Interrupt::callback, interrupt};
  // A failed open frees the context and leaves it null.
  int rc = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
  file.reset(context);
  if (rc >= 0) rc = avformat_find_stream_info(file.get(), nullptr);
  if (rc < 0) {
    if (interrupt != nullptr) interrupt->check();
    throw MuxerError::exportFailed(std::string("Cannot open the ") + what + ": " + ffmpeg::errorText(rc));
  }
}

double seconds(std::int64_t value, AVRational tb) { return static_cast<double>(value) * av_q2d(tb); }

// A packet's decode time, or its presentation time when it carries none.
std::int64_t decodeTime(const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; }

// The display matrix as the six affine components (a, b, c, d, tx, ty); identity when absent.
std::array<double, 6> transformOf(const AVStream* stream) {
  std::array<double, 6> t{1, 0, 0, 1, 0, 0};
  const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (data == nullptr) return t;
  std::int32_t m[9];
  std::memcpy(m, data, sizeof m);
  t = {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
  return t;
}

bool transformsAreEqual(const std::array<double, 6>& a, const std::array<double, 6>& b) {
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::fabs(a[i] - b[i]) > 0.0001) return false;
  }
  return true;
}

struct TimelineEntry {
  std::int64_t duration;
  std::int64_t pts;
  std::int64_t dts;
  bool operator==(const TimelineEntry&) const = default;
};

struct VideoTimelineSummary {
  std::int64_t sampleCount = 0;
  std::int64_t totalSampleBytes = 0;
  std::optional<double> firstDecodeTime, firstPresentationTime, lastDecodeTime, lastPresentationTime;
  double maxSampleDuration = 0;
};

struct RenderStatistics {
  VideoTimelineSummary video;
  std::optional<std::vector<TimelineEntry>> videoTimeline;  // in the input's time base, shifted
  std::int64_t audioSampleCount = 0;
  std::optional<double> firstSourceAudioTime;
  std::optional<double> firstOutputAudioTime;
};

struct PreparedInput {
  InputFile video;
  int videoStream = -1;
  AVRational videoTimeBase{1, 1};
  std::int64_t videoOrigin = 0;  // input time base
  double videoDuration = 0;
  std::int64_t videoDurationTicks = 0;  // input time base
  AVCodecID videoCodec = AV_CODEC_ID_NONE;
  std::array<double, 6> videoTransform{};
  InputFile audio;
  std::vector<int> audioStreams;
  double audioTimelineOrigin = 0;  // the lead, seconds
  std::int64_t leadSamples = 0;
  std::int64_t readSamples = 0;
};

// Decodes the last stretch of a source (from the key frame before its last fragment on) and throws
// when its end is damaged: a sample cut short, data a decoder rejects, or samples that stop short of
// the length the file declares. What a full disk or a torn write leaves is refused here instead of
// being muxed into a movie that validates.
void checkEndDecodes(const fs::path& path, Interrupt& interrupt, const char* what) {
  constexpr double kSpan = 6.0;  // a fragment is about 5 s
  const std::string damaged = std::string("Source ") + what + " ends damaged: ";
  InputFile file;
  openInput(file, path, &interrupt, what);
  AVFormatContext* context = file.get();
  std::vector<ffmpeg::CodecContext> decoders(context->nb_streams);
  std::vector<double> declaredEnd(context->nb_streams, NAN);
  std::vector<std::int64_t> lastRead(context->nb_streams, AV_NOPTS_VALUE);  // decode time of the last sample read
  double end = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream* s = context->streams[i];
    if (!isCountedVideo(s) && !isAudio(s)) {
      s->discard = AVDISCARD_ALL;
      continue;
    }
    decoders[i] = openDecoder(s, damaged + "cannot decode it", true);
    if (!decoders[i]) continue;
    if (s->start_time != AV_NOPTS_VALUE && s->duration != AV_NOPTS_VALUE) {
      declaredEnd[i] = seconds(s->start_time + s->duration, s->time_base);
      end = std::max(end, declaredEnd[i]);
    }
  }
  if (end > kSpan) {
    const auto target = static_cast<std::int64_t>((end - kSpan) * AV_TIME_BASE);
    if (avformat_seek_file(context, -1, INT64_MIN, target, target, 0) < 0) {
      avformat_seek_file(context, -1, INT64_MIN, 0, 0, 0);
    }
  }
  ffmpeg::Packet packet = newPacket();
  ffmpeg::Frame frame = newFrame();
  auto receive = [&](unsigned index) {
    AVCodecContext* c = decoders[index].get();
    for (;;) {
      const int rc = avcodec_receive_frame(c, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw MuxerError::exportFailed(damaged + ffmpeg::errorText(rc));
      av_frame_unref(frame.get());
    }
  };
  for (;;) {
    interrupt.check();
    const int rc = av_read_frame(context, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) throw MuxerError::exportFailed(damaged + ffmpeg::errorText(rc));
    AVPacket* p = packet.get();
    const auto index = static_cast<unsigned>(p->stream_index);
    if (index < decoders.size() && decoders[index]) {
      if (p->flags & AV_PKT_FLAG_CORRUPT) throw MuxerError::exportFailed(damaged + "a sample is cut short");
      if (const std::int64_t t = decodeTime(p); t != AV_NOPTS_VALUE) {
        lastRead[index] = lastRead[index] == AV_NOPTS_VALUE ? t : std::max(lastRead[index], t);
      }
      const int sent = avcodec_send_packet(decoders[index].get(), p);
      if (sent < 0 && sent != AVERROR(EAGAIN)) throw MuxerError::exportFailed(damaged + ffmpeg::errorText(sent));
      receive(index);
    }
    av_packet_unref(p);
  }
  for (unsigned i = 0; i < decoders.size(); ++i) {
    if (!decoders[i]) continue;
    avcodec_send_packet(decoders[i].get(), nullptr);
    receive(i);
    // Samples that stop well before the declared length: the declared rest is missing. A sample read
    // lasts until the next one the file lists begins, the last one listed until the declared end;
    // the demuxer's own packet lengths are guesses for a fragmented file whose frames last
    // unequally (a still window's frame before a fragment's cut lasts a second).
    if (!std::isfinite(declaredEnd[i]) || lastRead[i] == AV_NOPTS_VALUE) continue;
    AVStream* s = context->streams[i];
    const AVIndexEntry* following = avformat_index_get_entry_from_timestamp(s, lastRead[i] + 1, AVSEEK_FLAG_ANY);
    const double decodedEnd = following != nullptr && following->timestamp > lastRead[i]
                                  ? seconds(following->timestamp, s->time_base)
                                  : declaredEnd[i];
    if (decodedEnd < declaredEnd[i] - 0.1) {
      throw MuxerError::exportFailed(damaged + "its samples stop before its declared length");
    }
  }
}

void prepareInput(PreparedInput& input, const RenderRequest& request, Interrupt& interrupt) {
  std::error_code error;
  if (!fs::exists(request.videoURL, error)) throw MuxerError::videoFileNotFound();
  if (!fs::exists(request.audioURL, error)) throw MuxerError::audioFileNotFound();
  const double lead = request.audioLeadTime;
  if (!std::isfinite(lead) || lead < 0) throw MuxerError::invalidAudioLeadTime();

  openInput(input.video, request.videoURL, &interrupt, "video");
  int videoCount = 0;
  int audioCount = 0;
  for (unsigned i = 0; i < input.video->nb_streams; ++i) {
    const AVStream* s = input.video->streams[i];
    if (isCountedVideo(s)) {
      if (videoCount == 0) input.videoStream = static_cast<int>(i);
      ++videoCount;
    } else if (isAudio(s)) {
      ++audioCount;
    }
  }
  if (videoCount == 0) throw MuxerError::noVideoTrack();
  if (videoCount > 1) throw MuxerError::invalidVideoTrackLayout(videoCount);
  if (audioCount > 0) throw MuxerError::videoInputContainsAudio(audioCount);

  const AVStream* video = input.video->streams[input.videoStream];
  input.videoTimeBase = video->time_base;
  input.videoOrigin = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
  double duration = NAN;
  if (video->duration != AV_NOPTS_VALUE && video->duration > 0) {
    duration = seconds(video->duration, video->time_base);
  } else if (input.video->duration != AV_NOPTS_VALUE) {
    duration = static_cast<double>(input.video->duration) / AV_TIME_BASE;
  }
  if (!(std::isfinite(duration) && duration > 0)) throw MuxerError::exportFailed("Source video has an invalid time range");
  input.videoDuration = duration;
  input.videoDurationTicks = av_rescale_q(std::llround(duration * AV_TIME_BASE), AV_TIME_BASE_Q, video->time_base);
  if (video->codecpar->codec_id == AV_CODEC_ID_NONE) {
    throw MuxerError::exportFailed("Source video has no compressed format description");
  }
  input.videoCodec = video->codecpar->codec_id;
  input.videoTransform = transformOf(video);
  checkEndDecodes(request.videoURL, interrupt, "video");

  openInput(input.audio, request.audioURL, &interrupt, "audio");
  double audioEnd = 0;
  for (unsigned i = 0; i < input.audio->nb_streams; ++i) {
    const AVStream* s = input.audio->streams[i];
    if (!isAudio(s)) continue;
    input.audioStreams.push_back(static_cast<int>(i));
    const double start = s->start_time != AV_NOPTS_VALUE ? seconds(s->start_time, s->time_base) : NAN;
    double length = s->duration != AV_NOPTS_VALUE ? seconds(s->duration, s->time_base) : NAN;
    if (!std::isfinite(length) && input.audio->duration != AV_NOPTS_VALUE) {
      length = static_cast<double>(input.audio->duration) / AV_TIME_BASE - (std::isfinite(start) ? start : 0);
    }
    if (!std::isfinite(start) || !(std::isfinite(length) && length > 0)) {
      throw MuxerError::exportFailed("Source audio track " + std::to_string(s->id) + " has an invalid time range");
    }
    audioEnd = std::max(audioEnd, start + length);
  }
  if (input.audioStreams.empty()) throw MuxerError::noAudioTrack();
  checkEndDecodes(request.audioURL, interrupt, "audio");
  if (!std::isfinite(audioEnd) || !(lead < audioEnd)) {
    throw MuxerError::exportFailed("No source audio samples exist at or after audioLeadTime");
  }
  const double readDuration = std::min(audioEnd - lead, duration);
  if (!(std::isfinite(readDuration) && readDuration > 0)) {
    throw MuxerError::exportFailed("Aligned audio range has no positive duration");
  }
  input.audioTimelineOrigin = lead;
  input.leadSamples = std::llround(lead * kRate);
  input.readSamples = std::llround(readDuration * kRate);
}

// One audio track of the source: decoded, converted to 48 kHz stereo and kept by position.
struct AudioSource {
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  ffmpeg::CodecContext decoder;
  SwrContext* converter = nullptr;
  std::array<std::vector<float>, 2> samples;
  std::size_t consumed = 0;       // samples already mixed, at the front of `samples`
  std::int64_t bufferStart = 0;   // absolute position of samples[..][0]
  std::int64_t expected = 0;      // where the next decoded frame should start
  bool started = false;
  bool finished = false;

  ~AudioSource() { swr_free(&converter); }
  std::int64_t size() const { return static_cast<std::int64_t>(samples[0].size() - consumed); }
  std::int64_t end() const { return bufferStart + size(); }
  float at(int channel, std::int64_t position) const {
    if (!started) return 0;
    const std::int64_t index = position - bufferStart;
    if (index < 0 || index >= size()) return 0;
    return samples[static_cast<std::size_t>(channel)][consumed + static_cast<std::size_t>(index)];
  }
  void append(const float* left, const float* right, std::int64_t count, std::int64_t position) {
    constexpr std::int64_t tolerance = kRate / 20;  // 50 ms of timestamp jitter is ignored
    std::int64_t skip = 0;
    if (!started) {
      started = true;
      bufferStart = expected = position;
    } else if (position - expected > tolerance) {
      for (auto& s : samples) s.insert(s.end(), static_cast<std::size_t>(position - expected), 0.0f);
      expected = position;
    } else if (expected - position > tolerance) {
      skip = std::min(count, expected - position);
    }
    samples[0].insert(samples[0].end(), left + skip, left + count);
    samples[1].insert(samples[1].end(), right + skip, right + count);
    expected += count - skip;
  }
  void dropBefore(std::int64_t position) {
    if (!started) return;
    const std::int64_t drop = std::clamp<std::int64_t>(position - bufferStart, 0, size());
    consumed += static_cast<std::size_t>(drop);
    bufferStart += drop;
    // Compact in bulk so a long recording does not move its buffer for every frame.
    if (consumed >= (1u << 16) && consumed * 2 >= samples[0].size()) {
      for (auto& s : samples) s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(consumed));
      consumed = 0;
    }
  }
};

class AudioMixer {
 public:
  AudioMixer(PreparedInput& input, Interrupt& interrupt) : input_(input), interrupt_(interrupt) {
    for (int index : input.audioStreams) {
      auto source = std::make_unique<AudioSource>();
      source->streamIndex = index;
      AVStream* stream = input.audio->streams[index];
      source->timeBase = stream->time_base;
      source->decoder = openDecoder(stream, "Cannot configure timestamp-preserving audio mix reader");
      if (!source->decoder) throw MuxerError::exportFailed("Cannot configure timestamp-preserving audio mix reader");
      sources_.push_back(std::move(source));
    }
  }

  // Mixes `count` samples at absolute audio position `position` into `left`/`right`; false when
  // every source ended before `position`.
  bool mix(std::int64_t position, int count, float* left, float* right) {
    const std::int64_t need = position + count;
    while (!allReady(need)) readMore();
    bool any = false;
    for (const auto& s : sources_) {
      if (s->started && s->end() > position) any = true;
    }
    if (!any) return false;
    const float gain = 1.0f / static_cast<float>(sources_.size());
    for (int i = 0; i < count; ++i) {
      float l = 0;
      float r = 0;
      for (const auto& s : sources_) {
        l += s->at(0, position + i);
        r += s->at(1, position + i);
      }
      left[i] = l * gain;
      right[i] = r * gain;
    }
    for (auto& s : sources_) s->dropBefore(need);
    return true;
  }

 private:
  bool allReady(std::int64_t need) const {
    for (const auto& s : sources_) {
      if (!s->finished && !(s->started && s->end() >= need)) return false;
    }
    return true;
  }

  void decodeInto(AudioSource& source) {
    ffmpeg::Frame frame = newFrame();
    while (avcodec_receive_frame(source.decoder.get(), frame.get()) == 0) {
      AVFrame* f = frame.get();
      // A mono track sounds at full level in both channels, as a player would play it.
      const bool mono = f->ch_layout.nb_channels == 1;
      if (source.converter == nullptr) {
        AVChannelLayout target{};
        av_channel_layout_default(&target, mono ? 1 : 2);
        if (swr_alloc_set_opts2(&source.converter, &target, AV_SAMPLE_FMT_FLTP, kRate, &f->ch_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
            swr_init(source.converter) < 0) {
          throw MuxerError::exportFailed("Cannot configure timestamp-preserving audio mix reader");
        }
      }
      const int capacity = swr_get_out_samples(source.converter, f->nb_samples);
      std::vector<float> left(static_cast<std::size_t>(std::max(capacity, 0)));
      std::vector<float> right(left.size());
      std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(left.data()), reinterpret_cast<std::uint8_t*>(right.data())};
      const int n = swr_convert(source.converter, out, capacity, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
      if (mono && n > 0) std::copy(left.begin(), left.begin() + n, right.begin());
      const std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
      const std::int64_t position =
          ts != AV_NOPTS_VALUE ? std::llround(seconds(ts, source.timeBase) * kRate) : source.expected;
      if (n > 0) source.append(left.data(), right.data(), n, position);
      av_frame_unref(f);
    }
  }

  void readMore() {
    interrupt_.check();
    ffmpeg::Packet packet = newPacket();
    const int rc = av_read_frame(input_.audio.get(), packet.get());
    if (rc < 0) {
      interrupt_.check();
      if (rc != AVERROR_EOF) throw MuxerError::exportFailed(ffmpeg::errorText(rc));
      for (auto& s : sources_) {
        avcodec_send_packet(s->decoder.get(), nullptr);
        decodeInto(*s);
        s->finished = true;
      }
      return;
    }
    for (auto& s : sources_) {
      if (s->streamIndex != packet->stream_index) continue;
      if (avcodec_send_packet(s->decoder.get(), packet.get()) == 0) decodeInto(*s);
    }
  }

  PreparedInput& input_;
  Interrupt& interrupt_;
  std::vector<std::unique_ptr<AudioSource>> sources_;
};

// Decodes and mixes on a thread of its own while the render thread encodes, so the two costs
// overlap. Hands over chunks of at most 1024 samples through a bounded queue.
class MixedAudioProducer {
 public:
  struct Chunk {
    int count = 0;  // 0 marks the end of the mixed audio
    std::vector<float> left;
    std::vector<float> right;
  };

  MixedAudioProducer(PreparedInput& input, Interrupt& interrupt) : mixer_(input, interrupt) {
    thread_ = std::jthread([this, &input](std::stop_token stop) { produce(input, stop); });
  }

  // The next chunk; rethrows what the producer failed with.
  Chunk next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || error_; });
    if (error_) std::rethrow_exception(error_);
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  static constexpr std::size_t kCapacity = 256;

  void produce(PreparedInput& input, std::stop_token stop) {
    try {
      for (std::int64_t done = 0;;) {
        Chunk chunk;
        const int count = static_cast<int>(std::min<std::int64_t>(input.readSamples - done, 1024));
        if (count > 0) {
          chunk.left.resize(static_cast<std::size_t>(count));
          chunk.right.resize(static_cast<std::size_t>(count));
          if (mixer_.mix(input.leadSamples + done, count, chunk.left.data(), chunk.right.data())) chunk.count = count;
        }
        done += chunk.count;
        const bool end = chunk.count == 0;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [&] { return chunks_.size() < kCapacity; });
        if (stop.stop_requested()) return;
        chunks_.push_back(std::move(chunk));
        changed_.notify_all();
        if (end) return;
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      changed_.notify_all();
    }
  }

  AudioMixer mixer_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Chunk> chunks_;
  std::exception_ptr error_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

struct OutputMovie {
  std::unique_ptr<MovieFile> file;
  ffmpeg::OutputContext context;
  ffmpeg::CodecContext encoder;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
};

void writeEncoded(OutputMovie& out) {
  if (const int rc = writeEncoderPackets(out.encoder.get(), out.context.get(), out.audio, true); rc < 0) {
    throw MuxerError::exportFailed("Failed to append mixed audio sample: " + ffmpeg::errorText(rc));
  }
}

RenderStatistics transferSamples(PreparedInput& input, OutputMovie& out, Interrupt& interrupt, const MuxBudget& budget,
                                 MuxValidationDepth depth) {
  RenderStatistics stats;
  if (depth == MuxValidationDepth::full) stats.videoTimeline.emplace();
  const double span = std::clamp(budget.noProgressTimeout, 0.0, 86400.0);
  const auto spanNs = static_cast<std::int64_t>(span * 1e9);
  auto progressed = [&] { interrupt.noProgressDeadline = SteadyClock::now().time_since_epoch().count() + spanNs; };
  progressed();

  MixedAudioProducer mixed(input, interrupt);
  const AVRational videoTb = input.videoTimeBase;
  ffmpeg::Packet packet = newPacket();
  ffmpeg::Packet next = newPacket();
  bool haveNext = false;
  bool videoEnded = false;
  auto readVideoPacket = [&](AVPacket* p) {
    while (true) {
      const int rc = av_read_frame(input.video.get(), p);
      if (rc < 0) {
        interrupt.check();
        if (rc != AVERROR_EOF) throw MuxerError::exportFailed(ffmpeg::errorText(rc));
        return false;
      }
      if (p->stream_index == input.videoStream && p->size > 0) return true;
      av_packet_unref(p);
    }
  };
  bool videoFinished = false;
  bool audioFinished = false;
  bool havePacket = false;
  std::int64_t audioPosition = 0;  // output samples written
  ffmpeg::Frame frame = newFrame();

  while (!videoFinished || !audioFinished) {
    interrupt.check();
    if (!videoFinished && !havePacket) {
      // One packet is read ahead, so each packet lasts until the next one begins and the last one
      // until the source's end. The demuxer's own packet lengths cannot be trusted for a
      // fragmented source whose frames last unequally (a still window's repeats a second apart):
      // it guesses them from the frame rate, and a guessed last length ended the movie elsewhere
      // than the source.
      if (!haveNext && !videoEnded) {
        haveNext = readVideoPacket(next.get());
        videoEnded = !haveNext;
      }
      if (haveNext) {
        av_packet_move_ref(packet.get(), next.get());
        havePacket = true;
        haveNext = readVideoPacket(next.get());
        videoEnded = !haveNext;
        const std::int64_t begins = decodeTime(packet.get());
        const std::int64_t following = haveNext ? decodeTime(next.get()) : AV_NOPTS_VALUE;
        if (begins != AV_NOPTS_VALUE && following != AV_NOPTS_VALUE && following > begins) {
          packet->duration = following - begins;
        } else if (videoEnded && packet->pts != AV_NOPTS_VALUE) {
          const std::int64_t end = input.videoOrigin + input.videoDurationTicks;
          if (end > packet->pts) packet->duration = end - packet->pts;
        }
      } else {
        videoFinished = true;
      }
    }
    const double videoTime = havePacket ? seconds(decodeTime(packet.get()) - input.videoOrigin, videoTb) : INFINITY;
    const double audioTime = audioFinished ? INFINITY : static_cast<double>(audioPosition) / kRate;
    if (havePacket && videoTime <= audioTime) {
      AVPacket* p = packet.get();
      if (p->pts != AV_NOPTS_VALUE) p->pts -= input.videoOrigin;
      if (p->dts != AV_NOPTS_VALUE) p->dts -= input.videoOrigin;
      const std::int64_t dts = decodeTime(p);
      auto& v = stats.video;
      if (v.sampleCount == 0) {
        v.firstDecodeTime = seconds(dts, videoTb);
        v.firstPresentationTime = seconds(p->pts, videoTb);
      }
      v.lastDecodeTime = seconds(dts, videoTb);
      v.lastPresentationTime = seconds(p->pts, videoTb);
      v.maxSampleDuration = std::max(v.maxSampleDuration, seconds(p->duration, videoTb));
      v.sampleCount += 1;
      v.totalSampleBytes += p->size;
      if (stats.videoTimeline) stats.videoTimeline->push_back({p->duration, p->pts, dts});
      av_packet_rescale_ts(p, videoTb, out.video->time_base);
      p->stream_index = out.video->index;
      p->pos = -1;
      if (const int rc = av_interleaved_write_frame(out.context.get(), p); rc < 0) {
        interrupt.check();
        throw MuxerError::exportFailed("Failed to append passthrough video sample: " + ffmpeg::errorText(rc));
      }
      havePacket = false;
      progressed();
      continue;
    }
    if (!audioFinished) {
      const MixedAudioProducer::Chunk chunk = mixed.next();
      const int count = chunk.count;
      if (count <= 0) {
        if (const int rc = avcodec_send_frame(out.encoder.get(), nullptr); rc < 0 && rc != AVERROR_EOF) {
          throw MuxerError::exportFailed("Failed to finish the mixed audio: " + ffmpeg::errorText(rc));
        }
        writeEncoded(out);
        audioFinished = true;
        progressed();
        continue;
      }
      av_frame_unref(frame.get());
      AVFrame* f = frame.get();
      f->nb_samples = count;
      f->format = AV_SAMPLE_FMT_FLTP;
      f->sample_rate = kRate;
      if (av_channel_layout_copy(&f->ch_layout, &out.encoder->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
        throw MuxerError::exportFailed("Failed to append mixed audio sample");
      }
      std::memcpy(f->data[0], chunk.left.data(), sizeof(float) * static_cast<std::size_t>(count));
      std::memcpy(f->data[1], chunk.right.data(), sizeof(float) * static_cast<std::size_t>(count));
      f->pts = audioPosition;
      if (!stats.firstOutputAudioTime) {
        stats.firstSourceAudioTime = static_cast<double>(input.leadSamples + audioPosition) / kRate;
        stats.firstOutputAudioTime = static_cast<double>(audioPosition) / kRate;
      }
      if (const int rc = avcodec_send_frame(out.encoder.get(), f); rc < 0) {
        throw MuxerError::exportFailed("Failed to append mixed audio sample: " + ffmpeg::errorText(rc));
      }
      writeEncoded(out);
      audioPosition += count;
      stats.audioSampleCount += count;
      progressed();
    }
  }
  if (stats.video.sampleCount < 1) throw MuxerError::exportFailed("Source video produced no samples");
  if (stats.audioSampleCount < 1) throw MuxerError::exportFailed("Source audio produced no mixed samples");
  return stats;
}

// ---- Validation ----

bool timesMatch(const std::optional<double>& a, const std::optional<double>& b) {
  if (a && b) return std::fabs(*a - *b) <= kSamplePeriod + 1e-12;
  return a.has_value() == b.has_value();
}

void validateVideoSampleTable(AVStream* stream, const std::optional<MovieTrackEdits>& edits,
                              const VideoTimelineSummary& expected) {
  if (expected.sampleCount < 1) throw MuxerError::exportFailed("Source video produced no samples");
  const int entries = avformat_index_get_entries_count(stream);
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::optional<double> first;
  std::optional<double> last;
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(stream, i);
    if (e == nullptr || (e->flags & AVINDEX_DISCARD_FRAME)) continue;
    count += 1;
    bytes += e->size;
    const double t = seconds(e->timestamp, stream->time_base);
    if (!first) first = t;
    last = t;
  }
  if (bytes != expected.totalSampleBytes) {
    throw MuxerError::exportFailed("Output video holds " + std::to_string(bytes) + " sample bytes, expected " +
                                   std::to_string(expected.totalSampleBytes));
  }
  const double empty = edits ? edits->emptyEditSeconds() : 0.0;
  if ((edits && !edits->hasMediaEdit()) || empty > 0.015) {
    throw MuxerError::exportFailed("Output video has " + fmt::format("{}", empty) + "s of empty edits");
  }
  if (count == 0) throw MuxerError::exportFailed("Output video has no first sample");
  // The demuxer reports decode times with the edit list already applied.
  const bool singleEdit = !edits || edits->singleEditMediaOffset().has_value();
  if (singleEdit && !timesMatch(first, expected.firstDecodeTime)) {
    throw MuxerError::exportFailed("Output video's first sample timing differs from the source");
  }
  if (count != expected.sampleCount) {
    throw MuxerError::exportFailed("Output video sample count differs from the " + std::to_string(expected.sampleCount) +
                                   " samples written");
  }
  if (singleEdit && !timesMatch(last, expected.lastDecodeTime)) {
    throw MuxerError::exportFailed("Output video's last sample timing differs from the source");
  }
}

void validateFullVideoTimeline(const fs::path& output, const std::vector<TimelineEntry>& expected, AVRational sourceTb,
                               const std::vector<const MuxCancellationHandle*>& handles, std::stop_token stop) {
  InputFile file;
  openInput(file, output, nullptr, "output");
  int videoIndex = -1;
  for (unsigned i = 0; i < file->nb_streams; ++i) {
    if (isCountedVideo(file->streams[i])) {
      videoIndex = static_cast<int>(i);
      break;
    }
  }
  if (videoIndex < 0) throw MuxerError::exportFailed("Output has no video track");
  const AVRational tb = file->streams[videoIndex]->time_base;
  std::vector<TimelineEntry> actual;
  ffmpeg::Packet packet = newPacket();
  while (true) {
    for (const auto* h : handles) {
      if (h->isCancelled() || stop.stop_requested()) throwCancelled();
    }
    const int rc = av_read_frame(file.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) throw MuxerError::exportFailed("Video sample validation reader did not complete");
    AVPacket* p = packet.get();
    if (p->stream_index == videoIndex && p->size > 0) {
      const std::int64_t dts = decodeTime(p);
      actual.push_back({av_rescale_q(p->duration, tb, sourceTb), av_rescale_q(p->pts, tb, sourceTb),
                        av_rescale_q(dts, tb, sourceTb)});
    }
    av_packet_unref(p);
  }
  if (actual != expected) throw MuxerError::exportFailed("Video passthrough changed the source PTS/DTS/duration sequence");
}

ValidatedOutput validateOutput(const fs::path& output, const PreparedInput& input, const RenderStatistics& stats,
                               MuxCancellationHandle& handle, const RenderRequest& request, std::stop_token stop) {
  std::error_code error;
  if (!fs::exists(output, error)) throw MuxerError::exportFailed("MOV writer produced no output file");
  InputFile file;
  openInput(file, output, nullptr, "output");
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  int videoCount = 0;
  int audioCount = 0;
  for (unsigned i = 0; i < file->nb_streams; ++i) {
    AVStream* s = file->streams[i];
    if (isCountedVideo(s)) {
      video = s;
      ++videoCount;
    } else if (isAudio(s)) {
      audio = s;
      ++audioCount;
    }
  }
  if (videoCount != 1 || audioCount != 1) {
    throw MuxerError::exportFailed("Validation expected 1 video/1 audio track, found " + std::to_string(videoCount) +
                                   " video/" + std::to_string(audioCount) + " audio");
  }
  // The movie's duration is its video track's: the audio never runs past the video.
  const double duration = video->duration != AV_NOPTS_VALUE ? seconds(video->duration, video->time_base) : NAN;
  if (!(std::isfinite(duration) && duration > 0) || std::fabs(duration - input.videoDuration) > 0.025) {
    throw MuxerError::exportFailed("Output duration " + fmt::format("{}", duration) + "s does not match video duration " +
                                   fmt::format("{}", input.videoDuration) + "s");
  }
  for (const AVStream* s : {video, audio}) {
    if (s->start_time == AV_NOPTS_VALUE || s->duration == AV_NOPTS_VALUE || s->duration <= 0) {
      throw MuxerError::exportFailed("Output contains a non-finite or empty track time range");
    }
  }
  if (std::fabs(seconds(video->start_time, video->time_base)) > 0.015) {
    throw MuxerError::exportFailed("Output video does not begin at time zero");
  }
  if (!stats.firstOutputAudioTime ||
      std::fabs(seconds(audio->start_time, audio->time_base) - *stats.firstOutputAudioTime) > kAudioStartTolerance) {
    throw MuxerError::exportFailed("Output audio start does not match aligned source timestamps");
  }
  if (video->codecpar->codec_id != input.videoCodec) {
    throw MuxerError::exportFailed("Output video codec differs from passthrough source");
  }
  if (!transformsAreEqual(transformOf(video), input.videoTransform)) {
    throw MuxerError::exportFailed("Output video transform differs from source orientation");
  }
  const AVCodecParameters* a = audio->codecpar;
  if (a->codec_id != AV_CODEC_ID_AAC || std::abs(a->sample_rate - kRate) > 1 || a->ch_layout.nb_channels != 2) {
    throw MuxerError::exportFailed("Output audio is not 48 kHz stereo AAC");
  }
  // The first audio sample.
  {
    ffmpeg::Packet packet = newPacket();
    std::optional<double> firstTime;
    int size = 0;
    while (true) {
      if (handle.isCancelled() || stop.stop_requested()) throwCancelled();
      const int rc = av_read_frame(file.get(), packet.get());
      if (rc < 0) break;
      if (packet->stream_index == audio->index && packet->size > 0) {
        firstTime = seconds(packet->pts, audio->time_base);
        size = packet->size;
        av_packet_unref(packet.get());
        break;
      }
      av_packet_unref(packet.get());
    }
    if (!firstTime) throw MuxerError::exportFailed("Output audio track contains no samples");
    if (size < 1 || std::fabs(*firstTime - *stats.firstOutputAudioTime) > kAudioStartTolerance) {
      throw MuxerError::exportFailed("Output AAC track is empty or timestamp-misaligned");
    }
  }
  std::optional<MovieTrackEdits> edits;
  if (auto tracks = readMovieEdits(output)) {
    for (auto& t : *tracks) {
      if (t.handler == "vide") {
        edits = t;
        break;
      }
    }
  }
  validateVideoSampleTable(video, edits, stats.video);

  MuxValidationDepth depth = MuxValidationDepth::metadata;
  auto logTable = [&](const char* depthName) {
    log.info("Validated video sample table: samples={}, bytes={}, longestFrame={}s, validation={}", pub(stats.video.sampleCount),
             pub(stats.video.totalSampleBytes), pub(fmt::format("{:.3f}", stats.video.maxSampleDuration)),
             pub(std::string(depthName)));
  };
  if (!stats.videoTimeline) {
    logTable("metadata");
  } else {
    MuxCancellationHandle own;
    Deadline limit(request.budget.validationTimeout);
    try {
      withDeadline(
          limit, [&] { own.cancel(); },
          [&](std::stop_token token) {
            validateFullVideoTimeline(output, *stats.videoTimeline, input.videoTimeBase, {&handle, &own}, token);
          },
          stop);
      depth = MuxValidationDepth::full;
      logTable("full");
    } catch (const DeadlineExceeded&) {
      log.error("Per-sample validation ran past {}s; keeping the metadata-validated output",
                pub(fmt::format("{:.1f}", request.budget.validationTimeout)));
      logTable("metadata");
    }
  }
  if (!stats.firstSourceAudioTime ||
      std::fabs(*stats.firstOutputAudioTime - (*stats.firstSourceAudioTime - input.audioTimelineOrigin)) > kSamplePeriod + 1e-12) {
    throw MuxerError::exportFailed("Source-to-output timeline mapping failed validation");
  }
  const auto size = fs::file_size(output, error);
  if (error || size < 1) throw MuxerError::exportFailed("Output MOV is empty");
  return {duration, static_cast<std::int64_t>(size), depth};
}

}  // namespace

ValidatedOutput renderAndValidate(const RenderRequest& request, MuxCancellationHandle& handle, Deadline& deadline,
                                  std::stop_token stop) {
  std::error_code ignored;
  fs::remove(request.outputURL, ignored);
  Interrupt interrupt;
  interrupt.handle = &handle;
  interrupt.stop = stop;

  handle.setStage("prepare");
  PreparedInput input;
  prepareInput(input, request, interrupt);
  const double overall = request.budget.overall(input.videoDuration);
  deadline.reset(overall);
  log.info("Mux budget: media={}s, overall={}s", pub(fmt::format("{:.1f}", input.videoDuration)),
           pub(fmt::format("{:.1f}", overall)));

  OutputMovie out;
  try {
    out.file = MovieFile::createExclusively(request.outputURL);
  } catch (const std::exception& error) {
    throw MuxerError::exportFailed(std::string("Cannot create the output movie: ") + error.what());
  }
  out.file->setInterrupt([&interrupt] { return interrupt.cancelled(); });
  {
    AVFormatContext* context = nullptr;
    const int allocated = avformat_alloc_output_context2(&context, nullptr, "mov", nullptr);
    out.context.reset(context);
    if (allocated < 0 || !out.context) throw MuxerError::exportFailed("Failed to start MOV writer");
  }
  out.context->pb = out.file->io();
  out.context->flags |= AVFMT_FLAG_CUSTOM_IO;
  av_dict_copy(&out.context->metadata, input.video->metadata, 0);

  const AVStream* sourceVideo = input.video->streams[input.videoStream];
  out.video = avformat_new_stream(out.context.get(), nullptr);
  if (out.video == nullptr || avcodec_parameters_copy(out.video->codecpar, sourceVideo->codecpar) < 0) {
    throw MuxerError::exportFailed("Cannot configure compressed video passthrough writer");
  }
  out.video->codecpar->codec_tag = 0;
  out.video->time_base = sourceVideo->time_base;
  if (const std::uint8_t* matrix = av_stream_get_side_data(sourceVideo, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    if (std::uint8_t* copy = av_stream_new_side_data(out.video, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t))) {
      std::memcpy(copy, matrix, 9 * sizeof(std::int32_t));
    }
  }

  try {
    out.encoder = ffmpeg::openAacEncoder({kRate, 2, 192000, (out.context->oformat->flags & AVFMT_GLOBALHEADER) != 0});
  } catch (const ffmpeg::FFmpegError&) {
    throw MuxerError::exportFailed("Cannot configure stereo AAC writer");
  }
  out.audio = avformat_new_stream(out.context.get(), nullptr);
  if (out.audio == nullptr || avcodec_parameters_from_context(out.audio->codecpar, out.encoder.get()) < 0) {
    throw MuxerError::exportFailed("Cannot configure stereo AAC writer");
  }
  out.audio->time_base = out.encoder->time_base;

  interrupt.check();
  handle.setStage("transfer");
  if (const int rc = avformat_write_header(out.context.get(), nullptr); rc < 0) {
    interrupt.check();
    throw MuxerError::exportFailed("Failed to start MOV writer: " + ffmpeg::errorText(rc));
  }
  RenderStatistics stats = transferSamples(input, out, interrupt, request.budget, request.depth);
  interrupt.noProgressDeadline = INT64_MAX;

  handle.setStage("finish");
  if (const int rc = av_write_trailer(out.context.get()); rc < 0) {
    interrupt.check();
    throw MuxerError::exportFailed("MOV writer did not complete: " + ffmpeg::errorText(rc));
  }
  if (!out.file->sync()) throw MuxerError::exportFailed("MOV writer did not complete");
  out.file->close();
  if (interrupt.cancelled()) throwCancelled();

  handle.setStage("validation");
  return validateOutput(request.outputURL, input, stats, handle, request, stop);
}

TrackCounts countTracks(const fs::path& file) {
  InputFile input;
  openInput(input, file, nullptr, "movie");
  TrackCounts counts;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* s = input->streams[i];
    if (isCountedVideo(s)) ++counts.video;
    if (isAudio(s)) ++counts.audio;
  }
  return counts;
}

}  // namespace murmory::sonvelt::detail
