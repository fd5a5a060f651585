#include "Platform/VideoFrameDecoder.h"

namespace murmory::platform {

std::unique_ptr<VideoFrameDecoder> VideoFrameDecoder::open(const std::filesystem::path&, VideoFrameDecoderOptions,
                                                           std::stop_token) {
  throw VideoDecodeError(VideoDecodeErrorCode::unreadable, "Video decoding is not built yet.");
}

}  // namespace murmory::platform
