#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"

#include <sys/stat.h>

#include <cmath>

#include "Database/PendingVideoMux.h"

namespace murmory::ai {

bool VideoFileIdentity::matches(const VideoFileIdentity& other) const {
  return size == other.size && std::fabs(modificationTime - other.modificationTime) <= 0.001;
}

VideoFileState LiveVideoFileInspector::state(const std::filesystem::path& video) const {
  struct stat status {};
  if (video.empty() || ::lstat(video.c_str(), &status) != 0) return {};
  if (S_ISLNK(status.st_mode) && ::stat(video.c_str(), &status) != 0) return {};
  // A FIFO, device or folder is no video: opening a FIFO would wait for a writer forever.
  if (!S_ISREG(status.st_mode)) return {};
  VideoFileIdentity identity{static_cast<std::int64_t>(status.st_size),
                             static_cast<double>(status.st_mtim.tv_sec) +
                                 static_cast<double>(status.st_mtim.tv_nsec) / 1e9};
  VideoFileState state;
  state.identity = identity;
  state.kind = db::PendingVideoMux::isPending(video) ? VideoFileState::Kind::muxPending : VideoFileState::Kind::local;
  return state;
}

}  // namespace murmory::ai
