#pragma once
// The state of the downloadable visual search model, as the installer reports it and every
// frame-search component passes it on. A plain value, safe to copy between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

// Why a visual model download stopped before it was done.
enum class FrameModelDownloadPause { cancelled, meteredNetwork, offline, interrupted };
std::string_view rawValue(FrameModelDownloadPause reason);

// The state of the downloadable visual search model.
struct FrameSearchModelState {
  enum class Kind { notInstalled, downloading, paused, failed, installed, unavailable };
  Kind kind = Kind::unavailable;
  std::int64_t receivedBytes = 0;  // downloading, paused, failed
  std::int64_t totalBytes = 0;     // all but unavailable
  FrameModelDownloadPause pause = FrameModelDownloadPause::interrupted;  // paused
  std::string message;  // failed: the user-facing text of the failure

  static FrameSearchModelState notInstalled(std::int64_t totalBytes) { return make(Kind::notInstalled, 0, totalBytes); }
  static FrameSearchModelState downloading(std::int64_t receivedBytes, std::int64_t totalBytes) {
    return make(Kind::downloading, receivedBytes, totalBytes);
  }
  static FrameSearchModelState paused(std::int64_t receivedBytes, std::int64_t totalBytes,
                                      FrameModelDownloadPause reason) {
    auto state = make(Kind::paused, receivedBytes, totalBytes);
    state.pause = reason;
    return state;
  }
  static FrameSearchModelState failed(std::string message, std::int64_t receivedBytes, std::int64_t totalBytes) {
    auto state = make(Kind::failed, receivedBytes, totalBytes);
    state.message = std::move(message);
    return state;
  }
  static FrameSearchModelState installed(std::int64_t totalBytes) { return make(Kind::installed, 0, totalBytes); }
  static FrameSearchModelState unavailable() { return {}; }

  // received / total in [0, 1] for downloading, paused and failed with a total of at least 1 byte.
  std::optional<double> fraction() const;
  // One token without blanks: "not-installed", "downloading-42%", "paused-offline-42%", "failed",
  // "installed", "unavailable".
  std::string word() const;
  bool operator==(const FrameSearchModelState& other) const;

 private:
  static FrameSearchModelState make(Kind kind, std::int64_t receivedBytes, std::int64_t totalBytes) {
    FrameSearchModelState state;
    state.kind = kind;
    state.receivedBytes = receivedBytes;
    state.totalBytes = totalBytes;
    return state;
  }
};

}  // namespace murmory::ai
