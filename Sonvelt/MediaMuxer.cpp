#include "Sonvelt/MediaMuxer.h"

namespace murmory::sonvelt {

struct MediaMuxer::Impl {
  MuxValidationDepth depth = MuxValidationDepth::metadata;
  MuxBudget budget;
};

MediaMuxer::MediaMuxer() : MediaMuxer(MuxValidationDepth::metadata, MuxBudget::standard) {}
MediaMuxer::MediaMuxer(MuxBudget budget) : MediaMuxer(MuxValidationDepth::metadata, budget) {}
MediaMuxer::MediaMuxer(MuxValidationDepth depth, MuxBudget budget) : impl_(std::make_unique<Impl>()) {
  impl_->depth = depth;
  impl_->budget = budget;
}
MediaMuxer::~MediaMuxer() = default;

MuxerError MuxerError::invalidVideoTrackLayout(int n) {
  return {MuxerErrorCode::invalidVideoTrackLayout, "Expected exactly one source video track, found " + std::to_string(n), n, {}};
}
MuxerError MuxerError::videoInputContainsAudio(int n) {
  return {MuxerErrorCode::videoInputContainsAudio, "Expected a video-only source, found " + std::to_string(n) + " audio tracks", n, {}};
}
MuxerError MuxerError::alignmentMetadataFailed(const std::string& m) {
  return {MuxerErrorCode::alignmentMetadataFailed, "Alignment metadata failed: " + m, 0, m};
}
MuxerError MuxerError::exportFailed(const std::string& m) { return {MuxerErrorCode::exportFailed, "Export failed: " + m, 0, m}; }
MuxerError MuxerError::timedOut(const std::string& s) { return {MuxerErrorCode::timedOut, "Mux timed out during " + s, 0, s}; }
MuxerError MuxerError::noProgress(const std::string& s) { return {MuxerErrorCode::noProgress, "Mux made no progress during " + s, 0, s}; }
MuxerError MuxerError::videoFileNotFound() { return {MuxerErrorCode::videoFileNotFound, "Video file not found", 0, {}}; }
MuxerError MuxerError::audioFileNotFound() { return {MuxerErrorCode::audioFileNotFound, "Audio file not found", 0, {}}; }
MuxerError MuxerError::noVideoTrack() { return {MuxerErrorCode::noVideoTrack, "No video track found in video file", 0, {}}; }
MuxerError MuxerError::noAudioTrack() { return {MuxerErrorCode::noAudioTrack, "No audio track found in audio file", 0, {}}; }
MuxerError MuxerError::invalidAudioLeadTime() {
  return {MuxerErrorCode::invalidAudioLeadTime, "Audio lead time must be finite and nonnegative", 0, {}};
}
MuxerError MuxerError::outputConflictsWithInput() {
  return {MuxerErrorCode::outputConflictsWithInput, "Mux output must be distinct from both inputs", 0, {}};
}

MuxResult MediaMuxer::mux(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&, double,
                          std::stop_token) {
  throw MuxerError::exportFailed("not available yet");
}
MuxResult MediaMuxer::muxInPlace(const std::filesystem::path&, const std::filesystem::path&, double, std::stop_token) {
  throw MuxerError::exportFailed("not available yet");
}
void MediaMuxer::storeAlignmentMetadata(double, const std::filesystem::path&) {
  throw MuxerError::alignmentMetadataFailed("not available yet");
}
std::optional<double> MediaMuxer::readAlignmentMetadata(const std::filesystem::path&) { return std::nullopt; }
void MediaMuxer::removeAlignmentMetadata(const std::filesystem::path&) {}
PlaybackAssetInspection MediaMuxer::inspectPlaybackAsset(const std::filesystem::path&) {
  throw MuxerError::exportFailed("not available yet");
}
std::size_t MediaMuxer::removeStaleTemporaries(const std::filesystem::path&) { return 0; }
std::filesystem::path MediaMuxer::temporarySibling(const std::filesystem::path& target, std::string_view) { return target; }

}  // namespace murmory::sonvelt
