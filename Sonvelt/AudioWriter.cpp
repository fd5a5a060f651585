#include "Sonvelt/AudioWriter.h"

#include <algorithm>
#include <cmath>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "Platform/FFmpeg.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Sonvelt/DurationProbe.h"
#include "Sonvelt/MovieFile.h"
#include "Sonvelt/WriterQueue.h"

namespace murmory::sonvelt {
namespace fs = std::filesystem;
namespace ffmpeg = platform::ffmpeg;
using platform::pub;

namespace {
const platform::Logger log("AudioWriter");
const platform::Logger devLog("Sonvelt");
const platform::Logger engineLog("AudioCaptureEngine");

constexpr std::int64_t kProgressLogInterval = 5000;
constexpr std::int64_t kDroppedBufferLogInterval = 250;
// A track that falls this far behind the other (a stream that delivers nothing) is kept up with
// silence as the recording goes, so finishing never has to encode a long stretch of it at once.
constexpr double kMaximumTrackLag = 15.0;
// The queue between the capture threads and the writer's thread, in microseconds of audio: appends
// are paced above half a second while the writer works, and refused beyond a minute.
constexpr std::int64_t kQueuePaceAbove = 500'000;
constexpr std::int64_t kQueueCapacity = 60'000'000;
constexpr std::chrono::milliseconds kStallLimit(1000);

platform::MediaTime defaultHostClock() { return {platform::hostTimeNanoseconds(), 1'000'000'000}; }

// One of the movie's two audio tracks with its converter, pending samples and encoder.
struct Track {
  const char* tag = "";  // "Mic" or "System"
  int channels = 1;
  std::int64_t bitRate = 0;
  ffmpeg::CodecContext encoder;
  AVStream* stream = nullptr;
  SwrContext* converter = nullptr;
  AudioFormat converterFormat;
  AVAudioFifo* pending = nullptr;
  std::int64_t placedEnd = 0;  // samples on the file's time line, pending ones included
  std::int64_t nextPts = 0;    // pts of the next frame handed to the encoder
  // The encoder's priming: a fragmented movie's header is written before any sample, so no edit
  // list can hide it; the first samples of the time line are left out instead, which keeps every
  // later sample at its own file time when a player decodes the priming in front.
  std::int64_t primingToSkip = 0;

  Track() = default;
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;
  ~Track() {
    swr_free(&converter);
    if (pending != nullptr) av_audio_fifo_free(pending);
  }
};

// The open movie: file, container and both tracks.
struct Movie {
  std::unique_ptr<MovieFile> file;
  ffmpeg::OutputContext container;
  Track microphone;
  Track system;
  int sampleRate = 48000;
  bool headerWritten = false;
  bool trailerWritten = false;
  bool failed = false;  // a write or the encoder failed: the file ends at its last complete fragment
  // Consulted before each frame goes to an encoder: a negative result stands for the encoder's.
  std::function<int()> encodeHook;
};

using Planes = std::vector<std::vector<float>>;

// A buffer on its way to the writer's thread, or the news that the system stream was restarted
// (queued so it applies after the buffers handed in before it).
struct QueuedAudio {
  enum class Kind { microphone, system, restarted, microphoneRestarted } kind = Kind::microphone;
  AudioSampleBuffer buffer;
  double elapsed = 0;  // recording seconds when it arrived: no fill runs past it
};

}  // namespace

struct AudioWriter::Impl {
  SystemAudioWatchdogConfiguration configuration;
  HostClock hostClock;

  // Guards the movie and the counters; held by the writer's thread while it writes a buffer.
  mutable std::mutex lock;
  std::unique_ptr<Movie> movie;
  std::optional<fs::path> outputURL;
  bool isWriting = false;
  bool wroteAudio = false;
  std::int64_t micBufferCount = 0;
  std::int64_t systemBufferCount = 0;
  std::int64_t micDroppedBufferCount = 0;
  std::int64_t systemDroppedBufferCount = 0;
  bool systemStreamRestarted = false;
  bool microphoneStreamRestarted = false;
  double systemGapFilledSeconds = 0;
  std::int64_t systemGapFillCount = 0;
  double micGapFilledSeconds = 0;
  double micEndSeconds = 0;
  double systemEndSeconds = 0;

  // What the capture threads and the engine read or set without waiting for the writer's thread.
  mutable std::mutex sideLock;
  std::optional<platform::MediaTime> sessionStartTime;
  std::optional<double> lastSystemBufferArrival;
  std::optional<double> lastMicrophoneBufferArrival;
  std::optional<MediaWriteFailure> failure;
  MediaWriteFailureHandler failureHandler;
  std::function<int(std::size_t)> writeHook;
  std::function<int()> encodeHook;
  std::int64_t micOverflowDrops = 0;     // refused by a full queue
  std::int64_t systemOverflowDrops = 0;
  std::int64_t overflowInBurst = 0;
  std::optional<MediaWriteFailure> pendingNotice;

  mutable std::mutex sinkLock;
  std::shared_ptr<const LiveSinkBox> sink;

  // Last: stopped (its thread joined) before anything it uses goes.
  detail::WriterQueue<QueuedAudio> queue{{kQueuePaceAbove, kQueueCapacity, kStallLimit}};

  bool enqueue(QueuedAudio::Kind kind, const AudioSampleBuffer& buffer);
  void process(QueuedAudio& item);
  void processLocked(QueuedAudio& item);
  // Every failure of the movie goes through here: what failed and FFmpeg's result.
  void fail(Movie& m, int rc, std::string_view what);
  int sendFrame(Movie& m, Track& track, const AVFrame* frame);
  void deliverFailureNotice();
  TrackSummary summaryLocked() const;
  void discardMovieLocked();
  void keepMovieLocked(MovieFile& file);
  bool convert(Track& track, const AudioSampleBuffer& buffer, Planes& out);
  void place(Track& track, Planes planes, const AudioSampleBuffer& buffer, bool isSystem, double elapsed);
  void fillSilence(Track& track, std::int64_t frames, bool isSystem, bool countAsBuffers = true);
  void keepUp(Track& lagging, const Track& leading, bool laggingIsSystem);
  void pushPlanes(Track& track, const Planes& planes, std::int64_t offset, std::int64_t count);
  void encodeReady(Movie& movie, Track& track, bool flushAll);
  void writePackets(Movie& movie, Track& track);
};

namespace {

void setUpTrack(Movie& movie, Track& track, const char* tag, int channels, std::int64_t bitRate) {
  track.tag = tag;
  track.channels = channels;
  track.bitRate = bitRate;
  try {
    track.encoder = ffmpeg::openAacEncoder(
        {movie.sampleRate, channels, bitRate, (movie.container->oformat->flags & AVFMT_GLOBALHEADER) != 0});
  } catch (const ffmpeg::FFmpegError& e) {
    throw MediaWriterError(e.code() == ffmpeg::FFmpegErrorCode::encoderUnavailable ? MediaWriterErrorCode::encoderUnavailable
                                                                                   : MediaWriterErrorCode::configurationFailed,
                           std::string(e.what()) + (e.result() < 0 ? ": " + ffmpeg::errorText(e.result()) : ""));
  }
  track.stream = avformat_new_stream(movie.container.get(), nullptr);
  if (track.stream == nullptr || avcodec_parameters_from_context(track.stream->codecpar, track.encoder.get()) < 0) {
    throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Cannot add an audio track");
  }
  track.stream->time_base = track.encoder->time_base;
  track.primingToSkip = track.encoder->initial_padding > 0 ? track.encoder->initial_padding : 0;
  track.pending = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, movie.sampleRate);
  if (track.pending == nullptr) throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Cannot allocate audio buffers");
}

}  // namespace

AudioWriter::AudioWriter(SystemAudioWatchdogConfiguration watchdogConfiguration, HostClock hostClock)
    : impl_(std::make_unique<Impl>()) {
  quietFFmpegLogs();
  impl_->configuration = std::move(watchdogConfiguration);
  impl_->hostClock = hostClock ? std::move(hostClock) : HostClock(defaultHostClock);
}

AudioWriter::~AudioWriter() {
  impl_->queue.stop();
  std::lock_guard guard(impl_->lock);
  impl_->discardMovieLocked();
}

void AudioWriter::Impl::discardMovieLocked() {
  if (!movie) return;
  // A movie we created that never received audio is a failed start: leave nothing behind.
  const bool finished = movie->trailerWritten;
  if (movie->file) {
    movie->file->close();
    if (!finished && !wroteAudio) movie->file->removeIfOurs();
  }
  movie.reset();
}

void AudioWriter::Impl::keepMovieLocked(MovieFile& file) {
  const fs::path asked = file.path();
  if (!file.keepAtItsPath()) {
    log.error("The audio movie is gone: its folder was removed while it was written, and could not be made again");
    outputURL.reset();
    return;
  }
  if (file.path() != asked) {
    log.notice("The audio movie left its folder while it was written; it is kept at {}", file.path().filename().string());
  }
  outputURL = file.path();
}

fs::path AudioWriter::configure(const fs::path& outputURL, double targetSampleRate) {
  if (!(targetSampleRate >= 8000 && targetSampleRate <= 192000)) {
    throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Unsupported audio sample rate");
  }
  impl_->queue.stop();
  std::lock_guard guard(impl_->lock);
  auto movie = std::make_unique<Movie>();
  movie->sampleRate = static_cast<int>(std::lround(targetSampleRate));
  try {
    movie->file = MovieFile::createUnique(outputURL);
  } catch (const platform::FileError& error) {
    throw MediaWriterError(MediaWriterErrorCode::fileCreationFailed,
                           std::string("Cannot create the recording file: ") + error.what(), error.errnoValue());
  }
  {
    std::lock_guard side(impl_->sideLock);
    movie->file->setWriteHook(impl_->writeHook);
    movie->encodeHook = impl_->encodeHook;
  }
  try {
    AVFormatContext* container = nullptr;
    const int allocated = avformat_alloc_output_context2(&container, nullptr, "mov", nullptr);
    movie->container.reset(container);
    if (allocated < 0 || !movie->container) {
      throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "The QuickTime movie writer is not available");
    }
    movie->container->pb = movie->file->io();
    movie->container->flags |= AVFMT_FLAG_CUSTOM_IO;
    devLog.debug("[AudioWriter] Configured with movieFragmentInterval=5s for crash resistance");
    setUpTrack(*movie, movie->microphone, "Mic", 1, 128000);
    devLog.debug("[AudioWriter] Added microphone track (mono)");
    setUpTrack(*movie, movie->system, "System", 2, 192000);
    devLog.debug("[AudioWriter] Added system audio track (stereo)");
  } catch (...) {
    movie->file->close();
    movie->file->removeIfOurs();
    throw;
  }
  impl_->discardMovieLocked();
  impl_->isWriting = false;
  impl_->wroteAudio = false;
  impl_->movie = std::move(movie);
  impl_->outputURL = impl_->movie->file->path();
  log.info("Audio writer configured with 2 audio tracks");
  return *impl_->outputURL;
}

bool AudioWriter::startWriting() {
  impl_->queue.stop();
  std::lock_guard guard(impl_->lock);
  auto& movie = impl_->movie;
  if (!movie || movie->headerWritten) {
    log.error("Failed to start asset writer: {}", std::string(movie ? "already started" : "unknown"));
    return false;
  }
  AVDictionary* options = nullptr;
  // Fragments every 5 s; the header is written first so a killed process leaves a readable file.
  av_dict_set(&options, "movflags", "+empty_moov+default_base_moof", 0);
  av_dict_set(&options, "frag_duration", "5000000", 0);
  const int rc = avformat_write_header(movie->container.get(), &options);
  av_dict_free(&options);
  auto refused = [&](int error) {
    log.error("Failed to start asset writer: {}", platform::ffmpeg::errorText(error));
    std::lock_guard side(impl_->sideLock);
    impl_->failure = MediaWriteFailure{movie->file->writeError(), platform::ffmpeg::errorText(error)};
    return false;
  };
  if (rc < 0) return refused(rc);
  if (!movie->file->flush()) return refused(AVERROR(movie->file->writeError()));
  movie->headerWritten = true;
  impl_->isWriting = true;
  {
    std::lock_guard side(impl_->sideLock);
    impl_->sessionStartTime = impl_->hostClock();
    impl_->lastSystemBufferArrival.reset();
    impl_->lastMicrophoneBufferArrival.reset();
    impl_->failure.reset();
    impl_->micOverflowDrops = impl_->systemOverflowDrops = impl_->overflowInBurst = 0;
  }
  impl_->micBufferCount = impl_->systemBufferCount = 0;
  impl_->micDroppedBufferCount = impl_->systemDroppedBufferCount = 0;
  impl_->systemStreamRestarted = false;
  impl_->microphoneStreamRestarted = false;
  impl_->systemGapFilledSeconds = 0;
  impl_->micGapFilledSeconds = 0;
  impl_->systemGapFillCount = 0;
  impl_->micEndSeconds = impl_->systemEndSeconds = 0;
  Impl* s = impl_.get();
  impl_->queue.start([s](QueuedAudio& item) { s->process(item); });
  log.info("Audio writer started");
  return true;
}

bool AudioWriter::Impl::convert(Track& track, const AudioSampleBuffer& buffer, Planes& out) {
  const AudioFormat& format = buffer.format;
  if (format.channels <= 0 || format.channels > 64 || !(format.sampleRate >= 1000 && format.sampleRate <= 768000)) {
    return false;
  }
  const std::int64_t frames = buffer.frameCount();
  if (frames <= 0) return false;
  const int inRate = static_cast<int>(std::lround(format.sampleRate));
  if (track.converter == nullptr || !(track.converterFormat == format)) {
    swr_free(&track.converter);
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, format.channels);
    av_channel_layout_default(&outLayout, track.channels);
    const int rc = swr_alloc_set_opts2(&track.converter, &outLayout, AV_SAMPLE_FMT_FLTP, movie->sampleRate, &inLayout,
                                       AV_SAMPLE_FMT_FLT, inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // A mono stream goes to both channels at its own level, not panned 3 dB down to each.
    const double duplicate[2] = {1.0, 1.0};
    const bool monoToStereo = rc >= 0 && format.channels == 1 && track.channels == 2;
    if (rc < 0 || (monoToStereo && swr_set_matrix(track.converter, duplicate, 1) < 0) || swr_init(track.converter) < 0) {
      swr_free(&track.converter);
      return false;
    }
    track.converterFormat = format;
  }
  const int capacity = swr_get_out_samples(track.converter, static_cast<int>(frames));
  if (capacity <= 0) return false;
  out.assign(static_cast<std::size_t>(track.channels), std::vector<float>(static_cast<std::size_t>(capacity)));
  std::vector<std::uint8_t*> outPointers;
  for (auto& plane : out) outPointers.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
  const auto* input = reinterpret_cast<const std::uint8_t*>(buffer.samples.data());
  const int converted = swr_convert(track.converter, outPointers.data(), capacity, &input, static_cast<int>(frames));
  if (converted < 0) return false;
  for (auto& plane : out) plane.resize(static_cast<std::size_t>(converted));
  return true;
}

void AudioWriter::Impl::pushPlanes(Track& track, const Planes& planes, std::int64_t offset, std::int64_t count) {
  if (count <= 0) return;
  track.placedEnd += count;
  const std::int64_t skipped = std::min(count, track.primingToSkip);
  track.primingToSkip -= skipped;
  offset += skipped;
  count -= skipped;
  if (count <= 0) return;
  if (movie->failed) return;
  std::vector<void*> pointers;
  for (const auto& plane : planes) pointers.push_back(const_cast<float*>(plane.data() + offset));
  if (const int rc = av_audio_fifo_write(track.pending, pointers.data(), static_cast<int>(count)); rc < count) {
    fail(*movie, rc < 0 ? rc : AVERROR(ENOMEM), fmt::format("Queueing the {} track's samples", track.tag));
    return;
  }
  encodeReady(*movie, track, false);
}

void AudioWriter::Impl::keepUp(Track& lagging, const Track& leading, bool laggingIsSystem) {
  const auto limit = static_cast<std::int64_t>(std::llround(kMaximumTrackLag * movie->sampleRate));
  const std::int64_t behind = leading.placedEnd - limit - lagging.placedEnd;
  if (behind > 0) fillSilence(lagging, behind, laggingIsSystem, false);
}

void AudioWriter::Impl::fillSilence(Track& track, std::int64_t frames, bool isSystem, bool countAsBuffers) {
  const double rate = movie->sampleRate;
  const auto chunk = static_cast<std::int64_t>(std::max(1.0, std::floor(std::min(rate * configuration.gapFillChunk, 1e9))));
  const AudioFormat format{rate, track.channels};
  while (frames > 0) {
    const std::int64_t count = std::min(frames, chunk);
    const platform::MediaTime at{track.placedEnd, movie->sampleRate};
    auto silence = SystemAudioSilence::makeBuffer(format, count, at);
    if (!silence) return;  // the hole stays open
    Planes planes(static_cast<std::size_t>(track.channels), std::vector<float>(static_cast<std::size_t>(count), 0.0f));
    pushPlanes(track, planes, 0, count);
    frames -= count;
    if (isSystem) {
      systemGapFilledSeconds += static_cast<double>(count) / rate;
      if (countAsBuffers) systemBufferCount += 1;
    } else {
      micGapFilledSeconds += static_cast<double>(count) / rate;
    }
  }
}

void AudioWriter::Impl::place(Track& track, Planes planes, const AudioSampleBuffer& buffer, bool isSystem,
                              double elapsed) {
  const double rate = movie->sampleRate;
  const auto frames = static_cast<std::int64_t>(planes.empty() ? 0 : planes.front().size());
  // File time of the buffer: capture time minus the session's origin. Audio captured before the
  // origin is left out, so the rest of the buffer starts at its own time.
  std::optional<platform::MediaTime> origin;
  {
    std::lock_guard side(sideLock);
    origin = sessionStartTime;
  }
  double fileSeconds = 0;
  if (buffer.presentationTime.isValid() && origin) fileSeconds = (buffer.presentationTime - *origin).seconds();
  if (!std::isfinite(fileSeconds)) fileSeconds = 0;
  std::int64_t beforeOrigin = 0;
  if (fileSeconds < 0) {
    beforeOrigin = std::min(frames, static_cast<std::int64_t>(std::llround(-fileSeconds * rate)));
    fileSeconds = 0;
  }
  // A timestamp from beyond its arrival is wrong; never fill further than the recording had run.
  if (!std::isfinite(elapsed) || elapsed < 0) elapsed = 0;
  const double placedSeconds = static_cast<double>(track.placedEnd) / rate;
  fileSeconds = std::min(fileSeconds, std::max(elapsed, placedSeconds));
  const auto start = static_cast<std::int64_t>(std::llround(fileSeconds * rate));

  const auto tolerance = static_cast<std::int64_t>(std::llround(std::max(0.0, configuration.minimumGapToFill) * rate));
  const std::int64_t gap = start - track.placedEnd;
  std::int64_t skip = 0;
  if (gap >= std::max<std::int64_t>(tolerance, 1)) {
    const double gapSeconds = static_cast<double>(gap) / rate;
    const bool leading = track.placedEnd == 0;
    if (isSystem && !leading) {
      systemGapFillCount += 1;
      const bool restarted = systemStreamRestarted;
      systemStreamRestarted = false;
      if (gapSeconds < 0.25 && !restarted) {
        devLog.debug("[System] Filling a {} s hole with silence", pub(fmt::format("{:.3f}", gapSeconds)));
      } else {
        engineLog.notice("System audio hole{}: filling {} s with silence",
                         pub(std::string(restarted ? " after a restart" : "")), pub(fmt::format("{:.2f}", gapSeconds)));
      }
    } else if (leading && gapSeconds >= 0.1) {
      // The sound server gave nothing before (a monitor of an output that had already rendered that
      // far ahead, for one): that time is silence, and said so.
      engineLog.notice("{} audio began {} s into the recording; the time before it is silence", pub(std::string(track.tag)),
                       pub(fmt::format("{:.2f}", gapSeconds)));
    } else if (!leading && std::exchange(microphoneStreamRestarted, false)) {
      engineLog.notice("Microphone hole after a restart: filling {} s with silence", pub(fmt::format("{:.2f}", gapSeconds)));
    } else if (!leading) {
      devLog.debug("[{}] Filling a {} s hole with silence", pub(std::string(track.tag)),
                   pub(fmt::format("{:.3f}", gapSeconds)));
    }
    fillSilence(track, gap, isSystem);
  } else if (-gap >= std::max<std::int64_t>(tolerance, 1)) {
    skip = -gap;  // overlap with audio already written: trim it
  }
  skip = std::min(frames, skip + beforeOrigin);
  if (skip >= frames) {
    auto& drops = isSystem ? systemDroppedBufferCount : micDroppedBufferCount;
    drops += 1;
    if (drops == 1 || drops % kDroppedBufferLogInterval == 0) {
      devLog.debug("[{}] Dropped {} buffers that lay before audio already written", pub(std::string(track.tag)), pub(drops));
    }
    return;
  }
  pushPlanes(track, planes, skip, frames - skip);
  if (isSystem) {
    keepUp(movie->microphone, track, false);
  } else {
    keepUp(movie->system, track, true);
  }

  const double endSeconds = static_cast<double>(track.placedEnd) / rate;
  if (isSystem) {
    systemEndSeconds = std::max(systemEndSeconds, endSeconds);
    systemBufferCount += 1;
    if (systemBufferCount == 1) {
      devLog.debug("[System] ✅ First buffer written!");
    } else if (systemBufferCount % kProgressLogInterval == 0) {
      devLog.debug("[System] {} buffers written", pub(systemBufferCount));
    }
  } else {
    micEndSeconds = std::max(micEndSeconds, endSeconds);
    micBufferCount += 1;
    if (micBufferCount == 1) {
      devLog.debug("[Mic] ✅ First buffer written!");
    } else if (micBufferCount % kProgressLogInterval == 0) {
      devLog.debug("[Mic] {} buffers written", pub(micBufferCount));
    }
  }
  wroteAudio = true;
}

void AudioWriter::Impl::writePackets(Movie& m, Track& track) {
  const int rc = writeEncoderPackets(track.encoder.get(), m.container.get(), track.stream, false);
  if (m.failed) return;
  const bool flushed = m.file->flush();
  if (rc < 0 || !flushed) fail(m, rc < 0 ? rc : AVERROR(EIO), fmt::format("Writing the {} track", track.tag));
}

int AudioWriter::Impl::sendFrame(Movie& m, Track& track, const AVFrame* frame) {
  if (m.encodeHook) {
    if (const int rc = m.encodeHook(); rc < 0) return rc;
  }
  return avcodec_send_frame(track.encoder.get(), frame);
}

void AudioWriter::Impl::fail(Movie& m, int rc, std::string_view what) {
  if (m.failed) return;
  m.failed = true;
  const int error = m.file->writeError();
  const MediaWriteFailure failed{error, ffmpeg::errorText(error != 0 ? AVERROR(error) : rc)};
  // What reached the disk ends with a torn fragment; cut it back to the last whole one, so the file
  // reads cleanly up to there as after a crash. Nothing more is written to it.
  if (m.file->truncateToLastFlush()) m.file->sync();
  {
    std::lock_guard side(sideLock);
    if (!failure) failure = failed;
    pendingNotice = failed;  // delivered once the writer's lock is released
  }
  log.error("Audio recording stopped writing at its last complete fragment: {} failed: {}", pub(std::string(what)),
            pub(failed.description));
}

void AudioWriter::Impl::deliverFailureNotice() {
  std::optional<MediaWriteFailure> notice;
  MediaWriteFailureHandler handler;
  {
    std::lock_guard side(sideLock);
    notice = std::exchange(pendingNotice, std::nullopt);
    handler = failureHandler;
  }
  if (notice && handler) handler(*notice);
}

void AudioWriter::Impl::encodeReady(Movie& m, Track& track, bool flushAll) {
  if (m.failed) return;
  const std::string what = fmt::format("Encoding the {} track", track.tag);
  const int frameSize = track.encoder->frame_size > 0 ? track.encoder->frame_size : 1024;
  while (av_audio_fifo_size(track.pending) >= frameSize || (flushAll && av_audio_fifo_size(track.pending) > 0)) {
    const int count = std::min(frameSize, av_audio_fifo_size(track.pending));
    ffmpeg::Frame frame;
    try {
      frame = ffmpeg::allocateAudioFrame(*track.encoder, count);
    } catch (const ffmpeg::FFmpegError& e) {
      fail(m, e.result(), what);
      return;
    }
    if (const int read = av_audio_fifo_read(track.pending, reinterpret_cast<void**>(frame->data), count); read != count) {
      fail(m, read < 0 ? read : AVERROR_BUG, what);
      return;
    }
    frame->pts = track.nextPts;
    track.nextPts += count;
    if (const int rc = sendFrame(m, track, frame.get()); rc < 0) {
      fail(m, rc, what);
      return;
    }
    writePackets(m, track);
    if (m.failed) return;
  }
  if (flushAll) {
    if (const int rc = sendFrame(m, track, nullptr); rc < 0 && rc != AVERROR_EOF) {
      fail(m, rc, what);
      return;
    }
    writePackets(m, track);
  }
}

bool AudioWriter::Impl::enqueue(QueuedAudio::Kind kind, const AudioSampleBuffer& buffer) {
  if (!queue.isOpen()) return false;
  const bool isSystem = kind == QueuedAudio::Kind::system;
  QueuedAudio item{kind, {}, 0};
  {
    std::lock_guard side(sideLock);
    if (!sessionStartTime) return false;
    item.elapsed = (hostClock() - *sessionStartTime).seconds();
    (isSystem ? lastSystemBufferArrival : lastMicrophoneBufferArrival) = platform::uptimeSeconds();
  }
  item.buffer = buffer;
  const double seconds = buffer.format.sampleRate > 0 ? static_cast<double>(buffer.frameCount()) / buffer.format.sampleRate : 0;
  const auto cost = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1e6));
  const auto pushed = queue.push(std::move(item), cost);
  if (queue.takeStallStart()) {
    log.error("The audio writer is stalled; audio is queued until it catches up");
  }
  if (pushed == detail::WriterQueue<QueuedAudio>::Push::closed) return false;
  std::lock_guard side(sideLock);
  if (pushed == detail::WriterQueue<QueuedAudio>::Push::refused) {
    auto& drops = isSystem ? systemOverflowDrops : micOverflowDrops;
    drops += 1;
    overflowInBurst += 1;
    if (overflowInBurst == 1 || overflowInBurst % kDroppedBufferLogInterval == 0) {
      log.error("The audio writer is a minute behind: {} buffers dropped", pub(overflowInBurst));
    }
  } else if (overflowInBurst > 0) {
    log.notice("The audio writer caught up after dropping {} buffers", pub(overflowInBurst));
    overflowInBurst = 0;
  }
  return true;
}

void AudioWriter::Impl::process(QueuedAudio& item) {
  processLocked(item);
  deliverFailureNotice();
}

void AudioWriter::Impl::processLocked(QueuedAudio& item) {
  std::lock_guard guard(lock);
  if (!isWriting || !movie) return;
  if (item.kind == QueuedAudio::Kind::restarted) {
    systemStreamRestarted = true;
    return;
  }
  if (item.kind == QueuedAudio::Kind::microphoneRestarted) {
    microphoneStreamRestarted = true;
    return;
  }
  const bool isSystem = item.kind == QueuedAudio::Kind::system;
  auto& drops = isSystem ? systemDroppedBufferCount : micDroppedBufferCount;
  if (movie->failed) {
    drops += 1;
    return;
  }
  Track& track = isSystem ? movie->system : movie->microphone;
  Planes planes;
  if (!convert(track, item.buffer, planes)) {
    drops += 1;
    return;
  }
  place(track, std::move(planes), item.buffer, isSystem, item.elapsed);
}

bool AudioWriter::appendMicrophoneAudio(const AudioSampleBuffer& buffer) {
  return impl_->enqueue(QueuedAudio::Kind::microphone, buffer);
}

bool AudioWriter::appendSystemAudio(const AudioSampleBuffer& buffer) {
  return impl_->enqueue(QueuedAudio::Kind::system, buffer);
}

AudioWriter::TrackSummary AudioWriter::Impl::summaryLocked() const {
  std::lock_guard side(sideLock);
  return TrackSummary{micBufferCount, systemBufferCount, micDroppedBufferCount + micOverflowDrops,
                      systemDroppedBufferCount + systemOverflowDrops, micEndSeconds, systemEndSeconds,
                      systemGapFilledSeconds, systemGapFillCount};
}

std::optional<MediaWriteFailure> AudioWriter::finishWriting(std::optional<platform::MediaTime> capturedUntil) {
  // Appends racing with the end find the queue closed and return at once; what was queued is
  // written first.
  impl_->queue.stop();
  std::unique_ptr<Movie> movie;
  TrackSummary summary;
  {
    std::lock_guard guard(impl_->lock);
    summary = impl_->summaryLocked();
    if (impl_->isWriting && impl_->movie && !impl_->movie->failed) {
      impl_->isWriting = false;
      // Both tracks end together: the shorter one is closed with silence, so the two stay the same
      // length on the shared time line (and neither is empty).
      auto& m = *impl_->movie;
      std::int64_t end = std::max(m.microphone.placedEnd, m.system.placedEnd);
      std::optional<platform::MediaTime> origin;
      {
        std::lock_guard side(impl_->sideLock);
        origin = impl_->sessionStartTime;
      }
      if (capturedUntil && origin && capturedUntil->isValid()) {
        // Capture ran until then, whether or not its last buffers (or any) came: a stream that
        // delivered nothing leaves silence, not a shorter movie.
        const double ran = (*capturedUntil - *origin).seconds();
        if (std::isfinite(ran) && ran > 0 && ran < 1e7) end = std::max(end, static_cast<std::int64_t>(std::llround(ran * m.sampleRate)));
      }
      if (end > m.microphone.placedEnd) impl_->fillSilence(m.microphone, end - m.microphone.placedEnd, false);
      if (end > m.system.placedEnd) impl_->fillSilence(m.system, end - m.system.placedEnd, true);
      impl_->micEndSeconds = std::max(impl_->micEndSeconds, static_cast<double>(m.microphone.placedEnd) / m.sampleRate);
      impl_->systemEndSeconds = std::max(impl_->systemEndSeconds, static_cast<double>(m.system.placedEnd) / m.sampleRate);
      summary = impl_->summaryLocked();
      movie = std::move(impl_->movie);
    } else {
      if (impl_->isWriting && impl_->movie) {  // failed: already cut back
        impl_->keepMovieLocked(*impl_->movie->file);
        impl_->movie->file->close();
      }
      impl_->isWriting = false;
    }
  }
  if (movie) {
    impl_->encodeReady(*movie, movie->microphone, true);
    impl_->encodeReady(*movie, movie->system, true);
    if (!movie->failed) {
      const int rc = av_write_trailer(movie->container.get());
      movie->trailerWritten = rc >= 0;
      if (rc < 0) impl_->fail(*movie, rc, "Finishing the audio movie");
    }
    if (!movie->file->sync() && !movie->failed) impl_->fail(*movie, AVERROR(EIO), "Syncing the audio movie");
    {
      std::lock_guard guard(impl_->lock);
      impl_->keepMovieLocked(*movie->file);
    }
    movie->file->close();
    std::lock_guard guard(impl_->lock);
    if (!impl_->movie) impl_->movie = std::move(movie);  // kept (closed) so reset() knows it finished
  }
  if (writeFailure()) {
    // The file was cut back to its last whole fragment, and the tracks' ends count what was placed
    // after it: the file itself says where they end.
    std::optional<fs::path> file;
    {
      std::lock_guard guard(impl_->lock);
      file = impl_->outputURL;
    }
    const double plays = file ? probeDuration(*file) : 0.0;
    std::lock_guard guard(impl_->lock);
    impl_->micEndSeconds = std::min(impl_->micEndSeconds, plays);
    impl_->systemEndSeconds = std::min(impl_->systemEndSeconds, plays);
    summary = impl_->summaryLocked();
  }
  impl_->deliverFailureNotice();
  const double shortfall = std::max(0.0, summary.micSeconds - summary.systemSeconds);
  engineLog.notice(
      "Audio writer finished. Mic buffers: {}, System buffers: {}, mic drops: {}, system drops: {}, mic duration: {} s, "
      "system duration: {} s, system shortfall: {} s, gap filled: {} s in {} holes",
      pub(summary.micBuffers), pub(summary.systemBuffers), pub(summary.micDrops), pub(summary.systemDrops),
      pub(fmt::format("{:.1f}", summary.micSeconds)), pub(fmt::format("{:.1f}", summary.systemSeconds)),
      pub(fmt::format("{:.1f}", shortfall)), pub(fmt::format("{:.1f}", summary.gapFilledSeconds)),
      pub(summary.gapFillCount));
  return writeFailure();
}

AudioWriter::TrackSummary AudioWriter::trackSummary() const {
  impl_->queue.drain();
  std::lock_guard guard(impl_->lock);
  return impl_->summaryLocked();
}

std::optional<MediaWriteFailure> AudioWriter::writeFailure() const {
  std::lock_guard side(impl_->sideLock);
  return impl_->failure;
}

void AudioWriter::setWriteFailureHandler(MediaWriteFailureHandler handler) {
  std::lock_guard side(impl_->sideLock);
  impl_->failureHandler = std::move(handler);
}

void AudioWriter::setWriteHookForTesting(std::function<int(std::size_t)> hook) {
  std::lock_guard side(impl_->sideLock);
  impl_->writeHook = std::move(hook);
}

void AudioWriter::setEncodeHookForTesting(std::function<int()> hook) {
  std::lock_guard side(impl_->sideLock);
  impl_->encodeHook = std::move(hook);
}

void AudioWriter::reset() {
  impl_->queue.stop();
  std::lock_guard guard(impl_->lock);
  impl_->discardMovieLocked();
  impl_->isWriting = false;
  std::lock_guard side(impl_->sideLock);
  impl_->sessionStartTime.reset();
}

std::optional<platform::MediaTime> AudioWriter::sessionStartTime() const {
  std::lock_guard side(impl_->sideLock);
  return impl_->sessionStartTime;
}

std::optional<double> AudioWriter::lastSystemBufferArrival() const {
  std::lock_guard side(impl_->sideLock);
  return impl_->lastSystemBufferArrival;
}

void AudioWriter::setSystemStreamRestarted(bool restarted) {
  if (restarted && impl_->queue.push(QueuedAudio{QueuedAudio::Kind::restarted, {}, 0}, 0) ==
                       detail::WriterQueue<QueuedAudio>::Push::accepted) {
    return;
  }
  std::lock_guard guard(impl_->lock);
  impl_->systemStreamRestarted = restarted;
}

void AudioWriter::setMicrophoneStreamRestarted() {
  if (impl_->queue.push(QueuedAudio{QueuedAudio::Kind::microphoneRestarted, {}, 0}, 0) ==
      detail::WriterQueue<QueuedAudio>::Push::accepted) {
    return;
  }
  std::lock_guard guard(impl_->lock);
  impl_->microphoneStreamRestarted = true;
}

std::optional<double> AudioWriter::lastMicrophoneBufferArrival() const {
  std::lock_guard side(impl_->sideLock);
  return impl_->lastMicrophoneBufferArrival;
}

std::optional<fs::path> AudioWriter::outputURL() const {
  std::lock_guard guard(impl_->lock);
  return impl_->outputURL;
}

void AudioWriter::setLiveSink(std::shared_ptr<const LiveSinkBox> sink) {
  std::lock_guard guard(impl_->sinkLock);
  impl_->sink = std::move(sink);
}

std::shared_ptr<const LiveSinkBox> AudioWriter::liveSink() const {
  std::lock_guard guard(impl_->sinkLock);
  return impl_->sink;
}

}  // namespace murmory::sonvelt
