#pragma once
// Key details of a recording's screens and slides. DatabaseManager's part for them: the manager
// derives from this class, and its operations are safe from any thread as the manager's are. A
// caller includes Database/KeyDetailStore.h, which brings the manager and the records these
// operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class KeyDetailStore : public virtual DatabaseCore {
 public:
  using KeyDetailRecord = db::KeyDetailRecord;
  using StoredKeyDetail = db::StoredKeyDetail;
  using KeyDetailState = db::KeyDetailState;

  // Replaces the recording's key details and state in one transaction, but only while the recording
  // exists and its screens and slides still give `sourceSignature`; returns whether it wrote.
  bool replaceKeyDetails(std::int64_t recordingId, int version, bool aiNamed, const std::string& sourceSignature,
                         const std::vector<KeyDetailRecord>& details);
  // Ordered by ordinal, then row id. Unreadable rows are skipped.
  std::vector<StoredKeyDetail> keyDetails(std::int64_t recordingId);
  std::optional<KeyDetailState> keyDetailState(std::int64_t recordingId);
  // The distinct values of every recording's key details whose kind is one of `kinds`.
  std::vector<std::string> keyDetailValues(const std::vector<std::string>& kinds);
  // A number the schema's triggers move on with every key detail written, changed or removed, by
  // any writer; none when the library keeps none.
  std::optional<std::int64_t> keyDetailChangeStamp();
  // "s<captures>:<largest capture id>|d<slides>:<largest slide id>", computed now.
  std::string keyDetailSourceSignature(std::int64_t recordingId);
  // Recordings with screens or slides whose key details are missing, of another version or not
  // named by a model; newest id first.
  std::vector<std::int64_t> recordingIdsNeedingKeyDetails(int version);

 protected:
  KeyDetailStore() = default;
};

}  // namespace murmory::db
