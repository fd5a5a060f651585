#include "Intelligence/MeetingRoster/Accessibility/MeetingAXAdapter.h"

#include <algorithm>
#include <unordered_set>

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

}  // namespace murmory::ai
