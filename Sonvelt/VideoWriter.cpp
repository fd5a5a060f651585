#include "Sonvelt/VideoWriter.h"

namespace murmory::sonvelt {

struct VideoWriter::Impl {
  HostClock hostClock;
};

VideoWriter::VideoWriter(HostClock hostClock) : impl_(std::make_unique<Impl>()) { impl_->hostClock = std::move(hostClock); }
VideoWriter::~VideoWriter() = default;
std::filesystem::path VideoWriter::configure(const std::filesystem::path&, int, int, double, int, bool) {
  throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "The video writer is not available yet");
}
bool VideoWriter::startWriting() { return false; }
void VideoWriter::writeVideoFrame(const VideoFrame&) {}
void VideoWriter::startRepeatingStalledFrames() {}
bool VideoWriter::repeatLastFrameIfStalled(platform::MediaTime) { return false; }
void VideoWriter::finishWriting() {}
void VideoWriter::reset() {}
std::int64_t VideoWriter::frameCount() const { return 0; }
std::int64_t VideoWriter::repeatedFrameCount() const { return 0; }
std::optional<platform::MediaTime> VideoWriter::videoStartTime() const { return std::nullopt; }
std::optional<std::filesystem::path> VideoWriter::outputURL() const { return std::nullopt; }

}  // namespace murmory::sonvelt
