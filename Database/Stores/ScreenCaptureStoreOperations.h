#pragma once
// Key screens of a recording. DatabaseManager's part for them: the manager derives from this class,
// and its operations are safe from any thread as the manager's are. A caller includes
// Database/ScreenCaptureStore.h, which brings the manager and the records these operations read and
// write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class ScreenCaptureStore : public virtual DatabaseCore {
 public:
  using ScreenCaptureRecord = db::ScreenCaptureRecord;
  using StoredScreenCapture = db::StoredScreenCapture;
  using ScreenCaptureRanking = db::ScreenCaptureRanking;

  // Ordered by ordinal, then id; each with its appearances by start.
  std::vector<StoredScreenCapture> screenCaptures(std::int64_t recordingId);
  std::set<std::int64_t> recordingIdsWithScreenCaptures();
  // Newest recording id first.
  std::vector<std::int64_t> recordingIdsWithUnlabelledFeaturedScreens();
  // Returns the number of captures of this recording whose score or featured flag changed.
  int updateScreenCaptureRanking(std::int64_t recordingId, const std::vector<ScreenCaptureRanking>& rankings);
  // An entry without a label clears it. Returns the number of captures whose label changed.
  int updateScreenCaptureLabels(std::int64_t recordingId,
                                const std::map<std::int64_t, std::optional<std::string>>& labels);

 protected:
  ScreenCaptureStore() = default;
};

}  // namespace murmory::db
