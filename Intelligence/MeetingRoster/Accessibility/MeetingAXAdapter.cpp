#include "Intelligence/MeetingRoster/Accessibility/MeetingAXAdapter.h"

#include <algorithm>
#include <unordered_set>

#include "Intelligence/MeetingRoster/Accessibility/AXTextMatch.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetChromeAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/TeamsAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/ZoomAXAdapter.h"

namespace murmory::ai {

RosterSnapshot AXSnapshotAssembler::assemble(double time, const std::optional<std::vector<RosterSnapshot::Entry>>& panel,
                                             bool panelComplete, const std::vector<std::string>& panelSpeaking,
                                             const std::vector<AXTileReading>& tiles, bool tilesFound) {
  RosterSnapshot look;
  look.time = time;
  std::unordered_set<std::string> seen;
  auto addSpeaking = [&](const std::string& name) {
    if (seen.insert(name).second) look.speakingRawNames.push_back(name);
  };
  for (const auto& tile : tiles)
    if (tile.isSpeaking) addSpeaking(tile.entry.rawName);
  for (const auto& name : panelSpeaking) addSpeaking(name);

  if (panel) {
    std::unordered_set<std::string> selfTiles;
    for (const auto& tile : tiles)
      if (tile.entry.isSelf) selfTiles.insert(tile.entry.rawName);
    look.entries = *panel;
    for (auto& entry : look.entries)
      if (selfTiles.contains(entry.rawName)) entry.isSelf = true;
    look.rosterVisible = panelComplete;
  } else {
    for (const auto& tile : tiles) look.entries.push_back(tile.entry);
    look.rosterVisible = false;
  }
  look.speakingVisible = tilesFound || !panelSpeaking.empty();
  return look;
}

std::shared_ptr<MeetingAXAdapter> MeetingAXAdapters::make(MeetingPlatform platform,
                                                         const std::optional<std::string>& bundleID,
                                                         const std::optional<MeetingAXSelectors>& selectors,
                                                         const MeetingRosterConfiguration& configuration) {
  if (!selectors) return nullptr;
  switch (platform) {
    case MeetingPlatform::zoom: {
      const auto& prefixes = selectors->zoom.bundleIDPrefixes;
      const bool listed = !bundleID || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
        return bundleID->starts_with(prefix);
      });
      if (!listed) return nullptr;
      return std::make_shared<ZoomAXAdapter>(selectors->zoom, configuration);
    }
    case MeetingPlatform::teams:
      if (bundleID && !axmatch::equalsAny(*bundleID, selectors->teams.bundleIDs)) return nullptr;
      return std::make_shared<TeamsAXAdapter>(selectors->teams, configuration);
    case MeetingPlatform::meet:
      if (!bundleID) return nullptr;
      if (axmatch::equalsAny(*bundleID, selectors->meet.chromiumBundleIDs))
        return std::make_shared<MeetChromeAXAdapter>(selectors->meet, configuration,
                                                     MeetChromeAXAdapter::Browser::chromium);
      if (axmatch::equalsAny(*bundleID, selectors->meet.safariBundleIDs))
        return std::make_shared<MeetChromeAXAdapter>(selectors->meet, configuration,
                                                     MeetChromeAXAdapter::Browser::safari);
      return nullptr;
  }
  return nullptr;
}

}  // namespace murmory::ai
