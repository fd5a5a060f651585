#include "Sonvelt/MediaMuxer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Sonvelt/MovieFile.h"
#include "Sonvelt/MuxRender.h"
#include "Platform/RandomId.h"

namespace murmory::sonvelt {

namespace fs = std::filesystem;
using platform::pub;

namespace {
const platform::Logger log("MediaMuxer");
constexpr std::string_view kTemporaryMarker = ".murmory-mux-";

[[noreturn]] void throwCancelled() {
  throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The mux was cancelled");
}
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throwCancelled();
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// ".<base>.murmory-mux-<purpose>-<UUID>.mov": the base, or none when `name` is not such a file.
std::optional<std::string> temporaryBase(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(".mov")) return std::nullopt;
  const auto marker = name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos || marker < 1) return std::nullopt;
  const std::string_view rest = name.substr(marker + kTemporaryMarker.size(), name.size() - 4 - marker - kTemporaryMarker.size());
  for (std::string_view purpose : {"output-", "in-place-"}) {
    if (rest.starts_with(purpose) && isUUID(rest.substr(purpose.size()))) return std::string(name.substr(1, marker - 1));
  }
  return std::nullopt;
}

bool pathsReferToSameFile(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a), e1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b), e2);
  if (e1 || e2) return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
  return ca == cb;
}

// Renames `source` over `destination` (atomic on one file system) and makes the rename durable.
void atomicallyReplaceItem(const fs::path& destination, const fs::path& source) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    const int code = errno != 0 ? errno : EIO;
    throw std::system_error(code, std::generic_category(), "rename " + source.filename().string());
  }
  try {
    platform::syncPath(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
  } catch (const std::exception& error) {
    log.error("Syncing the folder of {} failed: {}", destination.filename().string(), platform::failure(error));
  }
}

// Removes a temporary output unless the mux committed it.
struct TemporaryGuard {
  fs::path path;
  bool committed = false;
  ~TemporaryGuard() {
    if (committed) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

std::string errnoText(const platform::FileError& error) {
  return error.errnoValue() != 0 ? std::string(std::strerror(error.errnoValue())) : std::string(error.what());
}

}  // namespace

struct MediaMuxer::Impl {
  MuxValidationDepth depth = MuxValidationDepth::metadata;
  MuxBudget budget;

  // The render turn: tickets served in arrival order.
  std::mutex turnLock;
  std::condition_variable turnChanged;
  std::uint64_t nextTicket = 0;
  std::uint64_t serving = 0;

  // Serializes the alignment-record operations among themselves; never held during a render.
  std::mutex recordLock;

  void takeTurn() {
    std::unique_lock lock(turnLock);
    const std::uint64_t ticket = nextTicket++;
    turnChanged.wait(lock, [&] { return serving == ticket; });
  }
  void endTurn() {
    {
      std::lock_guard lock(turnLock);
      ++serving;
    }
    turnChanged.notify_all();
  }

  detail::ValidatedOutput renderWithinBudget(const fs::path& video, const fs::path& audio, const fs::path& output,
                                             double lead, std::stop_token stop);
};

MediaMuxer::MediaMuxer() : MediaMuxer(MuxValidationDepth::metadata, MuxBudget::standard) {}
MediaMuxer::MediaMuxer(MuxBudget budget) : MediaMuxer(MuxValidationDepth::metadata, budget) {}
MediaMuxer::MediaMuxer(MuxValidationDepth depth, MuxBudget budget) : impl_(std::make_unique<Impl>()) {
  quietFFmpegLogs();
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


std::filesystem::path MediaMuxer::temporarySibling(const fs::path& target, std::string_view purpose) {
  const std::string base = target.stem().string();
  return target.parent_path() / ("." + base + std::string(kTemporaryMarker) + std::string(purpose) + "-" + platform::randomUUID() + ".mov");
}

std::size_t MediaMuxer::removeStaleTemporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!temporaryBase(entry.path().filename().string())) continue;
    std::error_code ignored;
    if (entry.is_regular_file(ignored) && fs::remove(entry.path(), ignored)) ++removed;
  }
  if (removed > 0) log.info("Removed {} temporary mux files left by an earlier run", pub(removed));
  return removed;
}

detail::ValidatedOutput MediaMuxer::Impl::renderWithinBudget(const fs::path& video, const fs::path& audio,
                                                             const fs::path& output, double lead, std::stop_token stop) {
  takeTurn();
  struct TurnRelease {
    Impl* impl;
    ~TurnRelease() { impl->endTurn(); }
  } release{this};
  checkCancellation(stop);

  // A crash during an earlier mux of the same target left its temporary behind.
  const std::string targetBase = temporaryBase(output.filename().string()).value_or(output.stem().string());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(output.parent_path().empty() ? fs::path(".") : output.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == output) continue;
    if (auto base = temporaryBase(name); base && *base == targetBase) {
      std::error_code ignored;
      if (fs::remove(entry.path(), ignored)) log.info("Removed a temporary mux file left by an earlier run: {}", name);
    }
  }

  MuxCancellationHandle handle;
  Deadline deadline(budget.overall(0));
  detail::RenderRequest request{video, audio, output, lead, depth, budget};
  try {
    return withDeadline(
        deadline, [&] { handle.cancel(); },
        [&](std::stop_token token) { return detail::renderAndValidate(request, handle, deadline, token); }, stop);
  } catch (const DeadlineExceeded&) {
    const std::string stage = handle.stage();
    const double elapsed = std::chrono::duration<double>(Deadline::Clock::now() - deadline.start()).count();
    log.error("Mux timed out: stage={}, elapsed={}s, video={}", pub(stage), pub(fmt::format("{:.1f}", elapsed)),
              video.filename().string());
    throw MuxerError::timedOut(stage);
  }
}

MuxResult MediaMuxer::mux(const fs::path& videoURL, const fs::path& audioURL, const fs::path& outputURL,
                          double audioLeadTime, std::stop_token stop) {
  checkCancellation(stop);
  if (pathsReferToSameFile(outputURL, videoURL) || pathsReferToSameFile(outputURL, audioURL)) {
    throw MuxerError::outputConflictsWithInput();
  }
  TemporaryGuard temporary{temporarySibling(outputURL, "output")};
  log.info("Starting native mux: video={}, audio={}, lead={}s", videoURL.filename().string(),
           audioURL.filename().string(), pub(fmt::format("{:.3f}", audioLeadTime)));
  const auto validated = impl_->renderWithinBudget(videoURL, audioURL, temporary.path, audioLeadTime, stop);
  checkCancellation(stop);
  atomicallyReplaceItem(outputURL, temporary.path);
  temporary.committed = true;
  log.info("Native mux completed: {}, duration={}s, size={} bytes", outputURL.filename().string(),
           pub(fmt::format("{:.3f}", validated.duration)), pub(validated.fileSize));
  return {outputURL, validated.duration, validated.fileSize, validated.depth};
}

MuxResult MediaMuxer::muxInPlace(const fs::path& videoURL, const fs::path& audioURL, double audioLeadTime,
                                 std::stop_token stop) {
  storeAlignmentMetadata(audioLeadTime, videoURL);
  checkCancellation(stop);
  TemporaryGuard temporary{temporarySibling(videoURL, "in-place")};
  const auto validated = impl_->renderWithinBudget(videoURL, audioURL, temporary.path, audioLeadTime, stop);
  checkCancellation(stop);
  removeAlignmentMetadata(temporary.path);
  atomicallyReplaceItem(videoURL, temporary.path);
  temporary.committed = true;
  log.info("Atomically replaced {} with validated playback media", videoURL.filename().string());
  return {videoURL, validated.duration, validated.fileSize, validated.depth};
}

void MediaMuxer::storeAlignmentMetadata(double audioLeadTime, const fs::path& videoURL) {
  if (!std::isfinite(audioLeadTime) || audioLeadTime < 0) throw MuxerError::invalidAudioLeadTime();
  std::lock_guard guard(impl_->recordLock);
  std::error_code error;
  if (!fs::exists(videoURL, error)) throw MuxerError::videoFileNotFound();
  nlohmann::ordered_json payload;
  payload["version"] = 1;
  payload["audioLeadTime"] = audioLeadTime == 0 ? 0.0 : audioLeadTime;  // -0.0 is stored as 0
  std::string bytes;
  try {
    bytes = payload.dump();
  } catch (const std::exception& e) {
    throw MuxerError::alignmentMetadataFailed(std::string("could not encode metadata: ") + e.what());
  }
  try {
    platform::setExtendedAttribute(videoURL, kMediaAlignmentAttributeName, bytes);
  } catch (const platform::FileError& e) {
    if (e.code() == platform::FileErrorCode::notFound) throw MuxerError::videoFileNotFound();
    throw MuxerError::alignmentMetadataFailed("store failed: " + errnoText(e));
  }
}

std::optional<double> MediaMuxer::readAlignmentMetadata(const fs::path& videoURL) {
  std::lock_guard guard(impl_->recordLock);
  std::error_code error;
  if (!fs::exists(videoURL, error)) throw MuxerError::videoFileNotFound();
  std::optional<std::string> bytes;
  try {
    bytes = platform::findExtendedAttribute(videoURL, kMediaAlignmentAttributeName);
  } catch (const platform::FileError& e) {
    if (e.code() == platform::FileErrorCode::notFound) throw MuxerError::videoFileNotFound();
    throw MuxerError::alignmentMetadataFailed("read failed: " + errnoText(e));
  }
  if (!bytes) return std::nullopt;
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(*bytes);
    if (!payload.is_object() || !payload.at("version").is_number_integer() || !payload.at("audioLeadTime").is_number()) {
      throw std::runtime_error("the record is not an object with an integral version and a numeric audioLeadTime");
    }
  } catch (const std::exception& e) {
    throw MuxerError::alignmentMetadataFailed(std::string("could not decode metadata: ") + e.what());
  }
  const auto version = payload.at("version").get<std::int64_t>();
  if (version != 1) throw MuxerError::alignmentMetadataFailed("unsupported version " + std::to_string(version));
  const double lead = payload.at("audioLeadTime").get<double>();
  if (!std::isfinite(lead) || lead < 0) throw MuxerError::alignmentMetadataFailed("stored audio lead is invalid");
  return lead;
}

void MediaMuxer::removeAlignmentMetadata(const fs::path& videoURL) {
  std::lock_guard guard(impl_->recordLock);
  std::error_code error;
  if (!fs::exists(videoURL, error)) throw MuxerError::videoFileNotFound();
  try {
    platform::removeExtendedAttribute(videoURL, kMediaAlignmentAttributeName);
  } catch (const platform::FileError& e) {
    if (e.code() == platform::FileErrorCode::attributeAbsent) return;
    if (e.code() == platform::FileErrorCode::notFound) throw MuxerError::videoFileNotFound();
    throw MuxerError::alignmentMetadataFailed("remove failed: " + errnoText(e));
  }
}

PlaybackAssetInspection MediaMuxer::inspectPlaybackAsset(const fs::path& url) {
  std::error_code error;
  if (!fs::exists(url, error)) throw MuxerError::videoFileNotFound();
  const auto counts = detail::countTracks(url);
  if (counts.video != 1) return PlaybackAssetInspection::invalidTrackLayout(counts.video, counts.audio);
  if (counts.audio == 1) return PlaybackAssetInspection::validMuxed();
  if (counts.audio == 0) return PlaybackAssetInspection::missingAudio();
  return PlaybackAssetInspection::invalidTrackLayout(1, counts.audio);
}

}  // namespace murmory::sonvelt
