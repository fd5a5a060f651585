#pragma once
// The one in-process record of the video muxes running now: the recording finalizer marks begin and
// end, the processing queue and the title change ask. Safe for concurrent use from any thread; no
// operation calls out while holding the lock. The record starts empty at every launch.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace murmory::db {

class VideoMuxActivity {
 public:
  // The process-wide record, created on first use.
  static VideoMuxActivity& shared();

  // An independent record (tests, or a component that keeps its own).
  VideoMuxActivity() = default;
  VideoMuxActivity(const VideoMuxActivity&) = delete;
  VideoMuxActivity& operator=(const VideoMuxActivity&) = delete;

  // Marks the recording as muxing the given video; a second begin for the id replaces the path.
  void begin(std::int64_t recordingId, const std::filesystem::path& videoURL);
  // Removes the mark; nothing happens when there is none.
  void end(std::int64_t recordingId);
  bool isMuxing(std::int64_t recordingId) const;
  // True when a marked recording's video is this file, comparing paths with "." and ".." resolved.
  bool isMuxing(const std::filesystem::path& videoURL) const;

 private:
  static std::string standardized(const std::filesystem::path& url);

  mutable std::mutex lock_;
  std::map<std::int64_t, std::string> videoPathsById_;
};

}  // namespace murmory::db
