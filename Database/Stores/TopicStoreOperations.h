#pragma once
// The topics of a recording. DatabaseManager's part for them: the manager derives from this class,
// and its operations are safe from any thread as the manager's are. A caller includes
// Database/TopicStore.h, which brings the manager and the records these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class TopicStore : public virtual DatabaseCore {
 public:
  using TopicDraft = db::TopicDraft;
  using StoredTopic = db::StoredTopic;
  // Posted after a saved replacement, with user info "recordingId".
  static constexpr std::string_view topicsDidChange = "Murmory.topicsDidChange";

  std::vector<StoredTopic> topics(std::int64_t forRecording);
  // Replaces the recording's topics with the valid drafts (finite times, 0 <= start <= end, a
  // title that is not blank); false, changing nothing, when the recording is gone.
  bool replaceTopics(std::int64_t recordingId, const std::vector<TopicDraft>& topics);
  void deleteTopics(std::int64_t recordingId);
  // The stored topics, or else those of the stored summary's timeline, saved first. Throws
  // notFound for a missing recording.
  std::vector<StoredTopic> backfillTopicsIfNeeded(std::int64_t recordingId);

 protected:
  TopicStore() = default;
};

}  // namespace murmory::db
