#include "Intelligence/FrameSearch/FrameThumbnailLoader.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Platform/Paths.h"
#include "Platform/RecordingFiles.h"
#include "Platform/VideoFrameDecoder.h"

namespace murmory::ai {

// One video file's decoder, opened on its first decode; one decode at a time.
struct FrameThumbnailLoader::Generator {
  std::mutex mutex;
  std::unique_ptr<platform::VideoFrameDecoder> decoder;  // REQUIRES: mutex held
};

FrameThumbnailLoader::FrameThumbnailLoader(std::shared_ptr<const VideoFileInspecting> inspector, int maxPixelSize,
                                           int cacheLimit, std::filesystem::path recordingsFolder)
    : inspector_(std::move(inspector)),
      maxPixelSize_(maxPixelSize),
      cacheLimit_(static_cast<std::size_t>(std::max(cacheLimit, 0))),
      recordingsFolder_(std::move(recordingsFolder)) {}

const std::shared_ptr<FrameThumbnailLoader>& FrameThumbnailLoader::shared() {
  static const auto loader = std::make_shared<FrameThumbnailLoader>(
      std::make_shared<LiveVideoFileInspector>(), 192, 64, platform::recordingsFolderIn(platform::paths::documentsDir()));
  return loader;
}

std::int64_t FrameThumbnailLoader::generatorsCreated() const {
  std::lock_guard lock(mutex_);
  return generatorsCreated_;
}

std::int64_t FrameThumbnailLoader::decodeCount() const {
  std::lock_guard lock(mutex_);
  return decodeCount_;
}

std::int64_t FrameThumbnailLoader::cachedThumbnailCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(thumbnails_.size());
}

std::optional<cv::Mat> FrameThumbnailLoader::thumbnail(const std::filesystem::path& video, std::int64_t timeMs) {
  if (!inspector_ || !platform::liesInsideRecordingsFolder(video, recordingsFolder_)) return std::nullopt;
  const VideoFileState state = inspector_->state(video);
  if (state.kind != VideoFileState::Kind::local) return std::nullopt;
  const double modified = std::round(state.identity.modificationTime * 1000.0);
  const ThumbnailKey key{{video, state.identity.size, std::isfinite(modified) ? static_cast<std::int64_t>(modified) : 0},
                         std::max<std::int64_t>(timeMs, 0)};

  std::shared_ptr<Generator> generator;
  {
    std::lock_guard lock(mutex_);
    if (auto held = thumbnailIndex_.find(key); held != thumbnailIndex_.end()) {
      thumbnails_.splice(thumbnails_.end(), thumbnails_, held->second);
      return held->second->second;
    }
    generator = generatorLocked(key.video);
    ++decodeCount_;
  }

  cv::Mat picture;
  try {
    std::lock_guard lock(generator->mutex);
    if (!generator->decoder) {
      platform::VideoFrameDecoderOptions options;
      options.maxDimension = maxPixelSize_;
      generator->decoder = platform::VideoFrameDecoder::open(video, options);
    }
    // The exact frame on screen half a millisecond after the asked millisecond: frame times are
    // kept rounded to the millisecond, so one may lie up to half a millisecond before its picture.
    const std::int64_t atUs = key.timeMs * 1000 + 500;
    picture = generator->decoder->frameAtMicroseconds(atUs, 0, {}).image;
  } catch (...) {
    FrameSearchLog::logger().debug("Thumbnail not made: {}", platform::pub(FrameSearchLog::domainAndCode(std::current_exception())));
    return std::nullopt;
  }

  std::lock_guard lock(mutex_);
  storeLocked(key, picture);
  return picture;
}

std::shared_ptr<FrameThumbnailLoader::Generator> FrameThumbnailLoader::generatorLocked(const VideoKey& key) {
  auto held = std::find_if(generators_.begin(), generators_.end(), [&](const auto& entry) { return entry.first == key; });
  if (held != generators_.end()) {
    generators_.splice(generators_.end(), generators_, held);
    return held->second;
  }
  generators_.emplace_back(key, std::make_shared<Generator>());
  ++generatorsCreated_;
  while (generators_.size() > maxOpenVideos) generators_.pop_front();
  return generators_.back().second;
}

void FrameThumbnailLoader::storeLocked(const ThumbnailKey& key, const cv::Mat& picture) {
  if (auto held = thumbnailIndex_.find(key); held != thumbnailIndex_.end()) {
    thumbnails_.erase(held->second);
    thumbnailIndex_.erase(held);
  }
  thumbnails_.emplace_back(key, picture);
  thumbnailIndex_.emplace(key, std::prev(thumbnails_.end()));
  while (thumbnails_.size() > cacheLimit_) {
    thumbnailIndex_.erase(thumbnails_.front().first);
    thumbnails_.pop_front();
  }
}

}  // namespace murmory::ai
