#include "Intelligence/MeetingRoster/Accessibility/ZoomAXAdapter.h"

#include <limits>

#include "Intelligence/MeetingRoster/Accessibility/AXTextMatch.h"
#include "Intelligence/MeetingRoster/Accessibility/AXTreeWalker.h"
#include "Intelligence/MeetingRoster/Accessibility/TeamsParticipantNames.h"
#include "Intelligence/MeetingRoster/RosterNameNormalizer.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using namespace axmatch;

namespace {

constexpr std::int64_t kMaxDepth = 60;
// The one Zoom wording the adapter holds itself: the start of a window title with a head count.
constexpr std::string_view kParticipantsTitle = "Participants";

std::string tileText(const AXElementAttributes& attributes) {
  if (attributes.description) return *attributes.description;
  if (attributes.title) return *attributes.title;
  return {};
}

std::optional<std::int64_t> saturatingAdd(std::optional<std::int64_t> total, std::int64_t count) {
  const std::int64_t base = total.value_or(0);
  if (count > 0 && base > std::numeric_limits<std::int64_t>::max() - count) return std::numeric_limits<std::int64_t>::max();
  return base + count;
}

// Reads the parenthesised groups of a label from its end: one of the tags in any of them.
bool groupsHoldTag(std::string_view label, const List& tags) {
  std::string text = unicode::trim(label);
  while (text.ends_with(")")) {
    const std::size_t open = text.rfind('(');
    if (open == std::string::npos) return false;
    for (const auto& piece : commaPieces(std::string_view(text).substr(open + 1, text.size() - open - 2)))
      if (!piece.empty() && equalsAny(piece, tags)) return true;
    text = unicode::trim(std::string_view(text).substr(0, open));
  }
  return false;
}

}  // namespace

ZoomAXAdapter::ZoomAXAdapter(MeetingAXSelectors::Zoom selectors, MeetingRosterConfiguration configuration)
    : selectors_(std::move(selectors)),
      configuration_(configuration),
      panelCache_(configuration.axContainerSearchInterval),
      tileCache_(configuration.axContainerSearchInterval) {}

bool ZoomAXAdapter::isPreferred(const AXElementAttributes& window) const {
  return (window.title && startsWithAny(*window.title, selectors_.preferredWindowTitles)) ||
         presentAndEqualsAny(window.identifier, selectors_.preferredWindowIdentifiers);
}

std::vector<AXElementHandle> ZoomAXAdapter::orderedWindows(AXElementReader& reader) const {
  std::vector<AXElementHandle> preferred, others;
  for (auto& window : reader.windows()) {
    auto attributes = reader.attributes(window);
    (attributes && isPreferred(*attributes) ? preferred : others).push_back(std::move(window));
  }
  preferred.insert(preferred.end(), others.begin(), others.end());
  return preferred;
}

std::optional<AXTileReading> ZoomAXAdapter::parseTile(std::string_view rawText,
                                                      const std::optional<std::string>& role) const {
  std::string text = unicode::trim(rawText);
  // Cut where the blind match of the prefix ends: folding may change lengths (ß and ss).
  const auto prefixEnd = firstPrefixEnd(text, selectors_.tileNamePrefixes);
  if (prefixEnd) text = unicode::trim(std::string_view(unicode::sanitizeUtf8(text)).substr(*prefixEnd));
  if (!prefixEnd && role == selectors_.prefixedTileRole && role != selectors_.tileRole) return std::nullopt;
  const auto pieces = commaPieces(text);
  if (pieces.empty()) return std::nullopt;
  std::size_t stateAt = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (startsWithAny(pieces[i], selectors_.tileStatePrefixes)) {
      stateAt = i;
      break;
    }
  }
  if (stateAt == pieces.size() || stateAt == 0) return std::nullopt;
  AXTileReading reading;
  for (std::size_t i = 0; i < stateAt; ++i) reading.entry.rawName += (i ? ", " : "") + pieces[i];
  bool unmuted = false, muted = false;
  for (std::size_t i = stateAt; i < pieces.size(); ++i) {
    unmuted = unmuted || containsAny(pieces[i], selectors_.unmutedMarkers);
    muted = muted || containsAny(pieces[i], selectors_.mutedMarkers);
    reading.isSpeaking = reading.isSpeaking || unicode::foldedEquals(pieces[i], selectors_.activeSpeakerMarker);
  }
  if (unmuted) {
    reading.entry.isMuted = false;
  } else if (muted) {
    reading.entry.isMuted = true;
  }
  return reading;
}

bool ZoomAXAdapter::isHeader(const std::vector<std::string>& identifiers, const std::string& label) const {
  for (const auto& identifier : identifiers)
    for (const auto& suffix : selectors_.skipRowIdentifierSuffixes)
      if (identifier.ends_with(suffix)) return true;
  if (!TeamsParticipantNames::headCount(label)) return false;
  return RosterNameNormalizer::isCountedHeading(unicode::lowercased(label));
}

std::optional<ZoomAXAdapter::FoundPanel> ZoomAXAdapter::findPanel(const std::vector<AXElementHandle>& windows,
                                                                  AXElementReader& reader) const {
  auto found = [&](const AXElementHandle& window, const AXElementHandle& outline) {
    FoundPanel panel{outline, std::nullopt};
    auto attributes = reader.attributes(window);
    const std::string title = attributes && attributes->title ? *attributes->title : std::string();
    if (unicode::foldedStartsWith(title, kParticipantsTitle)) panel.titleCount = TeamsParticipantNames::headCount(title);
    return panel;
  };
  auto listed = [&](const AXElementAttributes& a) {
    return a.role == selectors_.panelRole && (presentAndEqualsAny(a.description, selectors_.panelDescriptions) ||
                                              presentAndEqualsAny(a.identifier, selectors_.panelIdentifiers));
  };
  for (const auto& window : windows) {
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    if (auto match = walker.first(window, listed)) return found(window, match->element);
  }
  // A panel whose wording changed is still taken from the meeting window itself.
  auto anyPanel = [&](const AXElementAttributes& a) { return a.role == selectors_.panelRole; };
  for (const auto& window : windows) {
    auto attributes = reader.attributes(window);
    if (!attributes || !isPreferred(*attributes)) continue;
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    if (auto match = walker.first(window, anyPanel)) return found(window, match->element);
  }
  return std::nullopt;
}

ZoomAXAdapter::PanelRead ZoomAXAdapter::readPanel(const AXElementHandle& outline, AXElementReader& reader) const {
  PanelRead read;
  std::vector<AXElementHandle> rows;
  {
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    for (auto& match : walker.collect(outline, [&](const AXElementAttributes& a) { return isOneOf(a.role, selectors_.rowRoles); }))
      rows.push_back(std::move(match.element));
  }
  if (rows.empty()) rows = reader.children(outline);
  bool inWaitingSection = false;
  for (const auto& row : rows) {
    auto attributes = reader.attributes(row);
    if (!attributes) continue;
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    const auto descendants = walker.descendants(row, 4);
    std::vector<std::string> identifiers;
    if (attributes->identifier) identifiers.push_back(*attributes->identifier);
    for (const auto& d : descendants)
      if (d.identifier) identifiers.push_back(*d.identifier);
    std::string label;
    for (const auto& d : descendants) {
      if (d.role != selectors_.rowTextRole) continue;
      label = unicode::trim(d.text().value_or(""));
      break;
    }
    if (isHeader(identifiers, label)) {
      inWaitingSection = startsWithAny(label, selectors_.waitingSectionMarkers);
      if (!inWaitingSection)
        if (auto count = TeamsParticipantNames::headCount(label)) read.headerCount = saturatingAdd(read.headerCount, *count);
      continue;
    }
    if (inWaitingSection) continue;
    bool skipped = false;
    for (const auto& identifier : identifiers)
      for (const auto& prefix : selectors_.skipRowIdentifierPrefixes)
        skipped = skipped || identifier.starts_with(prefix);
    if (skipped || label.empty()) continue;
    bool unmuted = false, muted = false;
    for (const auto& d : descendants) {
      if (d.role != selectors_.muteImageRole) continue;
      auto imageLabel = d.label();
      if (!imageLabel) continue;
      unmuted = unmuted || containsAny(*imageLabel, selectors_.unmutedMarkers);
      muted = muted || containsAny(*imageLabel, selectors_.mutedMarkers);
    }
    RosterSnapshot::Entry entry;
    entry.rawName = label;
    entry.isSelf = groupsHoldTag(label, selectors_.selfTags);
    if (unmuted) {
      entry.isMuted = false;
    } else if (muted) {
      entry.isMuted = true;
    }
    read.entries.push_back(std::move(entry));
    if (groupsHoldTag(label, selectors_.speakingTags)) read.speakingNames.push_back(label);
  }
  return read;
}

std::vector<AXElementHandle> ZoomAXAdapter::findTiles(const std::vector<AXElementHandle>& windows,
                                                      AXElementReader& reader) const {
  auto isTile = [&](const AXElementAttributes& a) {
    if (a.role != selectors_.tileRole && a.role != selectors_.prefixedTileRole) return false;
    return parseTile(tileText(a), a.role).has_value();
  };
  for (const auto& window : windows) {
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    auto matches = walker.collect(window, isTile);
    if (matches.empty()) continue;
    std::vector<AXElementHandle> tiles;
    for (auto& match : matches) tiles.push_back(std::move(match.element));
    return tiles;
  }
  return {};
}

RosterSnapshot ZoomAXAdapter::snapshot(AXElementReader& reader, double time, bool includeRoster) {
  const auto windows = orderedWindows(reader);
  std::optional<std::vector<RosterSnapshot::Entry>> panelList;
  std::vector<std::string> panelSpeaking;
  bool panelComplete = true;
  if (includeRoster) {
    const auto& panel = panelCache_.value(
        time, [&](const std::optional<FoundPanel>& p) { return !p || reader.attributes(p->outline).has_value(); },
        [&] { return findPanel(windows, reader); });
    if (panel) {
      auto read = readPanel(panel->outline, reader);
      const auto expected = read.headerCount ? read.headerCount : panel->titleCount;
      panelComplete = !read.entries.empty() &&
                      (!expected || static_cast<std::int64_t>(read.entries.size()) >= *expected);
      panelSpeaking = std::move(read.speakingNames);
      panelList = std::move(read.entries);
    }
  }
  const auto& tiles = tileCache_.value(
      time,
      [&](const std::vector<AXElementHandle>& list) { return list.empty() || reader.attributes(list.front()).has_value(); },
      [&] { return findTiles(windows, reader); });
  std::vector<AXTileReading> readings;
  for (const auto& tile : tiles) {
    auto attributes = reader.attributes(tile);
    if (!attributes) continue;
    auto reading = parseTile(tileText(*attributes), attributes->role);
    if (!reading) continue;
    bool merged = false;
    for (auto& earlier : readings) {
      if (earlier.entry.rawName != reading->entry.rawName) continue;
      earlier.isSpeaking = earlier.isSpeaking || reading->isSpeaking;
      merged = true;
      break;
    }
    if (!merged) readings.push_back(std::move(*reading));
  }
  return AXSnapshotAssembler::assemble(time, panelList, panelComplete, panelSpeaking, readings, !readings.empty());
}

}  // namespace murmory::ai
