#pragma once
// Extracted slides of a recording, and the appearances and crops that slides and key screens share.
// DatabaseManager's part for them: the manager derives from this class, and its operations are safe
// from any thread as the manager's are. A caller includes Database/SlideStore.h, which brings the
// manager and the records these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class SlideStore : public virtual DatabaseCore {
 public:
  using SlideAppearance = db::SlideAppearance;
  using CropRect = db::CropRect;

  using SlideExtractionPhase = db::SlideExtractionPhase;
  static const SlideExtractionPhase allSlideExtractionPhases[2];  // every value, in declaration order
  static std::string_view rawValue(SlideExtractionPhase phase);
  static std::optional<SlideExtractionPhase> slideExtractionPhase(std::string_view rawValue);

  using SlideExtractionState = db::SlideExtractionState;
  using SlideRecord = db::SlideRecord;
  using StoredSlide = db::StoredSlide;

  std::optional<SlideExtractionState> slideExtractionState(std::int64_t recordingId);
  // Ordered by ordinal, then id; each with its appearances by start.
  std::vector<StoredSlide> slides(std::int64_t recordingId);
  std::set<std::int64_t> recordingIdsWithSlides();
  // Replaces the recording's whole extraction result (state, slides, key screens; its key details
  // go too) in one transaction. False when the recording is gone. A picture file name that is
  // empty, holds "/" or "..", or starts with "." throws invalidArgument before anything is written.
  bool replaceSlides(std::int64_t recordingId, const SlideExtractionState& state, const std::vector<SlideRecord>& slides,
                     const std::vector<ScreenCaptureRecord>& screens);
  // Marks the state failed, keeping the stored result. False when the recording is gone.
  bool markSlideExtractionFailed(std::int64_t recordingId, const SlideExtractionState& state);
  void deleteSlides(std::int64_t recordingId);

 protected:
  SlideStore() = default;
};

}  // namespace murmory::db
