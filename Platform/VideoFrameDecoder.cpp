// Video frames through FFmpeg. The file is opened by us and handed to FFmpeg as a stream of bytes,
// so what is decoded is the regular file that was checked, and every read sees the stop token.
#include "Platform/VideoFrameDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "Platform/Concurrency.h"
#include "Platform/FFmpeg.h"
#include "Platform/VideoReadPlan.h"

namespace murmory::platform {
namespace {

using Code = VideoDecodeErrorCode;

constexpr int kIoBufferBytes = 64 * 1024;
// Times are kept in microseconds; requests are clamped so that FFmpeg's rescaling cannot overflow.
constexpr std::int64_t kLatestRequestUs = (std::int64_t{1} << 40) * 1000;

std::int64_t roundedMs(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  const double ms = std::round(seconds * 1000.0);
  return ms >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}


class FfmpegVideoFrameDecoder final : public VideoFrameDecoder {
 public:
  FfmpegVideoFrameDecoder(int fd, std::int64_t fileBytes, VideoFrameDecoderOptions options)
      : fd_(fd), fileBytes_(fileBytes), options_(options) {}

  ~FfmpegVideoFrameDecoder() override {
    sws_freeContext(sws_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  void open(const std::filesystem::path& video, std::stop_token stop) {
    const StopScope scope(*this, stop);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (!buffer) throw VideoDecodeError(Code::unreadable, "Out of memory opening the video.");
    io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &readBytes, nullptr, &seekBytes);
    if (!io_) {
      av_free(buffer);
      throw VideoDecodeError(Code::unreadable, "Out of memory opening the video.");
    }
    format_ = avformat_alloc_context();
    if (!format_) throw VideoDecodeError(Code::unreadable, "Out of memory opening the video.");
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback = AVIOInterruptCB{&interrupted, this};
    // The name only guides the container guess; the bytes come from our descriptor.
    int rc = avformat_open_input(&format_, video.filename().c_str(), nullptr, nullptr);
    if (rc < 0) {
      format_ = nullptr;  // freed by avformat_open_input
      throwUnlessStopped(Code::unreadable, "The file is not a readable video", rc);
    }
    // Whatever the container announced is checked before FFmpeg decodes anything to learn more.
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* p = format_->streams[i]->codecpar;
      if (p->codec_type == AVMEDIA_TYPE_VIDEO) checkSize(p->width, p->height);
    }
    // Probing decodes a few pictures; the decoders it opens get the same pixel limit.
    std::vector<AVDictionary*> probeOptions(format_->nb_streams, nullptr);
    for (auto*& o : probeOptions) av_dict_set_int(&o, "max_pixels", options_.maxSourcePixels, 0);
    rc = avformat_find_stream_info(format_, probeOptions.empty() ? nullptr : probeOptions.data());
    for (auto*& o : probeOptions) av_dict_free(&o);
    if (rc < 0) throwUnlessStopped(Code::unreadable, "The video's streams could not be read", rc);

    const AVCodec* decoder = nullptr;
    streamIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (streamIndex_ < 0 || !decoder) throw VideoDecodeError(Code::unreadable, "The file has no video FFmpeg can decode.");
    stream_ = format_->streams[streamIndex_];
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;
    const AVCodecParameters* params = stream_->codecpar;
    if (params->width <= 0 || params->height <= 0) throw VideoDecodeError(Code::unreadable, "The video has no picture size.");
    checkSize(params->width, params->height);

    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, params) < 0)
      throw VideoDecodeError(Code::unreadable, "The video's decoder could not be set up.");
    codec_->pkt_timebase = stream_->time_base;
    // A stream may change its size mid-way; the decoder refuses pictures above the limit before
    // allocating them.
    codec_->max_pixels = options_.maxSourcePixels;
    codec_->thread_count = std::max(0, options_.codecThreads);
    if ((rc = avcodec_open2(codec_, decoder, nullptr)) < 0)
      throw VideoDecodeError(Code::unreadable, fmt::format("The video's decoder could not be opened ({}).", errorText(rc)));

    readRotation();
    origin_ = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
    durationMs_ = readDuration();
    packet_.reset(av_packet_alloc());
    current_.reset(av_frame_alloc());
    previous_.reset(av_frame_alloc());
    scratch_.reset(av_frame_alloc());
    if (!packet_ || !current_ || !previous_ || !scratch_) throw VideoDecodeError(Code::unreadable, "Out of memory opening the video.");
  }

  std::int64_t durationMs() const override { return durationMs_; }

  DecodedVideoFrame frameAtMicroseconds(std::int64_t atUs, std::int64_t toleranceUs, std::stop_token stop) override {
    if (stop.stop_requested()) throwCancelled();
    const StopScope scope(*this, stop);
    const std::int64_t t = std::clamp<std::int64_t>(atUs, 0, kLatestRequestUs);
    const std::int64_t tolerance = std::clamp<std::int64_t>(toleranceUs, 0, kLatestRequestUs);
    const std::int64_t low = t - tolerance, high = t + tolerance;

    if (const AVFrame* answer = heldAnswer(t, low, high)) return convert(answer);
    const auto plan = position_.plan(low, high, keyframeAtOrBefore(high), stream_->codecpar->video_delay > 0);
    if (plan.seek) seekBefore(high);
    // Pictures before this are passed: decoding on to a keyframe gives the picture a seek to it would.
    std::int64_t from = plan.fromKeyframeUs ? std::max(low, *plan.fromKeyframeUs) : low;
    bool readingPast = plan.readPastToKeyframe;
    // The index promised a keyframe the decoder did not give: the window is read again from the
    // keyframe before its end, decoding every picture.
    const auto readEveryPicture = [&] {
      readingPast = false;
      seekBefore(high);
      from = low;
    };
    // Set once the pictures from the window's keyframe on turned out undecodable (a file cut short
    // inside that keyframe): those before it are read from the keyframe before, and the one
    // nearest the time answers.
    bool nearestBeforeCut = false;

    while (true) {
      if (stop.stop_requested()) throwCancelled();
      const int rc = avcodec_receive_frame(codec_, scratch_.get());
      if (rc == 0) {
        const std::int64_t us = takeDecodedPicture();
        if (us < from) continue;
        if (readingPast) {
          if (us <= high) {
            // The pictures before it were read past: none of them is known to be the one on screen.
            av_frame_unref(previous_.get());
            return convert(current_.get());
          }
          readEveryPicture();
          continue;
        }
        if (nearestBeforeCut) {
          if (us < t) continue;  // a nearer one may follow
          if (havePrevious()) {
            const std::int64_t previousUs = frameTimeUs(previous_.get());
            if (previousUs >= low && (us > high || t - previousUs < us - t)) return convert(previous_.get());
          }
        }
        // A picture inside the window, or the first one ever when none came before the time.
        if (us <= high || !havePrevious()) return convert(current_.get());
        return convert(previous_.get());  // a gap in a variable-rate stream: the picture still on screen
      }
      if (rc == AVERROR_EOF) {
        if (readingPast) {
          readEveryPicture();
          continue;
        }
        // The last picture stays on screen for its own duration.
        const auto current = position_.currentUs();
        if (current && low <= *current + frameDurationUs(current_.get())) return convert(current_.get());
        if (readFrom_ && toMicroseconds(*readFrom_) > low) {
          if (const auto earlier = keyframeBefore(*readFrom_)) {
            seekToStreamTime(*earlier);
            from = low;
            nearestBeforeCut = true;
            continue;
          }
        }
        throw VideoDecodeError(Code::decodeFailed, "The video has no picture at that time.");
      }
      // A damaged picture is passed over as a damaged packet is (a decoder on several threads
      // reports it here, one on a single thread when it is handed over).
      if (rc == AVERROR_INVALIDDATA) continue;
      if (rc != AVERROR(EAGAIN)) {
        if (stop.stop_requested()) throwCancelled();
        position_.lost();
        throw VideoDecodeError(Code::decodeFailed, fmt::format("The video could not be decoded ({}).", errorText(rc)));
      }
      feedPacket(readingPast);
    }
  }

 private:
  // Makes the stop token of the running call visible to FFmpeg's callbacks.
  struct StopScope {
    StopScope(FfmpegVideoFrameDecoder& d, const std::stop_token& stop) : decoder(d) { decoder.stop_ = &stop; }
    ~StopScope() { decoder.stop_ = nullptr; }
    FfmpegVideoFrameDecoder& decoder;
  };

  static int interrupted(void* opaque) {
    const auto* self = static_cast<FfmpegVideoFrameDecoder*>(opaque);
    return self->stop_ && self->stop_->stop_requested() ? 1 : 0;
  }

  static int readBytes(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<FfmpegVideoFrameDecoder*>(opaque);
    if (interrupted(opaque)) return AVERROR_EXIT;
    while (true) {
      const ssize_t n = ::read(self->fd_, buffer, static_cast<std::size_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      return static_cast<int>(n);
    }
  }

  static std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FfmpegVideoFrameDecoder*>(opaque);
    if (whence & AVSEEK_SIZE) return self->fileBytes_;
    const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
  }

  static std::string errorText(int rc) { return ffmpeg::errorText(rc); }

  [[noreturn]] void throwUnlessStopped(Code code, const char* what, int rc) const {
    if (stop_ && stop_->stop_requested()) throwCancelled();
    throw VideoDecodeError(code, fmt::format("{} ({}).", what, errorText(rc)));
  }

  void checkSize(int width, int height) const {
    if (width > options_.maxSourceWidth || height > options_.maxSourceHeight ||
        std::int64_t{width} * height > options_.maxSourcePixels)
      throw VideoDecodeError(Code::tooLarge, fmt::format("The video is too large ({}x{}).", width, height));
  }

  void readRotation() {
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return;
    const double angle = -av_display_rotation_get(matrix);  // clockwise degrees
    if (!std::isfinite(angle)) return;
    const long quarter = std::lround(angle / 90.0);
    rotation_ = static_cast<int>(((quarter % 4) + 4) % 4) * 90;
  }

  std::int64_t toMicroseconds(std::int64_t ts) const {
    return av_rescale_q(ts, stream_->time_base, AVRational{1, 1000000}) - origin_;
  }
  std::int64_t toStreamTime(std::int64_t us) const {
    return av_rescale_q(us + origin_, AVRational{1, 1000000}, stream_->time_base);
  }

  std::int64_t readDuration() {
    // A duration guessed from the bit rate is no duration. When both the container and the stream
    // say, the smaller holds: a patched header can claim years for a 20 s stream.
    std::int64_t container = 0, stream = 0;
    if (format_->duration > 0 && format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
      container = roundedMs(static_cast<double>(format_->duration) / AV_TIME_BASE);
    if (stream_->duration > 0 && stream_->duration != AV_NOPTS_VALUE)
      stream = roundedMs(static_cast<double>(stream_->duration) * av_q2d(stream_->time_base));
    if (container > 0 && stream > 0) return std::min(container, stream);
    if (container > 0) return container;
    if (stream > 0) return stream;
    // Neither knows: the end of the video's last packet. The reads leave the demuxer at the end, so
    // the first picture asked for seeks back.
    ffmpeg::Packet packet(av_packet_alloc());
    if (!packet) return 0;
    std::int64_t end = AV_NOPTS_VALUE;
    int rc;
    while ((rc = av_read_frame(format_, packet.get())) >= 0) {
      if (packet->stream_index == streamIndex_) {
        const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ts != AV_NOPTS_VALUE) end = std::max(end, ts + std::max<std::int64_t>(packet->duration, 0));
      }
      av_packet_unref(packet.get());
    }
    if (stop_ && stop_->stop_requested()) throwCancelled();
    position_.lost();
    if (end == AV_NOPTS_VALUE) return 0;
    return roundedMs(static_cast<double>(toMicroseconds(end)) / 1e6);
  }

  bool havePrevious() const { return previous_->buf[0] != nullptr; }

  // The picture the decoder gave becomes the current one, the current one the previous; its time.
  std::int64_t takeDecodedPicture() {
    av_frame_unref(previous_.get());
    av_frame_move_ref(previous_.get(), current_.get());
    av_frame_move_ref(current_.get(), scratch_.get());
    const std::int64_t us = frameTimeUs(current_.get());
    position_.decoded(us);
    return us;
  }

  std::int64_t frameTimeUs(const AVFrame* frame) const {
    std::int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = frame->pts;
    if (ts == AV_NOPTS_VALUE) return position_.currentUs().value_or(0);
    return toMicroseconds(ts);
  }

  std::int64_t frameDurationUs(const AVFrame* frame) const {
    if (frame->pkt_duration > 0) return av_rescale_q(frame->pkt_duration, stream_->time_base, AVRational{1, 1000000});
    const AVRational rate = stream_->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) return av_rescale(1000000, rate.den, rate.num);
    return 0;
  }

  // A picture already decoded that answers the time: the newest one inside the window, or the one
  // before it while the newest has not come on screen yet.
  const AVFrame* heldAnswer(std::int64_t t, std::int64_t low, std::int64_t high) const {
    const auto current = position_.currentUs();
    if (!position_.isPositioned() || !current) return nullptr;
    if (*current >= low && *current <= high) return current_.get();
    if (*current > high && havePrevious() && frameTimeUs(previous_.get()) <= t) return previous_.get();
    return nullptr;
  }

  std::optional<std::int64_t> keyframeAtOrBefore(std::int64_t us) const {
    const auto entry = indexedKeyframeAtOrBefore(toStreamTime(us));
    if (!entry) return std::nullopt;
    return toMicroseconds(*entry);
  }

  // The index time (stream time base) of the keyframe at or before `streamTime`.
  std::optional<std::int64_t> indexedKeyframeAtOrBefore(std::int64_t streamTime) const {
    const int index = av_index_search_timestamp(stream_, streamTime, AVSEEK_FLAG_BACKWARD);
    if (index < 0) return std::nullopt;
    const AVIndexEntry* entry = avformat_index_get_entry(stream_, index);
    if (!entry) return std::nullopt;
    return entry->timestamp;
  }
  std::optional<std::int64_t> keyframeBefore(std::int64_t streamTime) const {
    if (streamTime == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return indexedKeyframeAtOrBefore(streamTime - 1);
  }

  // To the keyframe at or before the window's end. (Index times are decoding times, which the
  // demuxer's own search turns into the right keyframe; seeking to an index time can land a GOP
  // early.)
  void seekBefore(std::int64_t high) { seekToStreamTime(toStreamTime(high)); }

  void seekToStreamTime(std::int64_t streamTime) {
    readFrom_ = indexedKeyframeAtOrBefore(streamTime);
    int rc = av_seek_frame(format_, streamIndex_, streamTime, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
      if (stop_ && stop_->stop_requested()) throwCancelled();
      // Some files only rewind to their start.
      readFrom_.reset();
      rc = avformat_seek_file(format_, -1, std::numeric_limits<std::int64_t>::min(), 0, 0, 0);
    }
    if (rc < 0) {
      if (stop_ && stop_->stop_requested()) throwCancelled();
      position_.lost();
      throw VideoDecodeError(Code::decodeFailed, fmt::format("The video could not be searched ({}).", errorText(rc)));
    }
    avcodec_flush_buffers(codec_);
    av_frame_unref(current_.get());
    av_frame_unref(previous_.get());
    position_.seeked();
  }

  // Hands the decoder the next packet of the video; `readingPast` reads past every one that is no
  // keyframe. At the end, or where a file is cut short, the decoder is told to give what it holds.
  void feedPacket(bool readingPast) {
    while (true) {
      const int rc = av_read_frame(format_, packet_.get());
      if (rc < 0) {
        if (stop_ && stop_->stop_requested()) {
          position_.lost();
          throwCancelled();
        }
        position_.readToEnd();
        avcodec_send_packet(codec_, nullptr);
        return;
      }
      if (packet_->stream_index != streamIndex_) {
        av_packet_unref(packet_.get());
        continue;
      }
      const auto decodingUs = packet_->dts != AV_NOPTS_VALUE ? std::optional(toMicroseconds(packet_->dts)) : std::nullopt;
      // Pictures read past are not handed over at all: the decoder's threads then hold the next
      // keyframes instead, which the calls that follow ask for, and decode them side by side.
      if (readingPast && (packet_->flags & AV_PKT_FLAG_KEY) == 0) {
        position_.readPast(decodingUs);
        av_packet_unref(packet_.get());
        continue;
      }
      position_.handedOver(decodingUs);
      // A damaged packet is skipped; the decoder recovers at the next keyframe.
      avcodec_send_packet(codec_, packet_.get());
      av_packet_unref(packet_.get());
      return;
    }
  }

  DecodedVideoFrame convert(const AVFrame* frame) {
    checkSize(frame->width, frame->height);
    if (frame->width <= 0 || frame->height <= 0) throw VideoDecodeError(Code::decodeFailed, "The video's picture is empty.");
    const bool quarterTurn = rotation_ == 90 || rotation_ == 270;
    const double shownWidth = quarterTurn ? frame->height : frame->width;
    const double shownHeight = quarterTurn ? frame->width : frame->height;
    double scale = 1.0;
    if (options_.maxDimension >= 1)
      scale = std::min({1.0, options_.maxDimension / shownWidth, options_.maxDimension / shownHeight});
    const int width = std::max(1, static_cast<int>(std::lround(frame->width * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(frame->height * scale)));
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                height, AV_PIX_FMT_BGR24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws_) throw VideoDecodeError(Code::decodeFailed, "The video's pictures could not be converted.");
    // swscale's vector code writes whole 8-byte words past the end of a line whose length is no
    // multiple of them (a 1080-pixel line of a portrait video), so it writes into rows 64-byte
    // aligned with a spare row below and the picture is taken out of them.
    const int rowBytes = (width * 3 + 63) / 64 * 64;
    cv::Mat padded(height + 1, rowBytes, CV_8UC1);
    std::uint8_t* planes[4] = {padded.data, nullptr, nullptr, nullptr};
    int strides[4] = {rowBytes, 0, 0, 0};
    sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, planes, strides);
    const cv::Mat written(height, width, CV_8UC3, padded.data, static_cast<std::size_t>(rowBytes));
    cv::Mat picture;
    if (rotation_ != 0) {
      cv::rotate(written, picture,
                 rotation_ == 90    ? cv::ROTATE_90_CLOCKWISE
                 : rotation_ == 180 ? cv::ROTATE_180
                                    : cv::ROTATE_90_COUNTERCLOCKWISE);
    } else if (rowBytes == width * 3) {
      picture = padded.rowRange(0, height).reshape(3, height);
    } else {
      picture = written.clone();
    }
    const std::int64_t us = frameTimeUs(frame);
    return {picture, us <= 0 ? 0 : (us + 500) / 1000};
  }

  int fd_;
  std::int64_t fileBytes_;
  VideoFrameDecoderOptions options_;
  const std::stop_token* stop_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVStream* stream_ = nullptr;
  int streamIndex_ = -1;
  int rotation_ = 0;             // clockwise degrees: 0, 90, 180, 270
  std::int64_t origin_ = 0;      // the file's start, in microseconds of FFmpeg's clock
  std::int64_t durationMs_ = 0;
  ffmpeg::Packet packet_;
  ffmpeg::Frame current_, previous_, scratch_;  // the last two pictures decoded since the last seek
  VideoReadPosition position_;
  std::optional<std::int64_t> readFrom_;  // index time of the keyframe the last seek went to
};

}  // namespace

std::unique_ptr<VideoFrameDecoder> VideoFrameDecoder::open(const std::filesystem::path& video,
                                                           VideoFrameDecoderOptions options, std::stop_token stop) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  if (stop.stop_requested()) throwCancelled();
  // A FIFO would block the open and a device could be anything: only a regular file is opened,
  // and the descriptor is checked again so that a swap in between is caught.
  struct stat st {};
  if (::lstat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw VideoDecodeError(Code::notAFile, "The video is not a regular file.");
  const int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw VideoDecodeError(Code::notAFile, fmt::format("The video could not be opened: {}", std::strerror(errno)));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw VideoDecodeError(Code::notAFile, "The video is not a regular file.");
  }
  auto decoder = std::make_unique<FfmpegVideoFrameDecoder>(fd, static_cast<std::int64_t>(st.st_size), options);
  decoder->open(video, stop);
  return decoder;
}

}  // namespace murmory::platform
