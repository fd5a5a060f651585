#include "Platform/FFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace murmory::platform::ffmpeg {

std::string FFmpegError::logDetail() const { return result_ < 0 ? errorText(result_) : std::string(); }

std::string errorText(int result) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(result, text, sizeof text);
  return text;
}

void FrameFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
void CodecContextFree::operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
void OutputContextFree::operator()(AVFormatContext* context) const noexcept { avformat_free_context(context); }
void InputContextFree::operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }

Frame allocateFrame() {
  Frame frame(av_frame_alloc());
  if (!frame) throw FFmpegError(FFmpegErrorCode::outOfMemory, "Cannot allocate a media frame", AVERROR(ENOMEM));
  return frame;
}

Packet allocatePacket() {
  Packet packet(av_packet_alloc());
  if (!packet) throw FFmpegError(FFmpegErrorCode::outOfMemory, "Cannot allocate a media packet", AVERROR(ENOMEM));
  return packet;
}

CodecContext openAacEncoder(const AacEncoderSettings& settings) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) throw FFmpegError(FFmpegErrorCode::encoderUnavailable, "The AAC encoder is not available");
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw FFmpegError(FFmpegErrorCode::outOfMemory, "Cannot allocate the AAC encoder", AVERROR(ENOMEM));
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = settings.sampleRate;
  av_channel_layout_default(&encoder->ch_layout, settings.channels);
  encoder->bit_rate = settings.bitRate;
  encoder->time_base = AVRational{1, settings.sampleRate};
  if (settings.globalHeader) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int rc = avcodec_open2(encoder.get(), codec, nullptr); rc < 0) {
    throw FFmpegError(FFmpegErrorCode::encoderFailed, "Cannot open the AAC encoder", rc);
  }
  return encoder;
}

Frame allocateAudioFrame(const AVCodecContext& encoder, int samples) {
  Frame frame = allocateFrame();
  frame->nb_samples = samples;
  frame->format = encoder.sample_fmt;
  frame->sample_rate = encoder.sample_rate;
  int rc = av_channel_layout_copy(&frame->ch_layout, &encoder.ch_layout);
  if (rc >= 0) rc = av_frame_get_buffer(frame.get(), 0);
  if (rc < 0) throw FFmpegError(FFmpegErrorCode::outOfMemory, "Cannot allocate audio samples", rc);
  return frame;
}

}  // namespace murmory::platform::ffmpeg
