#include "Intelligence/Connect/ConnectSpotlight.h"

#include "Platform/TimeUtil.h"

namespace murmory::ai {

ConnectSpotlightItem spotlightItem(const ConnectRecordingSummary& summary) {
  ConnectSpotlightItem item;
  item.id = summary.id;
  item.title = summary.title;
  item.durationSeconds = summary.durationSeconds;
  item.date = platform::parseISO8601(summary.date).value_or(std::chrono::system_clock::time_point{});
  item.platform = summary.platform ? summary.platform : summary.appName;
  return item;
}

bool ConnectSpotlightSync::sync(ConnectSpotlightIndexing& index, bool isEnabled,
                                const std::function<std::vector<ConnectRecordingSummary>()>& recordings) {
  if (!shouldIndex(isEnabled)) {
    index.removeAllRecordings();
    return false;
  }
  std::vector<ConnectSpotlightItem> items;
  for (const auto& summary : recordings()) items.push_back(spotlightItem(summary));
  index.replaceAllRecordings(items);
  return true;
}

}  // namespace murmory::ai
