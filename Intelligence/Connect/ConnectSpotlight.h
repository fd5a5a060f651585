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
  // Makes `items` the index's whole set of recordings. An index that can swap in a finished set
  // overrides this, so searches never see it empty while a rebuild runs.
  virtual void replaceAllRecordings(const std::vector<ConnectSpotlightItem>& items) {
    removeAllRecordings();
    if (!items.empty()) index(items);
  }
};

struct ConnectSpotlightSync {
  static bool shouldIndex(bool isEnabled) { return isEnabled; }
  // When enabled, lists every recording and then replaces the index's recordings with them in one
  // call; otherwise empties the index. True when recordings were put in (an empty library too),
  // false when the index was only emptied. The first failure passes on and ends the sync; a listing
  // that fails leaves the index as it was.
  static bool sync(ConnectSpotlightIndexing& index, bool isEnabled,
                   const std::function<std::vector<ConnectRecordingSummary>()>& recordings);
};

}  // namespace murmory::ai
