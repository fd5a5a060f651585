#pragma once
// Upkeep of the search indexes: orphaned rows and the recordings that exist. DatabaseManager's part
// for them: the manager derives from this class, and its operations are safe from any thread as the
// manager's are. A caller includes Database/IndexCleanupStore.h, which brings the manager and the
// records these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class IndexCleanupStore : public virtual DatabaseCore {
 public:
  using OrphanedIndexRows = db::OrphanedIndexRows;
  // Deletes transcript-index and chat rows whose recording is gone; returns how many went.
  OrphanedIndexRows healOrphanedIndexRows();
  std::set<std::int64_t> existingRecordingIds();
  // Whether the library holds any recording (one row read, whatever its size).
  bool holdsAnyRecording();

 protected:
  IndexCleanupStore() = default;
};

}  // namespace murmory::db
