#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"

#include <algorithm>
#include <limits>

namespace murmory::ai {

const FrameIndexingConfiguration FrameIndexingConfiguration::standard{};

NearDuplicateFilterSettings FrameIndexingConfiguration::dedupeSettings() const {
  // The thumbnail is drawn into memory: sizes outside a sane range are held to it.
  const auto size = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, 4096)); };
  const auto count = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -1, 4096)); };
  NearDuplicateFilterSettings s;
  s.thumbnailWidth = size(dedupeThumbnailWidth);
  s.thumbnailHeight = size(dedupeThumbnailHeight);
  s.blockColumns = count(dedupeBlockColumns);
  s.blockRows = count(dedupeBlockRows);
  s.blockThreshold = dedupeBlockThreshold;
  s.keepFraction = dedupeChangedFraction;
  s.keepsTextChanges = dedupeKeepsTextChanges;
  return s;
}

}  // namespace murmory::ai
