#include "Intelligence/MeetingRoster/Accessibility/TeamsAXAdapter.h"

#include <algorithm>
#include <limits>
#include <set>

#include "Intelligence/MeetingRoster/Accessibility/AXTextMatch.h"
#include "Intelligence/MeetingRoster/Accessibility/AXTreeWalker.h"
#include "Intelligence/MeetingRoster/Accessibility/TeamsParticipantNames.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using namespace axmatch;
using Names = TeamsParticipantNames;

namespace {

constexpr std::int64_t kMaxDepth = 60;
constexpr std::string_view kHeadingRole = "AXHeading";
// A list this long without a head count may be scrolled: it is not taken as complete.
constexpr std::size_t kUncountedCompleteBelow = 20;
constexpr double kFrozenAfter = 6.0;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The texts of an element's descendants, as far and as many as asked.
std::vector<std::string> descendantTexts(const AXElementHandle& element, AXElementReader& reader, std::int64_t depth,
                                         std::int64_t budget) {
  AXTreeWalker walker(reader, budget, kMaxDepth);
  std::vector<std::string> texts;
  for (const auto& d : walker.descendants(element, depth))
    if (auto text = d.text()) texts.push_back(*text);
  return texts;
}

std::string tileLabel(const AXElementAttributes& a) {
  if (a.title) return *a.title;
  if (a.description) return *a.description;
  return {};
}

}  // namespace

TeamsAXAdapter::TeamsAXAdapter(MeetingAXSelectors::Teams selectors, MeetingRosterConfiguration configuration)
    : selectors_(std::move(selectors)),
      configuration_(configuration),
      panelCache_(configuration.axContainerSearchInterval),
      tileCache_(configuration.axContainerSearchInterval),
      headCountCache_(configuration.axContainerSearchInterval),
      clockCache_(configuration.axContainerSearchInterval) {}

std::vector<AXElementHandle> TeamsAXAdapter::orderedWindows(AXElementReader& reader) const {
  std::vector<AXElementHandle> preferred, others;
  for (auto& window : reader.windows()) {
    auto a = reader.attributes(window);
    const bool meeting = a && a->title && containsAny(*a->title, selectors_.meetingWindowTitleMarkers);
    (meeting ? preferred : others).push_back(std::move(window));
  }
  preferred.insert(preferred.end(), others.begin(), others.end());
  return preferred;
}

std::optional<AXElementHandle> TeamsAXAdapter::findPanel(const std::vector<AXElementHandle>& windows,
                                                         AXElementReader& reader) const {
  for (const auto& window : windows) {
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    auto found = walker.first(window, [&](const AXElementAttributes& a) {
      return a.role == selectors_.panelRole && presentAndEqualsAny(a.description, selectors_.panelDescriptions);
    });
    if (found) return found->element;
  }
  return std::nullopt;
}

bool TeamsAXAdapter::isHeader(const AXElementAttributes& a) const {
  if (startsExactly(a.domIdentifier, selectors_.headCountDOMIdentifierPrefix)) return true;
  if (a.role != kHeadingRole) return false;
  auto label = a.label();
  return label && Names::headCount(*label);
}

bool TeamsAXAdapter::isWaitingSection(const AXElementHandle& element, const AXElementAttributes& a,
                                      AXElementReader& reader) const {
  if (containsAny(a.label().value_or(""), selectors_.waitingSectionMarkers)) return true;
  for (const auto& text : descendantTexts(element, reader, 4, 40))
    if (containsAny(text, selectors_.waitingSectionMarkers)) return true;
  return false;
}

std::optional<std::string> TeamsAXAdapter::avatarName(const AXElementHandle& row, AXElementReader& reader) const {
  AXTreeWalker search(reader, 120, kMaxDepth);
  auto nameElement = search.first(row, [&](const AXElementAttributes& a) {
    return startsExactly(a.domIdentifier, selectors_.rowNameDOMIdentifierPrefix);
  });
  if (!nameElement) return std::nullopt;
  AXTreeWalker walker(reader, 120, kMaxDepth);
  for (const auto& d : walker.descendants(nameElement->element, 6)) {
    if (d.role != selectors_.rowTextRole) continue;
    auto text = unicode::trim(d.text().value_or(""));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

TeamsAXAdapter::PanelRead TeamsAXAdapter::readPanel(const AXElementHandle& panel, AXElementReader& reader) const {
  PanelRead read;
  AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
  auto matches = walker.collect(panel, [&](const AXElementAttributes& a) {
    return startsExactly(a.domIdentifier, selectors_.rowDOMIdentifierPrefix) || isHeader(a);
  });
  bool skipping = false;
  std::set<std::string> seen;
  HeadCount total;
  for (const auto& match : matches) {
    if (isHeader(match.attributes)) {
      auto again = reader.attributes(match.element);
      if (again && isWaitingSection(match.element, *again, reader)) {
        skipping = true;
        continue;
      }
      skipping = false;
      if (auto count = readHeadCount(match.element, reader)) {
        total.count = saturatingAdd(total.count, *count);
        ++total.sections;
      }
      continue;
    }
    if (skipping) continue;
    // Rows without an identifier are never taken for repeats.
    if (match.attributes.domIdentifier && !seen.insert(*match.attributes.domIdentifier).second) continue;
    AXTreeWalker textWalker(reader, 300, kMaxDepth);
    std::vector<std::string> texts;
    for (const auto& d : textWalker.descendants(match.element, 8)) {
      if (d.role != selectors_.rowTextRole) continue;
      auto text = unicode::trim(d.text().value_or(""));
      if (!text.empty()) texts.push_back(std::move(text));
    }
    const std::string label = match.attributes.label().value_or("");
    auto name = avatarName(match.element, reader);
    if (!name) name = Names::participantName(label, texts, false);
    if (!name) continue;
    AXTileReading row;
    row.entry.rawName = *name;
    row.entry.isSelf = containsAny(label, selectors_.selfMarkers);
    for (const auto& text : texts) row.entry.isSelf = row.entry.isSelf || containsAny(text, selectors_.selfMarkers);
    auto chips = Names::chips(label, *name);
    for (const auto& text : texts)
      if (text != *name) chips.push_back(text);
    auto anyChip = [&](const List& list) {
      return std::any_of(chips.begin(), chips.end(), [&](const std::string& chip) { return equalsAny(chip, list); });
    };
    if (anyChip(selectors_.organizerChips)) {
      row.entry.role = MeetingRosterTimeline::Role::organizer;
    } else if (anyChip(selectors_.guestChips)) {
      row.entry.role = MeetingRosterTimeline::Role::guest;
    }
    if (anyChip(selectors_.unmutedChips)) {
      row.entry.isMuted = false;
    } else if (anyChip(selectors_.mutedChips)) {
      row.entry.isMuted = true;
    }
    row.isSpeaking = anyChip(selectors_.speakingChips);
    read.rows.push_back(std::move(row));
  }
  if (total.sections > 0) read.inCallCount = total;
  return read;
}

std::optional<std::int64_t> TeamsAXAdapter::readHeadCount(const AXElementHandle& element,
                                                          AXElementReader& reader) const {
  auto a = reader.attributes(element);
  if (!a) return std::nullopt;
  if (auto count = Names::headCount(a->label().value_or(""))) return count;
  for (const auto& text : descendantTexts(element, reader, 4, 40))
    if (auto count = Names::headCount(text)) return count;
  return std::nullopt;
}

std::optional<AXElementHandle> TeamsAXAdapter::findHeadCount(const std::vector<AXElementHandle>& windows,
                                                             AXElementReader& reader) const {
  for (const auto& window : windows) {
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    for (const auto& candidate : walker.collect(window, [&](const AXElementAttributes& a) { return isHeader(a); })) {
      auto again = reader.attributes(candidate.element);
      if (!again || !isWaitingSection(candidate.element, *again, reader)) return candidate.element;
    }
  }
  return std::nullopt;
}

std::string TeamsAXAdapter::workingLabel(const AXElementAttributes& a, bool* cutSelfPrefix) const {
  std::string label = Names::separatingBadges(tileLabel(a), selectors_.guestChips);
  if (cutSelfPrefix) *cutSelfPrefix = false;
  // Cut where the blind match of the prefix ends (folding may change lengths), with the commas
  // and spaces after it.
  if (auto end = firstPrefixEnd(label, selectors_.selfTilePrefixes)) {
    std::string rest = unicode::sanitizeUtf8(label).substr(*end);
    const std::size_t kept = rest.find_first_not_of(", ");
    label = kept == std::string::npos ? std::string() : rest.substr(kept);
    if (cutSelfPrefix) *cutSelfPrefix = true;
  }
  return label;
}

std::vector<TeamsAXAdapter::Tile> TeamsAXAdapter::findTiles(const std::vector<AXElementHandle>& windows,
                                                            AXElementReader& reader) const {
  for (const auto& window : windows) {
    // One budget per window, for the search and every read inside its tiles.
    AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
    auto matches = walker.collect(
        window,
        [&](const AXElementAttributes& a) {
          return isOneOf(a.role, selectors_.tileRoles) && (a.title.has_value() || a.description.has_value());
        },
        [&](const AXElementAttributes& a) {
          return a.role == "AXMenuBar" || a.role == "AXMenu" || a.role == selectors_.panelRole;
        });
    std::vector<Tile> tiles;
    for (const auto& match : matches) {
      std::vector<std::string> texts;
      for (const auto& d : walker.descendants(match.element, 10)) {
        if (d.role != selectors_.rowTextRole) continue;
        auto text = unicode::trim(d.text().value_or(""));
        if (!text.empty()) texts.push_back(std::move(text));
      }
      bool self = false;
      const std::string label = workingLabel(match.attributes, &self);
      std::optional<std::string> name;
      if (self) {
        name = Names::participantName(label, texts, true);
        if (!name) name = Names::nameFromLabel(label, selectors_.tileHintChips);
      } else {
        name = Names::participantName(label, texts, true);
        if (!name) name = Names::innerName(label, texts, selectors_.tileHintChips);
        if (!name && texts.empty()) {
          // A tile without inner text shows only hint chips after the name, one of them a marker.
          const auto parts = commaPieces(label);
          for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            if (!equalsAny(*it, selectors_.tileHintChips)) break;
            if (equalsAny(*it, selectors_.tileMarkerChips)) {
              name = Names::nameFromLabel(label, selectors_.tileHintChips);
              break;
            }
          }
        }
      }
      if (!name) continue;
      tiles.push_back(Tile{match.element, window, *name, self});
    }
    if (!tiles.empty()) return tiles;
  }
  return {};
}

bool TeamsAXAdapter::hasSpeakingBorder(const AXElementHandle& tile, AXElementReader& reader) const {
  AXTreeWalker walker(reader, 200, kMaxDepth);
  for (const auto& d : walker.descendants(tile, selectors_.speakingClassDepth))
    if (hasClass(d, selectors_.speakingClasses)) return true;
  return false;
}

bool TeamsAXAdapter::isFrozen(const std::vector<AXElementHandle>& windows, AXElementReader& reader, double time) {
  const auto clock = clockCache_.value(
      time, [&](const std::optional<AXElementHandle>& e) { return !e || reader.attributes(*e).has_value(); },
      [&]() -> std::optional<AXElementHandle> {
        for (const auto& window : windows) {
          AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
          auto found = walker.first(
              window, [&](const AXElementAttributes& a) { return a.domIdentifier == selectors_.callClockDOMIdentifier; });
          if (found) return found->element;
        }
        return std::nullopt;
      });
  if (!clock) return false;
  std::string text;
  AXTreeWalker walker(reader, 20, kMaxDepth);
  for (const auto& d : walker.descendants(*clock, 3))
    if (d.role == selectors_.rowTextRole) text += d.text().value_or("");
  if (text.empty()) return false;
  if (!clock_ || clock_->text != text) {
    clock_ = Clock{text, time};
    return false;
  }
  return time - clock_->changed > kFrozenAfter;
}

void TeamsAXAdapter::updateHeadCount(const PanelRead& read, const std::vector<AXElementHandle>& windows,
                                     AXElementReader& reader, double time) {
  if (read.inCallCount) {
    if (!headCount_ || headCount_->sections <= read.inCallCount->sections) headCount_ = read.inCallCount;
    return;
  }
  const auto element = headCountCache_.value(
      time, [&](const std::optional<AXElementHandle>& e) { return !e || reader.attributes(*e).has_value(); },
      [&] { return findHeadCount(windows, reader); });
  if (!element) return;
  if (auto count = readHeadCount(*element, reader))
    if (!headCount_ || headCount_->sections <= 1) headCount_ = HeadCount{*count, 1};
}

RosterSnapshot TeamsAXAdapter::snapshot(AXElementReader& reader, double time, bool includeRoster) {
  const auto windows = orderedWindows(reader);
  std::optional<std::vector<RosterSnapshot::Entry>> panelEntries;
  bool complete = true;
  if (includeRoster) {
    const auto panel = panelCache_.value(
        time, [&](const std::optional<AXElementHandle>& p) { return !p || reader.attributes(*p).has_value(); },
        [&] { return findPanel(windows, reader); });
    if (panel) {
      auto read = readPanel(*panel, reader);
      std::vector<RosterSnapshot::Entry> entries;
      PanelSpeaking speaking{{}, time};
      for (const auto& row : read.rows) {
        entries.push_back(row.entry);
        if (row.isSpeaking) speaking.names.push_back(row.entry.rawName);
      }
      panelSpeaking_ = std::move(speaking);
      updateHeadCount(read, windows, reader, time);
      complete = headCount_ ? static_cast<std::int64_t>(entries.size()) >= headCount_->count
                            : entries.size() < kUncountedCompleteBelow;
      panelEntries = std::move(entries);
    } else {
      panelSpeaking_.reset();
    }
  }
  std::vector<std::string> speakingNames;
  if (panelSpeaking_ && time - panelSpeaking_->time <= 1.5 * configuration_.axRosterPollInterval)
    speakingNames = panelSpeaking_->names;

  const auto tiles = tileCache_.value(
      time,
      [&](const std::vector<Tile>& list) {
        for (const auto& tile : list) {
          auto a = reader.attributes(tile.element);
          if (!a) return false;
          if (!tile.isSelf &&
              !Names::labelStartsWith(Names::separatingBadges(tileLabel(*a), selectors_.guestChips), tile.name))
            return false;
        }
        return true;
      },
      [&] { return findTiles(windows, reader); });
  const bool frozen = isFrozen(tiles.empty() ? windows : std::vector<AXElementHandle>{tiles.front().window}, reader,
                               time);

  std::vector<AXTileReading> readings;
  for (const auto& tile : tiles) {
    auto a = reader.attributes(tile.element);
    if (!a) continue;
    const auto chips = Names::chips(workingLabel(*a), tile.name);
    auto anyChip = [&](const List& list) {
      return std::any_of(chips.begin(), chips.end(), [&](const std::string& chip) { return equalsAny(chip, list); });
    };
    AXTileReading reading;
    reading.entry = RosterSnapshot::Entry{tile.name, std::nullopt, tile.isSelf, false, std::nullopt};
    if (anyChip(selectors_.unmutedChips)) {
      reading.entry.isMuted = false;
    } else if (anyChip(selectors_.mutedChips)) {
      reading.entry.isMuted = true;
    }
    reading.isSpeaking = anyChip(selectors_.speakingChips) || hasSpeakingBorder(tile.element, reader);
    readings.push_back(std::move(reading));
  }

  auto look = AXSnapshotAssembler::assemble(time, panelEntries, complete, speakingNames, readings, !readings.empty());
  if (frozen) {
    look.rosterVisible = false;
    look.speakingRawNames.clear();
    look.speakingVisible = false;
  }
  return look;
}

}  // namespace murmory::ai
