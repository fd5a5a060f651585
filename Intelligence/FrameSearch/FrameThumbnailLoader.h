#pragma once
// Still pictures of the exact frame a video showed at a time, for search results and frame
// requests. Keeps the most recent pictures and the decoders of the last three video files read,
// keyed by the file's path, size and modification time, so a file rewritten in place is never
// answered from its old contents.
//
// Safe for concurrent use from any thread: cache bookkeeping is shared under one lock; each
// decoder decodes one frame at a time, and a decoder dropped from the cache while it decodes
// finishes that frame. Two calls for the same uncached frame may both decode it; the later
// picture replaces the earlier one.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"

namespace murmory::ai {

class FrameThumbnailLoader final : public FrameThumbnailLoading {
 public:
  // At most this many video files keep an open decoder, whatever the picture cache holds.
  static constexpr std::size_t maxOpenVideos = 3;

  // `maxPixelSize`: the longest side of a picture (below 1: pictures keep their size);
  // `cacheLimit`: the most pictures kept (below 0 counts as 0: nothing is kept). Only videos inside
  // `recordingsFolder` (both resolved through their links) are read; any other path is missing.
  FrameThumbnailLoader(std::shared_ptr<const VideoFileInspecting> inspector, int maxPixelSize, int cacheLimit,
                       std::filesystem::path recordingsFolder);
  FrameThumbnailLoader(const FrameThumbnailLoader&) = delete;
  FrameThumbnailLoader& operator=(const FrameThumbnailLoader&) = delete;

  // The process's loader for small pictures (192 px, 64 kept) over the live inspector and the
  // recordings folder of the user's documents; made on first use.
  static const std::shared_ptr<FrameThumbnailLoader>& shared();

  // The frame shown at `timeMs` (negative counts as 0), from the cache when held; none when the
  // video is not a finished local file inside the recordings folder (nothing counted) or the frame
  // cannot be decoded (logged at debug level, nothing cached, so the next call tries again). The
  // picture shares its pixels with the cache: read it, never write into it.
  std::optional<cv::Mat> thumbnail(const std::filesystem::path& video, std::int64_t timeMs) override;

  int maxPixelSize() const { return maxPixelSize_; }
  std::int64_t generatorsCreated() const;  // decoders made since the loader was made
  std::int64_t decodeCount() const;        // frame decodes started since the loader was made
  std::int64_t cachedThumbnailCount() const;

 private:
  struct VideoKey {
    std::filesystem::path path;
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
    auto operator<=>(const VideoKey&) const = default;
  };
  struct ThumbnailKey {
    VideoKey video;
    std::int64_t timeMs = 0;
    auto operator<=>(const ThumbnailKey&) const = default;
  };
  struct Generator;

  // REQUIRES: mutex_ held
  std::shared_ptr<Generator> generatorLocked(const VideoKey& key);
  // REQUIRES: mutex_ held
  void storeLocked(const ThumbnailKey& key, const cv::Mat& picture);

  const std::shared_ptr<const VideoFileInspecting> inspector_;
  const int maxPixelSize_;
  const std::size_t cacheLimit_;
  const std::filesystem::path recordingsFolder_;

  mutable std::mutex mutex_;
  // Least recently used first; the maps point into the lists.
  std::list<std::pair<ThumbnailKey, cv::Mat>> thumbnails_;
  std::map<ThumbnailKey, decltype(thumbnails_)::iterator> thumbnailIndex_;
  std::list<std::pair<VideoKey, std::shared_ptr<Generator>>> generators_;
  std::int64_t generatorsCreated_ = 0;
  std::int64_t decodeCount_ = 0;
};

}  // namespace murmory::ai
