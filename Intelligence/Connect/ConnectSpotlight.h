#pragma once
// Desktop-search items of recordings and the full rebuild of the index that holds them.
#include <functional>
#include <vector>

#include "Intelligence/Connect/ConnectRecords.h"

namespace murmory::ai {

// The item of a recording list entry: its date read back from the text (the 1970 reference instant
// when unreadable), and its platform, else its app name.
ConnectSpotlightItem spotlightItem(const ConnectRecordingSummary& summary);

// The index the application keeps recording items in; implemented by the application.
class ConnectSpotlightIndexing {
 public:
  virtual ~ConnectSpotlightIndexing() = default;
  virtual void removeAllRecordings() = 0;
  virtual void index(const std::vector<ConnectSpotlightItem>& items) = 0;
};

struct ConnectSpotlightSync {
  static bool shouldIndex(bool isEnabled) { return isEnabled; }
  // Empties the index of recordings and, when enabled, fills it with every recording in one call.
  // True when recordings were put in (an empty library too), false when the index was only emptied.
  // The first failure passes on and ends the sync.
  static bool sync(ConnectSpotlightIndexing& index, bool isEnabled,
                   const std::function<std::vector<ConnectRecordingSummary>()>& recordings);
};

}  // namespace murmory::ai
