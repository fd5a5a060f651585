#include "Sonvelt/DurationProbe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>

#include "Sonvelt/MovieFile.h"

namespace murmory::sonvelt {

double probeDuration(const std::filesystem::path& file) {
  quietFFmpegLogs();
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return 0;
  double seconds = 0;
  if (avformat_find_stream_info(context, nullptr) >= 0) {
    if (context->duration > 0 && context->duration != AV_NOPTS_VALUE) {
      seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
    } else {
      // A movie whose header was never finished still knows its streams' lengths.
      for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
          seconds = std::max(seconds, static_cast<double>(stream->duration) * av_q2d(stream->time_base));
        }
      }
    }
  }
  avformat_close_input(&context);
  return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

}  // namespace murmory::sonvelt
