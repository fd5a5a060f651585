#include "Sonvelt/VideoWriter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "Platform/FFmpeg.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Sonvelt/MovieFile.h"
#include "Sonvelt/WriterQueue.h"

namespace murmory::sonvelt {
namespace fs = std::filesystem;
namespace ffmpeg = platform::ffmpeg;
using platform::MediaTime;
using platform::pub;

namespace {
const platform::Logger log("VideoWriter");
const platform::Logger devLog("Sonvelt");

constexpr std::int64_t kProgressLogInterval = 1800;
constexpr std::int64_t kStallLogThreshold = 10;
// A repeat within this long of the capture's last word that the window is unchanged fills a still
// window, not a capture that failed (the capture says so about twice a second).
constexpr double kUnchangedWindowNoticeFreshness = 1.5;
constexpr int kTimescale = 90000;
// At most this long between key frames, bounded by time because frames come unevenly (a window
// that does not repaint gives none; the stall timer's repeats then carry the key frames), so a
// reader seeking to any moment decodes at most this much video. Fragments are cut by time (about
// 5 s each) and may hold several key frames.
constexpr double kMaxKeyFrameInterval = 2.0;
constexpr const char* kFragmentMicroseconds = "5000000";
// Frames waiting for the writer's thread: the capture waits while the encoder keeps completing
// frames, and frames are dropped once it has been stuck on one for a second. Half a second of
// frames at 30 a second holds what comes in while a key frame is coded (about 0.4 CPU-s for a
// 1080p window with x265 on one thread), so a machine with the processor to spare keeps them all.
constexpr std::int64_t kQueuePaceAbove = 15;
constexpr std::int64_t kQueueCapacity = 20;
constexpr std::chrono::milliseconds kStallLimit(1000);
// Frames written for this long (of their own time) with none dropped end a burst of drops.
constexpr double kDropBurstQuiet = 1.0;

double encoderFramePeriodSeconds(const AVCodecContext& encoder) {
  return encoder.framerate.num > 0 && encoder.framerate.den > 0 ? av_q2d(av_inv_q(encoder.framerate)) : 0.0;
}

MediaTime defaultHostClock() { return {platform::hostTimeNanoseconds(), 1'000'000'000}; }

struct Movie {
  std::unique_ptr<MovieFile> file;
  ffmpeg::OutputContext container;
  ffmpeg::CodecContext encoder;
  AVStream* stream = nullptr;
  SwsContext* scaler = nullptr;
  int scalerWidth = 0;
  int scalerHeight = 0;
  bool headerWritten = false;
  bool trailerWritten = false;
  bool failed = false;  // a write or the encoder failed: the file ends at its last complete fragment
  std::int64_t lastPts = -1;
  std::int64_t lastKeyPts = -1;
  // The held picture (the last one appended) as the encoder coded it, so that repeating it costs
  // no encoding: a key frame of it, and the picture the encoder coded right after that key frame
  // (the same picture, so little more than skipped blocks). Written again strictly in turn (key,
  // after-key, key, ...) they decode exactly as the encoder's own did, so a still window's repeats
  // carry a key frame every other repeat without a picture coded anew. Kept only while the
  // encoder hands out each frame as it takes it, so no frame is still inside it when a copy is
  // written.
  ffmpeg::Packet heldKey;
  ffmpeg::Packet heldAfterKey;
  bool lastWrittenIsHeldKey = false;  // the last packet written is heldKey or a copy of it
  bool encoderInStep = true;          // every frame given to the encoder came out at once
  void forgetHeldPicture() {
    heldKey.reset();
    heldAfterKey.reset();
    lastWrittenIsHeldKey = false;
  }
  // Consulted before each frame goes to the encoder: a negative result stands for the encoder's.
  std::function<int()> encodeHook;

  ~Movie() { sws_freeContext(scaler); }
};

// A captured frame on its way to the writer's thread, or a request to repeat the last one.
struct QueuedFrame {
  std::optional<VideoFrame> frame;
  MediaTime repeatAt;
  std::promise<bool>* answer = nullptr;  // for a repeat asked for from outside
};

}  // namespace

struct VideoWriter::Impl {
  HostClock hostClock;
  // Guards the movie and the frame state; held by the writer's thread while it encodes.
  mutable std::mutex lock;
  std::unique_ptr<Movie> movie;
  std::optional<fs::path> outputURL;
  bool isWriting = false;
  std::int64_t frameCount = 0;
  std::optional<MediaTime> videoStartTime;
  ffmpeg::Frame lastFrame;  // our own converted copy of the last frame
  std::optional<MediaTime> lastAppendedSourceTime;
  std::optional<MediaTime> lastRealSourceTime;
  std::int64_t repeatedFrameCount = 0;
  std::int64_t repeatsInCurrentStall = 0;
  // Repeats in this stall since the capture last said the window was unchanged; a stall is logged
  // when they reach the threshold, and its end only when it was logged.
  std::int64_t unexplainedRepeats = 0;
  bool stallLogged = false;
  double frameRate = 30;

  // Read without waiting for the writer's thread.
  std::atomic<std::int64_t> framesWritten{0};
  std::atomic<std::int64_t> droppedFrames{0};
  std::atomic<bool> repeating{false};
  mutable std::mutex sideLock;
  std::optional<MediaWriteFailure> failure;
  MediaWriteFailureHandler failureHandler;
  std::function<int(std::size_t)> writeHook;
  std::function<int()> encodeHook;
  // The drops going on: told once as they begin and once, with their total, when a second of
  // frames has gone by without one (or the writing ends). A writer that keeps only some of the
  // frames alternates drops and writes every few frames: each is not a drop that began anew.
  std::int64_t droppedInBurst = 0;
  std::int64_t offeredInBurst = 0;
  std::optional<double> lastDropAt;  // the presentation time of the burst's last drop
  std::atomic<std::int64_t> offeredFrames{0};
  // Captured frames taken into the queue, and those of them the writer's thread has taken out: a
  // writer behind still has frames to write and repeats none (its repeat would be stamped after them).
  std::atomic<std::int64_t> framesQueued{0};
  std::atomic<std::int64_t> framesTaken{0};
  // REQUIRES: sideLock held.
  // A run still going as the writing ends did not catch up, and is not told so.
  void endDropBurstLocked(bool caughtUp) {
    if (droppedInBurst > 0 && caughtUp)
      log.notice("The video writer caught up after dropping {} of {} frames", pub(droppedInBurst), pub(offeredInBurst));
    else if (droppedInBurst > 0)
      log.notice("The video writer was still dropping frames as the writing ended: {} of the last {} frames",
                 pub(droppedInBurst), pub(offeredInBurst));
    droppedInBurst = offeredInBurst = 0;
    lastDropAt.reset();
  }
  std::optional<MediaTime> publishedStartTime;  // videoStartTime, for readers
  std::optional<MediaTime> windowUnchangedAt;   // the capture's last word that the window held still
  std::optional<MediaWriteFailure> pendingNotice;

  // Last: stopped (its thread joined) before anything it uses goes.
  detail::WriterQueue<QueuedFrame> queue{{kQueuePaceAbove, kQueueCapacity, kStallLimit}};

  void clearRepeatStateLocked() {
    lastFrame.reset();
    lastAppendedSourceTime.reset();
    lastRealSourceTime.reset();
    repeatedFrameCount = 0;
    repeatsInCurrentStall = 0;
    unexplainedRepeats = 0;
    stallLogged = false;
  }
  void discardMovieLocked() {
    if (!movie) return;
    if (movie->file) {
      movie->file->close();
      if (!movie->trailerWritten && frameCount == 0) movie->file->removeIfOurs();
    }
    movie.reset();
  }
  // The frame in the encoder's size and format; empty for a frame that is not usable, and after a
  // failure of the scaler, which ends the movie.
  ffmpeg::Frame convert(const VideoFrame& frame);
  // Appends `frame` at `fileTime`: encoded, or for a repeat of the held picture a copy of its coded
  // form where one is kept.
  bool encode(AVFrame* frame, MediaTime fileTime, bool repeat);
  bool writeHeldPicture(Movie& m, std::int64_t pts);
  void writePackets(Movie& m, const std::function<void(AVPacket*)>& written = {});
  // Every failure of the movie goes through here: what failed and FFmpeg's result.
  void fail(Movie& m, int rc, std::string_view what);
  void deliverFailureNotice();
  void process(QueuedFrame& item);
  void writeLocked(const VideoFrame& frame);
  bool repeatLocked(MediaTime now);
};

VideoWriter::VideoWriter(HostClock hostClock) : impl_(std::make_unique<Impl>()) {
  quietFFmpegLogs();
  impl_->hostClock = hostClock ? std::move(hostClock) : HostClock(defaultHostClock);
}

VideoWriter::~VideoWriter() {
  impl_->queue.stop();
  std::lock_guard guard(impl_->lock);
  impl_->clearRepeatStateLocked();
  impl_->discardMovieLocked();
}

fs::path VideoWriter::configure(const fs::path& outputURL, int width, int height, double frameRate, int bitrate,
                                bool useHEVC) {
  width &= ~1;
  height &= ~1;
  if (width < 16 || height < 16 || width > 8192 || height > 8192) {
    throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Unsupported video size");
  }
  if (!(frameRate > 0 && frameRate <= 240)) frameRate = 30;
  if (bitrate <= 0) bitrate = 2'500'000;
  const char* encoderName = useHEVC ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
  if (codec == nullptr) {
    throw MediaWriterError(MediaWriterErrorCode::encoderUnavailable,
                           std::string(useHEVC ? "HEVC" : "H.264") + " encoding is not available on this system");
  }
  impl_->queue.stop();
  std::lock_guard guard(impl_->lock);
  auto movie = std::make_unique<Movie>();
  try {
    movie->file = MovieFile::createUnique(outputURL);
  } catch (const platform::FileError& error) {
    throw MediaWriterError(MediaWriterErrorCode::fileCreationFailed, std::string("Cannot create the video file: ") + error.what());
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
    devLog.debug("VideoWriter: Configured with movieFragmentInterval=5s for crash resistance");

    movie->encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = movie->encoder.get();
    if (c == nullptr) throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Cannot allocate the video encoder");
    // An option the encoder does not take would leave it encoding otherwise than configured.
    auto set = [c](const char* name, const char* value) {
      if (const int rc = av_opt_set(c->priv_data, name, value, 0); rc < 0) {
        throw MediaWriterError(MediaWriterErrorCode::configurationFailed,
                               fmt::format("The video encoder refuses {}={}: {}", name, value, ffmpeg::errorText(rc)));
      }
    };
    c->width = width;
    c->height = height;
    c->pix_fmt = useHEVC ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    c->time_base = AVRational{1, kTimescale};
    c->framerate = av_d2q(frameRate, 100000);
    c->bit_rate = bitrate;
    c->gop_size = std::max(1, static_cast<int>(std::lround(kMaxKeyFrameInterval * frameRate)));
    c->max_b_frames = 0;
    c->color_range = AVCOL_RANGE_MPEG;
    if (movie->container->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Window video is encoded on the CPU while the meeting runs, so the fastest presets that keep the
    // profile are used: x265's ultrafast costs about 60% of veryfast, x264's superfast still writes
    // High profile (CABAC, 8x8 transform) where ultrafast would not.
    set("preset", useHEVC ? "ultrafast" : "superfast");
    // Constant quality under a ceiling of the configured rate: a busy screen gets up to that rate,
    // a still one next to nothing. (Aiming at the rate instead drives the quantiser to its floor on
    // a still window, and every frame then re-sends detail the last one already had.)
    set("crf", useHEVC ? "27" : "23");
    c->rc_max_rate = bitrate;
    c->rc_buffer_size = 2 * bitrate;
    // Key frames forced by time are IDR, so decoding can start at any of them (x265 makes them
    // clean random access pictures instead unless its GOPs are closed; without B-frames an open
    // GOP gains nothing).
    set("forced-idr", "1");
    // Each frame comes out as it goes in: a still window gives a frame a second, and an encoder
    // that looks ahead or keeps frames in flight held the last ten seconds and more of it back
    // from the file, which a crash then lost.
    set("tune", "zerolatency");
    // Every frame at the one quality of the constant-quality setting (qcomp 1): without look-ahead
    // the rate control codes a picture coarsely first and refines it over the next frames, so a
    // still window's after-key picture, copied every 2 s, carried tens of kilobytes of refinement
    // and a busy window's bits nearly doubled.
    if (useHEVC) {
      set("profile", "main");
      // Ultrafast's smallest block of 16x16 smears text: a still document page's key picture took
      // 133 KB at SSIM 0.978 (4 MB a minute of repeats), and 21 KB at 0.999 with 8x8 blocks, as
      // the slow presets code it. Its 64x64 largest block made a cursor moving over the page
      // cheaper to code (82 against 91 CPU-s a minute) and smaller; constant quality 27 instead
      // of 28 then matched x264's at 23 in SSIM on it with three quarters of its bytes.
      // No thread pool (pools=none): x265's pool threads lower their own priority (nice 10) and move
      // themselves onto every core of the machine, whatever cores the process was given, so beside
      // other work they were starved and the encoder kept a fifth of a moving window's frames. The
      // encoder runs on the writer's threads instead, at the process's priority on its cores.
      set("x265-params", "log-level=error:bframes=0:open-gop=0:qcomp=1.0:ctu=64:min-cu-size=8:pools=none");
    } else {
      set("profile", "high");
      // The tuning would have the rate control count every frame as one period long; a still
      // window's frames come a second apart, and its key frames would be starved of bits.
      set("x264-params", "vfr-input=1:qcomp=1.0");
    }
    if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
      throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Cannot open the video encoder: " + platform::ffmpeg::errorText(rc));
    }
    movie->stream = avformat_new_stream(movie->container.get(), nullptr);
    if (movie->stream == nullptr || avcodec_parameters_from_context(movie->stream->codecpar, c) < 0) {
      throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "Cannot add a video track");
    }
    movie->stream->time_base = c->time_base;
  } catch (...) {
    movie->file->close();
    movie->file->removeIfOurs();
    throw;
  }
  impl_->discardMovieLocked();
  impl_->movie = std::move(movie);
  impl_->outputURL = impl_->movie->file->path();
  impl_->frameRate = frameRate;
  log.info("Video writer configured: {}x{} @ {}fps, {}kbps, {} (video-only)", pub(width), pub(height),
           pub(fmt::format("{:f}", frameRate)), pub(bitrate / 1000), pub(std::string_view(useHEVC ? "HEVC" : "H.264")));
  return *impl_->outputURL;
}

bool VideoWriter::startWriting() {
  impl_->queue.stop();
  impl_->repeating = false;
  std::lock_guard guard(impl_->lock);
  auto& movie = impl_->movie;
  std::string failure = "unknown";
  if (movie && !movie->headerWritten) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
    int rc = avformat_write_header(movie->container.get(), &options);
    av_dict_free(&options);
    if (rc >= 0 && !movie->file->flush()) rc = AVERROR(movie->file->writeError());
    if (rc >= 0) {
      movie->headerWritten = true;
      impl_->isWriting = true;
      impl_->frameCount = 0;
      impl_->framesWritten = 0;
      impl_->droppedFrames = 0;
      impl_->videoStartTime.reset();
      impl_->clearRepeatStateLocked();
      {
        std::lock_guard side(impl_->sideLock);
        impl_->publishedStartTime.reset();
        impl_->windowUnchangedAt.reset();
        impl_->failure.reset();
        impl_->droppedInBurst = impl_->offeredInBurst = 0;
        impl_->lastDropAt.reset();
        impl_->offeredFrames = 0;
        impl_->framesQueued = impl_->framesTaken = 0;
      }
      Impl* s = impl_.get();
      impl_->queue.start([s](QueuedFrame& item) { s->process(item); },
                         [s] {
                           if (s->repeating) {
                             {
                               std::lock_guard repeatGuard(s->lock);
                               s->repeatLocked(s->hostClock());
                             }
                             s->deliverFailureNotice();
                           }
                         });
      devLog.debug("VideoWriter: AVAssetWriter started successfully (video-only)");
      log.info("Video writer started (video-only)");
      return true;
    }
    failure = platform::ffmpeg::errorText(rc);
  }
  log.error("Failed to start asset writer: {}", failure);
  devLog.debug("VideoWriter: ERROR - startWriting failed: {}", pub(failure));
  return false;
}

namespace {
// A frame with a time and all the pixels its size calls for.
bool isUsable(const VideoFrame& frame) {
  const int w = frame.width;
  const int h = frame.height;
  if (!frame.presentationTime.isValid() || w <= 1 || h <= 1 || !frame.pixels) return false;
  const auto needed = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) +
                      2 * static_cast<std::size_t>((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
  return frame.pixels->size() >= needed;
}
}  // namespace

ffmpeg::Frame VideoWriter::Impl::convert(const VideoFrame& frame) {
  const int w = frame.width;
  const int h = frame.height;
  if (!isUsable(frame)) return nullptr;
  Movie& m = *movie;
  if (m.failed) return nullptr;
  AVCodecContext* c = m.encoder.get();
  if (m.scaler == nullptr || m.scalerWidth != w || m.scalerHeight != h) {
    sws_freeContext(m.scaler);
    m.scaler = sws_getContext(w, h, AV_PIX_FMT_NV12, c->width, c->height, c->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    m.scalerWidth = w;
    m.scalerHeight = h;
    if (m.scaler == nullptr) {
      fail(m, AVERROR(ENOMEM), "Setting up the video scaler");
      return nullptr;
    }
  }
  ffmpeg::Frame out(av_frame_alloc());
  if (!out) {
    fail(m, AVERROR(ENOMEM), "Allocating a video frame");
    return nullptr;
  }
  out->format = c->pix_fmt;
  out->width = c->width;
  out->height = c->height;
  if (const int rc = av_frame_get_buffer(out.get(), 0); rc < 0) {
    fail(m, rc, "Allocating a video frame");
    return nullptr;
  }
  const std::uint8_t* data = frame.pixels->data();
  const std::uint8_t* planes[4] = {data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h), nullptr, nullptr};
  const int strides[4] = {w, 2 * ((w + 1) / 2), 0, 0};
  if (w == c->width && h == c->height && c->pix_fmt == AV_PIX_FMT_NV12) {
    // Copied as it is: swscale's unscaled NV12-to-NV12 path leaves the chroma plane unwritten.
    av_image_copy(out->data, out->linesize, planes, strides, AV_PIX_FMT_NV12, w, h);
  } else if (const int rc = sws_scale(m.scaler, planes, strides, 0, h, out->data, out->linesize); rc <= 0) {
    fail(m, rc < 0 ? rc : AVERROR_EXTERNAL, "Scaling a video frame");
    return nullptr;
  }
  return out;
}

namespace {
// The encoder does not know how long a frame lasts; the nominal rate keeps the last frame (whose
// length nothing else gives) from ending the movie early.
std::int64_t nominalFrameLength(const AVCodecContext& encoder) {
  return encoder.framerate.num > 0 ? av_rescale_q(1, av_inv_q(encoder.framerate), encoder.time_base) : 0;
}

// Whether a coded picture is an IDR picture, after which nothing refers back (H.264 NAL type 5,
// HEVC 19 or 20), judged by its first slice; both encoders write start-code separated units. A key
// frame that is not one (an HEVC clean random access picture keeps counting picture order) cannot
// be written again: the copies would repeat picture numbers.
bool isIdrPicture(const AVPacket& packet, AVCodecID codec) {
  for (int i = 0; i + 3 < packet.size; ++i) {
    if (packet.data[i] != 0 || packet.data[i + 1] != 0 || packet.data[i + 2] != 1) continue;
    const std::uint8_t header = packet.data[i + 3];
    if (codec == AV_CODEC_ID_H264) {
      const int type = header & 0x1f;
      if (type >= 1 && type <= 5) return type == 5;
    } else if (codec == AV_CODEC_ID_HEVC) {
      const int type = (header >> 1) & 0x3f;
      if (type < 32) return type == 19 || type == 20;
    }
  }
  return false;
}
}  // namespace

void VideoWriter::Impl::writePackets(Movie& m, const std::function<void(AVPacket*)>& written) {
  const AVCodecContext* encoder = m.encoder.get();
  const int rc = writeEncoderPackets(m.encoder.get(), m.container.get(), m.stream, false, [&](AVPacket* packet) {
    if (packet->duration <= 0) packet->duration = nominalFrameLength(*encoder);
    if (written) written(packet);
  });
  if (m.failed) return;
  const bool flushed = m.file->flush();
  if (rc < 0 || !flushed) fail(m, rc < 0 ? rc : AVERROR(EIO), "Writing the video");
}

void VideoWriter::Impl::fail(Movie& m, int rc, std::string_view what) {
  if (m.failed) return;
  m.failed = true;
  const int error = m.file->writeError();
  const MediaWriteFailure failed{error, ffmpeg::errorText(error != 0 ? AVERROR(error) : rc)};
  log.error("{} failed: {}", pub(std::string(what)), pub(failed.description));
  // Cut the torn fragment off, so the movie reads cleanly up to its last whole one; nothing more is
  // written to it.
  if (m.file->truncateToLastFlush()) m.file->sync();
  {
    std::lock_guard side(sideLock);
    if (!failure) failure = failed;
    pendingNotice = failed;  // delivered once the writer's lock is released
  }
}

void VideoWriter::Impl::deliverFailureNotice() {
  std::optional<MediaWriteFailure> notice;
  MediaWriteFailureHandler handler;
  {
    std::lock_guard side(sideLock);
    notice = std::exchange(pendingNotice, std::nullopt);
    handler = failureHandler;
  }
  if (notice && handler) handler(*notice);
}

bool VideoWriter::Impl::encode(AVFrame* frame, MediaTime fileTime, bool repeat) {
  Movie& m = *movie;
  if (m.failed) return false;
  std::int64_t pts = fileTime.convertScale(kTimescale).value;
  if (pts <= m.lastPts) pts = m.lastPts + 1;
  if (repeat && m.heldKey && m.heldAfterKey && m.encoderInStep) return writeHeldPicture(m, pts);
  frame->pts = pts;
  // The first frame at the interval's end is a key frame, whatever came between; half a frame
  // period early counts, so capture stamps that jitter around the end do not push it a frame late.
  const double framePeriod = encoderFramePeriodSeconds(*m.encoder);
  const auto keyDue = static_cast<std::int64_t>((kMaxKeyFrameInterval - framePeriod / 2) * kTimescale);
  bool forceKey = m.lastKeyPts < 0 || pts - m.lastKeyPts >= keyDue;
  if (!repeat) {
    // After a rewritten key frame the reader lacks the after-key picture the encoder predicts from.
    forceKey = forceKey || (m.lastWrittenIsHeldKey && m.heldAfterKey);
    m.forgetHeldPicture();
  }
  frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int rc = m.encodeHook ? m.encodeHook() : 0;
  if (rc >= 0) rc = avcodec_send_frame(m.encoder.get(), frame);
  if (rc < 0) {
    fail(m, rc, "Encoding the video");
    return false;
  }
  if (forceKey) m.lastKeyPts = pts;
  m.lastPts = pts;
  int packets = 0;
  bool kept = true;
  writePackets(m, [&](AVPacket* packet) {
    ++packets;
    const bool heldKey = forceKey && (packet->flags & AV_PKT_FLAG_KEY) != 0 && isIdrPicture(*packet, m.encoder->codec_id);
    const bool afterKey = !(packet->flags & AV_PKT_FLAG_KEY) && m.heldKey && m.lastWrittenIsHeldKey && !m.heldAfterKey;
    if (heldKey) {
      m.heldAfterKey.reset();
      m.heldKey.reset(av_packet_clone(packet));
      kept = kept && m.heldKey;
    } else if (afterKey) {
      m.heldAfterKey.reset(av_packet_clone(packet));
      kept = kept && m.heldAfterKey;
    }
    m.lastWrittenIsHeldKey = heldKey;
  });
  if (packets != 1 || !kept) {
    m.encoderInStep = m.encoderInStep && packets == 1;
    m.forgetHeldPicture();
  }
  return true;
}

bool VideoWriter::Impl::writeHeldPicture(Movie& m, std::int64_t pts) {
  const bool key = !m.lastWrittenIsHeldKey;
  ffmpeg::Packet copy(av_packet_clone(key ? m.heldKey.get() : m.heldAfterKey.get()));
  if (!copy) {
    fail(m, AVERROR(ENOMEM), "Repeating the last video frame");
    return false;
  }
  copy->pts = copy->dts = pts;
  copy->duration = nominalFrameLength(*m.encoder);
  const int rc = writeStreamPacket(copy.get(), m.encoder->time_base, m.container.get(), m.stream, false);
  if (rc < 0 || !m.file->flush()) {
    fail(m, rc < 0 ? rc : AVERROR(EIO), "Writing the video");
    return false;
  }
  if (key) m.lastKeyPts = pts;
  m.lastPts = pts;
  m.lastWrittenIsHeldKey = key;
  return true;
}

bool VideoWriter::writeVideoFrame(const VideoFrame& frame) {
  auto& s = *impl_;
  using Push = detail::WriterQueue<QueuedFrame>::Push;
  // The first usable frame fixes the file's time zero as it is handed in, so the owner can read it
  // at once (the alignment record) whatever the writer's thread is doing.
  if (s.queue.isOpen() && isUsable(frame)) {
    std::lock_guard side(s.sideLock);
    if (!s.publishedStartTime) s.publishedStartTime = frame.presentationTime;
  }
  const Push pushed = s.queue.push(QueuedFrame{frame, {}, nullptr}, 1);
  if (s.queue.takeStallStart()) log.error("The video writer is stalled; frames are dropped until it catches up");
  if (pushed == Push::closed) {
    if (s.framesWritten == 0) devLog.debug("VideoWriter: isWriting is false, skipping frame");
    return false;
  }
  if (pushed == Push::accepted) s.framesQueued += 1;
  std::lock_guard side(s.sideLock);
  s.offeredFrames += 1;
  const double at = frame.presentationTime.seconds();
  if (pushed == Push::refused) {
    s.droppedFrames += 1;
    if (s.droppedInBurst++ == 0) log.notice("The video writer is behind: dropping frames");
    s.offeredInBurst += 1;
    s.lastDropAt = at;
    return false;
  }
  if (s.droppedInBurst == 0) return true;
  s.offeredInBurst += 1;
  if (std::isfinite(at) && s.lastDropAt && std::isfinite(*s.lastDropAt) && at - *s.lastDropAt < kDropBurstQuiet) return true;
  s.endDropBurstLocked(true);
  return true;
}

void VideoWriter::Impl::process(QueuedFrame& item) {
  {
    std::lock_guard guard(lock);
    if (item.frame) {
      framesTaken += 1;
      writeLocked(*item.frame);
    } else {
      const bool repeated = repeatLocked(item.repeatAt);
      if (item.answer != nullptr) item.answer->set_value(repeated);
    }
  }
  deliverFailureNotice();
}

void VideoWriter::Impl::writeLocked(const VideoFrame& frame) {
  auto& s = *this;
  if (!s.isWriting || !s.movie) return;
  const MediaTime p = frame.presentationTime;
  if (!p.isValid()) return;
  if (s.lastRealSourceTime && p <= *s.lastRealSourceTime) return;  // duplicate or out of order
  MediaTime a = p;
  if (s.lastAppendedSourceTime && a <= *s.lastAppendedSourceTime) a = *s.lastAppendedSourceTime + MediaTime{1, 1000};
  ffmpeg::Frame converted = s.convert(frame);
  if (!converted) {
    if (s.frameCount == 0) devLog.debug("VideoWriter: ERROR - Could not get imageBuffer from sampleBuffer or adaptor is nil");
    return;
  }
  if (!s.videoStartTime) {
    {
      std::lock_guard side(s.sideLock);
      if (!s.publishedStartTime) s.publishedStartTime = p;
      s.videoStartTime = *s.publishedStartTime;
    }
    devLog.debug("VideoWriter: First video frame, starting at {}s", pub(p.seconds()));
  }
  if (!s.encode(converted.get(), a - *s.videoStartTime, false)) {
    if (s.frameCount == 0) devLog.debug("VideoWriter: ERROR - pixelBufferAdaptor.append FAILED");
    return;
  }
  s.lastFrame = std::move(converted);
  s.lastAppendedSourceTime = a;
  s.lastRealSourceTime = p;
  if (s.stallLogged) {
    log.info("Video frames resumed after a stall filled with {} repeated frames", pub(s.repeatsInCurrentStall));
    devLog.debug("VideoWriter: frames resumed after a stall filled with {} repeated frames", pub(s.repeatsInCurrentStall));
  }
  s.repeatsInCurrentStall = 0;
  s.unexplainedRepeats = 0;
  s.stallLogged = false;
  s.frameCount += 1;
  s.framesWritten = s.frameCount;
  if (s.frameCount == 1) {
    log.info("First video frame written");
    devLog.debug("VideoWriter: ✅ First video frame WRITTEN successfully!");
  } else if (s.frameCount % kProgressLogInterval == 0) {
    log.debug("{} video frames written", pub(s.frameCount));
    devLog.debug("VideoWriter: {} video frames written", pub(s.frameCount));
  }
}

void VideoWriter::startRepeatingStalledFrames() { impl_->repeating = true; }

bool VideoWriter::repeatLastFrameIfStalled(MediaTime now) {
  // In turn with the frames already handed in, on the writer's thread.
  std::promise<bool> answer;
  auto result = answer.get_future();
  if (impl_->queue.push(QueuedFrame{std::nullopt, now, &answer}, 0) != detail::WriterQueue<QueuedFrame>::Push::accepted) {
    return false;
  }
  return result.get();
}

bool VideoWriter::Impl::repeatLocked(MediaTime now) {
  auto& s = *this;
  if (!s.isWriting || !s.movie || !s.videoStartTime || !s.lastAppendedSourceTime || !s.lastFrame) return false;
  if ((now - *s.lastAppendedSourceTime).seconds() < 1.0 || s.framesTaken < s.framesQueued) return false;
  ffmpeg::Frame repeat(av_frame_clone(s.lastFrame.get()));
  if (!repeat) {
    fail(*s.movie, AVERROR(ENOMEM), "Repeating the last video frame");
    return false;
  }
  if (!s.encode(repeat.get(), now - *s.videoStartTime, true)) return false;
  s.lastAppendedSourceTime = now;
  s.repeatedFrameCount += 1;
  s.repeatsInCurrentStall += 1;
  std::optional<MediaTime> unchangedAt;
  {
    std::lock_guard side(s.sideLock);
    unchangedAt = s.windowUnchangedAt;
  }
  const bool windowHeldStill = unchangedAt && (now - *unchangedAt).seconds() <= kUnchangedWindowNoticeFreshness;
  s.unexplainedRepeats = windowHeldStill ? 0 : s.unexplainedRepeats + 1;
  if (s.unexplainedRepeats == kStallLogThreshold && !s.stallLogged) {
    s.stallLogged = true;
    const double since = s.lastRealSourceTime ? (now - *s.lastRealSourceTime).seconds() : 0;
    log.info("No new video frames for {} s: repeating the last frame", pub(static_cast<long>(since)));
    devLog.debug("VideoWriter: no new video frames for a while, repeating the last frame");
  }
  return true;
}

std::optional<MediaWriteFailure> VideoWriter::finishWriting() {
  // Frames already handed in are written first; later ones find the queue closed.
  impl_->queue.stop();
  impl_->repeating = false;
  std::unique_ptr<Movie> movie;
  {
    std::lock_guard guard(impl_->lock);
    devLog.debug("VideoWriter: finishWriting called, frameCount={}", pub(impl_->frameCount));
    devLog.debug("VideoWriter: Setting isWriting=false and marking video input as finished");
    impl_->lastFrame.reset();
    impl_->isWriting = false;
    if (impl_->movie && impl_->movie->headerWritten && !impl_->movie->trailerWritten) movie = std::move(impl_->movie);
  }
  if (movie) {
    // Status numbers as the platform's writer reports them: 1 writing, 2 completed, 3 failed.
    devLog.debug("VideoWriter: Calling finishWriting on asset writer, status before: {}", pub(movie->failed ? 3 : 1));
    int rc = 0;
    if (!movie->failed) {
      if (const int drained = avcodec_send_frame(movie->encoder.get(), nullptr); drained < 0 && drained != AVERROR_EOF) {
        impl_->fail(*movie, drained, "Finishing the video's encoding");
      } else {
        impl_->writePackets(*movie);
      }
    }
    if (!movie->failed) {
      rc = av_write_trailer(movie->container.get());
      movie->trailerWritten = rc >= 0;
      if (rc < 0) impl_->fail(*movie, rc, "Finishing the video");
    }
    const bool synced = movie->file->sync();
    if (!synced && !movie->failed) impl_->fail(*movie, AVERROR(EIO), "Syncing the video");
    movie->file->close();
    const bool completed = movie->trailerWritten && synced && !movie->failed;
    devLog.debug("VideoWriter: finishWriting completed, status after: {}, error: {}", pub(completed ? 2 : 3),
                 pub(std::string(rc < 0 ? platform::ffmpeg::errorText(rc) : completed ? "nil" : "the movie could not be written")));
  } else {
    devLog.debug("VideoWriter: ERROR - assetWriter is nil!");
  }
  {
    std::lock_guard guard(impl_->lock);
    if (movie && !impl_->movie) impl_->movie = std::move(movie);
    log.info("Video writer finished. Total frames: {}, repeated to fill stalls: {}", pub(impl_->frameCount),
             pub(impl_->repeatedFrameCount));
  }
  {
    std::lock_guard side(impl_->sideLock);
    impl_->endDropBurstLocked(false);
    if (impl_->droppedFrames > 0)
      log.notice("The video writer dropped {} of the {} frames handed to it", pub(impl_->droppedFrames.load()),
                 pub(impl_->offeredFrames.load()));
  }
  impl_->deliverFailureNotice();
  return writeFailure();
}

void VideoWriter::reset() {
  impl_->queue.stop();
  impl_->repeating = false;
  std::lock_guard guard(impl_->lock);
  impl_->discardMovieLocked();
  impl_->isWriting = false;
  impl_->videoStartTime.reset();
  impl_->frameCount = 0;
  impl_->framesWritten = 0;
  {
    std::lock_guard side(impl_->sideLock);
    impl_->publishedStartTime.reset();
    impl_->windowUnchangedAt.reset();
  }
  impl_->clearRepeatStateLocked();
}

std::int64_t VideoWriter::droppedFrameCount() const { return impl_->droppedFrames; }

void VideoWriter::noteWindowUnchanged(MediaTime at) {
  std::lock_guard side(impl_->sideLock);
  if (!impl_->windowUnchangedAt || *impl_->windowUnchangedAt < at) impl_->windowUnchangedAt = at;
}

std::optional<MediaWriteFailure> VideoWriter::writeFailure() const {
  std::lock_guard side(impl_->sideLock);
  return impl_->failure;
}

void VideoWriter::setWriteFailureHandler(MediaWriteFailureHandler handler) {
  std::lock_guard side(impl_->sideLock);
  impl_->failureHandler = std::move(handler);
}

void VideoWriter::setWriteHookForTesting(std::function<int(std::size_t)> hook) {
  std::lock_guard side(impl_->sideLock);
  impl_->writeHook = std::move(hook);
}

void VideoWriter::setEncodeHookForTesting(std::function<int()> hook) {
  std::lock_guard side(impl_->sideLock);
  impl_->encodeHook = std::move(hook);
}

std::int64_t VideoWriter::frameCount() const { return impl_->framesWritten; }

std::int64_t VideoWriter::repeatedFrameCount() const {
  std::lock_guard guard(impl_->lock);
  return impl_->repeatedFrameCount;
}

std::optional<MediaTime> VideoWriter::videoStartTime() const {
  std::lock_guard side(impl_->sideLock);
  return impl_->publishedStartTime;
}

std::optional<fs::path> VideoWriter::outputURL() const {
  std::lock_guard guard(impl_->lock);
  return impl_->outputURL;
}

}  // namespace murmory::sonvelt
