#include "Database/VideoMuxActivity.h"

#include <algorithm>

namespace murmory::db {

VideoMuxActivity& VideoMuxActivity::shared() {
  static VideoMuxActivity instance;
  return instance;
}

std::string VideoMuxActivity::standardized(const std::filesystem::path& url) {
  // Lexical only: symbolic links are not resolved, so no file-system call is made.
  std::string path = url.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void VideoMuxActivity::begin(std::int64_t recordingId, const std::filesystem::path& videoURL) {
  std::string path = standardized(videoURL);
  std::lock_guard guard(lock_);
  videoPathsById_[recordingId] = std::move(path);
}

void VideoMuxActivity::end(std::int64_t recordingId) {
  std::lock_guard guard(lock_);
  videoPathsById_.erase(recordingId);
}

bool VideoMuxActivity::isMuxing(std::int64_t recordingId) const {
  std::lock_guard guard(lock_);
  return videoPathsById_.contains(recordingId);
}

bool VideoMuxActivity::isMuxing(const std::filesystem::path& videoURL) const {
  const std::string path = standardized(videoURL);
  std::lock_guard guard(lock_);
  return std::any_of(videoPathsById_.begin(), videoPathsById_.end(),
                     [&](const auto& entry) { return entry.second == path; });
}

}  // namespace murmory::db
