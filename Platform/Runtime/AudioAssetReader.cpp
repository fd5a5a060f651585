#include "Platform/Runtime/AudioAssetReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

namespace murmory::platform {
namespace {

struct FormatHandle {
  AVFormatContext* context = nullptr;
  ~FormatHandle() { avformat_close_input(&context); }
};

// A stream time as an exact media time; invalid when the stream's clock does not fit.
MediaTime streamTime(std::int64_t ticks, AVRational base) {
  if (ticks == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) return MediaTime::invalid();
  const __int128 value = static_cast<__int128>(ticks) * base.num;
  if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
    return MediaTime::invalid();
  return MediaTime{static_cast<std::int64_t>(value), base.den};
}

void openFormat(FormatHandle& handle, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw AudioFileError(AudioFileErrorCode::fileUnreadable, "The audio file is missing.");
  if (avformat_open_input(&handle.context, file.c_str(), nullptr, nullptr) < 0)
    throw AudioFileError(AudioFileErrorCode::fileUnreadable, "The audio file cannot be opened.");
  if (avformat_find_stream_info(handle.context, nullptr) < 0)
    throw AudioFileError(AudioFileErrorCode::decodingFailed, "The audio file's streams cannot be read.");
}

// The end of the readable data: a clean end, or a file cut mid-fragment (its last packet is
// incomplete or its index points past the end). Anything else is a read failure.
bool isEndOfData(int rc) { return rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA; }

}  // namespace

AudioAsset AudioAsset::open(const std::filesystem::path& file, std::stop_token stop) {
  FormatHandle handle;
  openFormat(handle, file);
  AudioAsset asset;
  asset.path_ = file;
  AVFormatContext* fmt = handle.context;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      st->discard = AVDISCARD_ALL;
      continue;
    }
    AudioAssetTrack track;
    track.index = static_cast<int>(asset.tracks_.size());
    track.streamIndex = static_cast<int>(i);
    track.trackID = st->id > 0 ? st->id : static_cast<std::int32_t>(i) + 1;
    if (st->codecpar->ch_layout.nb_channels > 0) track.channelCount = st->codecpar->ch_layout.nb_channels;
    asset.tracks_.push_back(track);
  }
  if (asset.tracks_.empty()) return asset;

  AVPacket* packet = av_packet_alloc();
  if (!packet) throw AudioFileError(AudioFileErrorCode::decodingFailed, "Out of memory.");
  MediaTime end = MediaTime::zero();
  while (true) {
    if (stop.stop_requested()) {
      av_packet_free(&packet);
      throw AudioFileError(AudioFileErrorCode::cancelled, "Reading was cancelled.");
    }
    const int rc = av_read_frame(fmt, packet);
    if (rc < 0) break;  // the end, or a cut file: the duration is what was readable
    AVStream* st = fmt->streams[packet->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !(packet->flags & AV_PKT_FLAG_CORRUPT)) {
      const std::int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (start != AV_NOPTS_VALUE) {
        const MediaTime packetEnd = streamTime(start + std::max<std::int64_t>(0, packet->duration), st->time_base);
        if (packetEnd.isValid() && packetEnd > end) end = packetEnd;
      }
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  asset.duration_ = end;
  return asset;
}

struct AudioAssetReader::State {
  struct Track {
    std::int32_t trackID = 0;
    float volume = 1;
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    int inputRate = 0;
    // The current run of contiguous audio: where it starts and how far it has come.
    MediaTime segmentStart = MediaTime::invalid();
    std::int64_t segmentInputSamples = 0;
    std::int64_t segmentOutputSamples = 0;
    // Mix placement: samples on the timeline from `mixed` up to `written`.
    std::int64_t written = 0;
    std::deque<float> pending;
    bool ended = false;
  };

  std::filesystem::path path;
  std::vector<TrackVolume> requested;
  int rate = 16000;
  AudioReaderStatus status = AudioReaderStatus::reading;
  std::string error;
  bool started = false;
  bool inputEnded = false;

  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<Track> tracks;
  std::deque<Buffer> ready;
  std::vector<float> scratch;
  std::int64_t mixed = 0;  // mix: samples already handed out
  // The time range, as samples at the output rate: [rangeFirst, rangeEnd).
  bool ranged = false;
  std::int64_t rangeFirst = 0;
  std::int64_t rangeEnd = std::numeric_limits<std::int64_t>::max();

  ~State() { release(); }

  void release() {
    for (auto& t : tracks) {
      swr_free(&t.resampler);
      avcodec_free_context(&t.codec);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
  }

  void fail(std::string message) {
    if (status != AudioReaderStatus::reading) return;
    status = AudioReaderStatus::failed;
    error = std::move(message);
    ready.clear();
    release();
  }

  bool isMix() const { return tracks.size() > 1; }

  bool makeResampler(Track& t) {
    swr_free(&t.resampler);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout source{};
    if (frame->ch_layout.nb_channels > 0) av_channel_layout_copy(&source, &frame->ch_layout);
    else av_channel_layout_default(&source, 1);
    int made = swr_alloc_set_opts2(&t.resampler, &mono, AV_SAMPLE_FMT_FLT, rate, &source,
                                   static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&source);
    if (made < 0 || frame->sample_rate <= 0) return false;
    if (swr_init(t.resampler) < 0) return false;
    t.inputRate = frame->sample_rate;
    return true;
  }

  // Converts `input` (or the resampler's tail when null) and delivers the samples of the current run.
  bool convert(Track& t, const AVFrame* input) {
    if (!t.resampler) return true;
    const int capacity = swr_get_out_samples(t.resampler, input ? input->nb_samples : 0);
    if (capacity < 0) return false;
    scratch.resize(static_cast<std::size_t>(capacity) + 16);
    auto* out = reinterpret_cast<std::uint8_t*>(scratch.data());
    const int n = swr_convert(t.resampler, &out, static_cast<int>(scratch.size()),
                              input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr,
                              input ? input->nb_samples : 0);
    if (n < 0) return false;
    if (n == 0) return true;
    Buffer buffer;
    buffer.presentationTime = t.segmentStart + MediaTime{t.segmentOutputSamples, rate};
    buffer.samples.assign(scratch.begin(), scratch.begin() + n);
    for (float& s : buffer.samples) s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
    t.segmentOutputSamples += n;
    deliver(t, std::move(buffer));
    return true;
  }

  void deliver(Track& t, Buffer buffer) {
    if (!isMix()) {
      if (ranged) {
        // Cut to the range; `written` only records how far the track has come.
        const MediaTime at = buffer.presentationTime.convertScale(rate);
        const std::int64_t first = at.isValid() ? at.value : t.written;
        const auto count = static_cast<std::int64_t>(buffer.samples.size());
        t.written = std::max(t.written, first + count);
        const std::int64_t skip = std::clamp<std::int64_t>(rangeFirst - first, 0, count);
        const std::int64_t keep = std::clamp<std::int64_t>(rangeEnd - first, 0, count);
        if (keep <= skip) return;
        buffer.samples.erase(buffer.samples.begin() + keep, buffer.samples.end());
        buffer.samples.erase(buffer.samples.begin(), buffer.samples.begin() + skip);
        buffer.presentationTime = buffer.presentationTime + MediaTime{skip, rate};
      }
      ready.push_back(std::move(buffer));
      return;
    }
    // Same placement as any timeline writer: silence before a late buffer, overlap dropped.
    const MediaTime at = buffer.presentationTime.convertScale(rate);
    const std::int64_t start = at.isValid() ? std::max<std::int64_t>(0, at.value) : t.written;
    const auto count = static_cast<std::int64_t>(buffer.samples.size());
    std::int64_t skip = 0;
    if (start < t.written) skip = std::min(t.written - start, count);
    else t.pending.insert(t.pending.end(), static_cast<std::size_t>(start - t.written), 0.0f);
    if (start > t.written) t.written = start;
    t.pending.insert(t.pending.end(), buffer.samples.begin() + skip, buffer.samples.end());
    t.written += count - skip;
  }

  // Hands out the mix up to where every unfinished track has audio (all of it once all ended).
  void emitMix() {
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    std::int64_t longest = mixed;
    for (const auto& t : tracks) {
      longest = std::max(longest, t.written);
      if (!t.ended) until = std::min(until, t.written);
    }
    if (until == std::numeric_limits<std::int64_t>::max()) until = longest;
    until = std::min(until, rangeEnd);
    constexpr std::int64_t piece = 4096;
    while (mixed < until) {
      const std::int64_t n = std::min(piece, until - mixed);
      Buffer buffer;
      buffer.presentationTime = MediaTime{mixed, rate};
      buffer.samples.assign(static_cast<std::size_t>(n), 0.0f);
      for (auto& t : tracks) {
        const auto have = std::min<std::size_t>(t.pending.size(), static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < have; ++i) buffer.samples[i] += t.pending[i] * t.volume;
        t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(have));
      }
      for (float& s : buffer.samples) s = std::clamp(s, -1.0f, 1.0f);
      mixed += n;
      ready.push_back(std::move(buffer));
    }
  }

  bool receiveFrames(Track& t) {
    while (true) {
      const int rc = avcodec_receive_frame(t.codec, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return false;
      const MediaTime pts = streamTime(frame->best_effort_timestamp, t.timeBase);
      bool newRun = !t.resampler || frame->sample_rate != t.inputRate;
      if (!newRun && pts.isValid() && t.segmentStart.isValid()) {
        // A jump of more than one input sample starts a new run at the frame's own time.
        const MediaTime expected = t.segmentStart + MediaTime{t.segmentInputSamples, t.inputRate};
        const MediaTime drift = pts > expected ? pts - expected : expected - pts;
        newRun = drift > MediaTime{1, t.inputRate};
      }
      if (newRun) {
        if (!convert(t, nullptr)) return false;  // the old run's tail
        if (!makeResampler(t)) return false;
        t.segmentStart = pts.isValid() ? pts
                         : t.segmentStart.isValid()
                             ? t.segmentStart + MediaTime{t.segmentOutputSamples, rate}
                             : MediaTime::zero();
        t.segmentInputSamples = 0;
        t.segmentOutputSamples = 0;
      }
      t.segmentInputSamples += frame->nb_samples;
      const bool ok = convert(t, frame);
      av_frame_unref(frame);
      if (!ok) return false;
    }
  }

  Track* trackOfStream(int stream) {
    for (auto& t : tracks)
      if (t.streamIndex == stream) return &t;
    return nullptr;
  }

  // Reads packets until some output is ready or the input ends.
  void pump(std::stop_token& stop) {
    while (ready.empty() && status == AudioReaderStatus::reading && !inputEnded) {
      if (stop.stop_requested()) {
        status = AudioReaderStatus::cancelled;
        release();
        return;
      }
      const int rc = av_read_frame(format, packet);
      if (rc < 0) {
        if (!isEndOfData(rc)) return fail("The audio file could not be read.");
        inputEnded = true;
        for (auto& t : tracks) {
          avcodec_send_packet(t.codec, nullptr);
          if (!receiveFrames(t) || !convert(t, nullptr)) return fail("The audio could not be decoded.");
          t.ended = true;
        }
        if (isMix()) emitMix();
        break;
      }
      Track* t = trackOfStream(packet->stream_index);
      // A damaged packet is skipped, as players do; the rest of the file still decodes.
      if (t && !(packet->flags & AV_PKT_FLAG_CORRUPT) && avcodec_send_packet(t->codec, packet) >= 0 &&
          !receiveFrames(*t)) {
        av_packet_unref(packet);
        return fail("The audio could not be decoded.");
      }
      av_packet_unref(packet);
      if (ranged && rangeReached()) {
        // Every track has passed the range's end: nothing after it is read.
        inputEnded = true;
        for (auto& track : tracks) track.ended = true;
      }
      if (isMix()) emitMix();
    }
  }

  bool rangeReached() const {
    return std::all_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.written >= rangeEnd; });
  }

  // Starts the reading a little before the range: the first audio frames after a seek decode
  // without their predecessor's overlap, so they are read and cut away. A failed seek reads from
  // the start, which is slower but the same.
  void seekToRange() {
    for (auto& t : tracks) t.written = rangeFirst;
    mixed = rangeFirst;
    constexpr std::int64_t preroll = AV_TIME_BASE / 4;
    const std::int64_t target = av_rescale(rangeFirst, AV_TIME_BASE, rate) - preroll;
    if (target <= 0) return;
    avformat_seek_file(format, -1, std::numeric_limits<std::int64_t>::min(), target, target, 0);
  }
};

void AudioAssetReader::setTimeRange(MediaTime start, MediaTime duration) {
  State& s = *state_;
  if (s.started || !start.isValid() || !duration.isValid() || duration <= MediaTime::zero()) return;
  const MediaTime first = start < MediaTime::zero() ? MediaTime::zero() : start;
  s.ranged = true;
  s.rangeFirst = first.convertScale(s.rate).value;
  s.rangeEnd = std::max(s.rangeFirst + 1, (start + duration).convertScale(s.rate).value);
}

AudioAssetReader::AudioAssetReader(const AudioAsset& asset, std::vector<TrackVolume> tracks, int sampleRate)
    : state_(std::make_unique<State>()) {
  state_->path = asset.path();
  state_->requested = std::move(tracks);
  state_->rate = std::max(1, sampleRate);
}

AudioAssetReader::~AudioAssetReader() = default;

bool AudioAssetReader::start() {
  State& s = *state_;
  if (s.started) return s.status == AudioReaderStatus::reading;
  s.started = true;
  if (s.requested.empty()) {
    s.fail("No audio track to read.");
    return false;
  }
  try {
    FormatHandle handle;
    openFormat(handle, s.path);
    s.format = std::exchange(handle.context, nullptr);
  } catch (const AudioFileError& e) {
    s.fail(e.what());
    return false;
  }
  for (unsigned i = 0; i < s.format->nb_streams; ++i) s.format->streams[i]->discard = AVDISCARD_ALL;
  for (const auto& wanted : s.requested) {
    State::Track t;
    t.trackID = wanted.trackID;
    t.volume = wanted.volume;
    for (unsigned i = 0; i < s.format->nb_streams; ++i) {
      AVStream* st = s.format->streams[i];
      const std::int32_t id = st->id > 0 ? st->id : static_cast<std::int32_t>(i) + 1;
      if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && id == wanted.trackID) t.streamIndex = static_cast<int>(i);
    }
    if (t.streamIndex < 0) {
      s.fail("The file has no audio track " + std::to_string(wanted.trackID) + ".");
      return false;
    }
    AVStream* st = s.format->streams[t.streamIndex];
    st->discard = AVDISCARD_DEFAULT;
    t.timeBase = st->time_base;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    t.codec = codec ? avcodec_alloc_context3(codec) : nullptr;
    s.tracks.push_back(t);
    if (!codec || !s.tracks.back().codec ||
        avcodec_parameters_to_context(s.tracks.back().codec, st->codecpar) < 0 ||
        avcodec_open2(s.tracks.back().codec, codec, nullptr) < 0) {
      s.fail("The audio decoder cannot be opened.");
      return false;
    }
  }
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) {
    s.fail("Out of memory.");
    return false;
  }
  if (s.ranged) s.seekToRange();
  return true;
}

std::optional<AudioAssetReader::Buffer> AudioAssetReader::next(std::stop_token stop) {
  State& s = *state_;
  if (!s.started && !start()) return std::nullopt;
  if (s.status != AudioReaderStatus::reading) return std::nullopt;
  s.pump(stop);
  if (s.status != AudioReaderStatus::reading) return std::nullopt;
  if (s.ready.empty()) {
    s.status = AudioReaderStatus::completed;
    s.release();
    return std::nullopt;
  }
  Buffer b = std::move(s.ready.front());
  s.ready.pop_front();
  return b;
}

void AudioAssetReader::cancel() {
  State& s = *state_;
  if (s.status != AudioReaderStatus::reading) return;
  s.status = AudioReaderStatus::cancelled;
  s.ready.clear();
  s.release();
}

AudioReaderStatus AudioAssetReader::status() const { return state_->status; }

const std::string& AudioAssetReader::errorDescription() const { return state_->error; }

}  // namespace murmory::platform
