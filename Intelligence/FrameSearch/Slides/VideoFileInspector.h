#pragma once
// What a recording's video file is right now: finished and on this machine, still waiting for its
// mux, or missing. Keeps no state; every answer is read fresh, so callers may poll.
#include <cstdint>
#include <filesystem>
#include <variant>

namespace murmory::ai {

struct VideoFileIdentity {
  std::int64_t size = 0;
  double modificationTime = 0;  // seconds since 1970, nanoseconds as the fraction
  // Same size and modification times at most 1 ms apart.
  bool matches(const VideoFileIdentity& other) const;
  bool operator==(const VideoFileIdentity&) const = default;
};

struct VideoFileState {
  enum class Kind { local, inICloud, muxPending, missing };
  Kind kind = Kind::missing;
  VideoFileIdentity identity;  // not meaningful for missing
  std::int64_t bytes = 0;      // inICloud only
  bool operator==(const VideoFileState&) const = default;
};

// Safe to call from any thread.
class VideoFileInspecting {
 public:
  virtual ~VideoFileInspecting() = default;
  // Never fails: a file that cannot be examined is missing.
  virtual VideoFileState state(const std::filesystem::path& video) const = 0;
  // Asks for a remote file to be fetched; this platform has no remote files, so it does nothing.
  virtual void startDownload(const std::filesystem::path& video) const = 0;
};

// Linux has no dataless cloud files, so a file is local or waits for its mux (it still carries the
// media-alignment attribute).
class LiveVideoFileInspector final : public VideoFileInspecting {
 public:
  VideoFileState state(const std::filesystem::path& video) const override;
  void startDownload(const std::filesystem::path&) const override {}
};

}  // namespace murmory::ai
