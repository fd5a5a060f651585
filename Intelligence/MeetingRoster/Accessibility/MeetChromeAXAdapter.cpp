#include "Intelligence/MeetingRoster/Accessibility/MeetChromeAXAdapter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "Intelligence/MeetingRoster/Accessibility/AXTextMatch.h"
#include "Intelligence/MeetingRoster/Accessibility/AXTreeWalker.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using namespace axmatch;

namespace {

constexpr std::int64_t kMaxDepth = 60;
constexpr std::int64_t kRootSearchNodes = 400;
constexpr std::int64_t kRowNodes = 300;
constexpr std::int64_t kRowDepth = 6;
constexpr std::int64_t kTileNodes = 300;
constexpr std::int64_t kTileDepth = 12;
// An indicator at least this large (points) is a tile's outline: only a label inside it is its name.
constexpr double kLargeIndicator = 80;
constexpr double kOutlineSlack = 4;
constexpr std::string_view kButtonRole = "AXButton";
constexpr std::string_view kSelfName = "You";

bool tooLong(std::string_view text, std::int64_t maxLength) {
  return static_cast<std::int64_t>(unicode::characterCount(text)) > maxLength;
}

bool contains(const AXRect& r, double x, double y) {
  const double minX = std::min(r.x, r.x + r.width), maxX = std::max(r.x, r.x + r.width);
  const double minY = std::min(r.y, r.y + r.height), maxY = std::max(r.y, r.y + r.height);
  return x >= minX && x < maxX && y >= minY && y < maxY;
}

}  // namespace

MeetChromeAXAdapter::MeetChromeAXAdapter(MeetingAXSelectors::Meet selectors, MeetingRosterConfiguration configuration,
                                         Browser browser)
    : selectors_(std::move(selectors)),
      configuration_(configuration),
      browser_(browser),
      rootCache_(configuration.axContainerSearchInterval),
      panelCache_(configuration.axContainerSearchInterval),
      tileCache_(configuration.axContainerSearchInterval),
      labelCache_(configuration.axContainerSearchInterval),
      headCountCache_(configuration.axContainerSearchInterval) {}

bool MeetChromeAXAdapter::isMeetTitle(std::string_view title) const {
  const std::string lower = unicode::lowercased(title);
  for (const auto& prefix : selectors_.windowTitlePrefixes)
    if (lower.starts_with(prefix)) return true;
  for (const auto& marker : selectors_.windowTitleMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::optional<std::int64_t> MeetChromeAXAdapter::headCount(std::string_view rawText) const {
  const std::string text = unicode::sanitizeUtf8(unicode::trim(rawText));
  std::optional<std::size_t> end;
  for (const auto& prefix : selectors_.headCountPrefixes) {
    if (unicode::foldCaseAndDiacritics(prefix).empty()) continue;
    // The first prefix that starts the text decides; the count begins where its match ends.
    if ((end = unicode::foldedPrefixEnd(text, prefix))) break;
  }
  if (!end) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(*end);
  constexpr std::string_view kStrip = " ()[]:";
  while (!rest.empty() && kStrip.find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
  while (!rest.empty() && kStrip.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  for (char32_t c : unicode::toCodePoints(rest))
    if (!unicode::isNumeric(c) || c < U'0' || c > U'9') return std::nullopt;
  std::int64_t value = 0;
  auto [at, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || at != rest.data() + rest.size()) return std::nullopt;
  return value;
}

void MeetChromeAXAdapter::addKnownName(const std::string& name) {
  if (std::find(knownNames_.begin(), knownNames_.end(), name) != knownNames_.end()) return;
  if (equalsAny(name, selectors_.selfLabels)) return;
  knownNames_.push_back(name);
}

std::optional<AXElementHandle> MeetChromeAXAdapter::findMeetRoot(AXElementReader& reader) const {
  for (const auto& window : reader.windows()) {
    auto attributes = reader.attributes(window);
    if (!attributes || !attributes->title || !isMeetTitle(*attributes->title)) continue;
    AXTreeWalker walker(reader, kRootSearchNodes, kMaxDepth);
    auto webArea = walker.first(window, [&](const AXElementAttributes& a) {
      return a.role == selectors_.webAreaRole && a.url && unicode::foldedContains(*a.url, selectors_.webAreaURLHost);
    });
    // A page not found within the bound: the Meet window itself is searched.
    return webArea ? webArea->element : window;
  }
  return std::nullopt;
}

std::optional<AXElementHandle> MeetChromeAXAdapter::findPanel(const AXElementHandle& root,
                                                              AXElementReader& reader) const {
  AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
  auto found = walker.first(
      root,
      [&](const AXElementAttributes& a) {
        return a.role == selectors_.panelRole && presentAndEqualsAny(a.description, selectors_.panelDescriptions);
      },
      [&](const AXElementAttributes& a) {
        return a.role == selectors_.panelRole && presentAndEqualsAny(a.description, selectors_.ignoredListDescriptions);
      });
  if (!found) return std::nullopt;
  return found->element;
}

std::vector<RosterSnapshot::Entry> MeetChromeAXAdapter::readPanel(const AXElementHandle& panel,
                                                                  AXElementReader& reader) const {
  std::vector<RosterSnapshot::Entry> entries;
  for (const auto& row : reader.children(panel)) {
    auto attributes = reader.attributes(row);
    if (!attributes) continue;
    AXTreeWalker walker(reader, kRowNodes, kMaxDepth);
    const auto descendants = walker.descendants(row, kRowDepth);
    std::vector<std::string> texts;
    bool waiting = false;
    for (const auto& d : descendants) {
      if (d.role == selectors_.rowTextRole)
        if (auto text = d.text()) {
          auto trimmed = unicode::trim(*text);
          if (!trimmed.empty()) texts.push_back(std::move(trimmed));
        }
      if (auto shown = d.label()) waiting = waiting || startsWithAny(*shown, selectors_.waitingRowMarkers);
    }
    if (waiting) continue;
    std::optional<std::string> name = attributes->description ? attributes->description : attributes->title;
    if (!name && !texts.empty()) name = texts.front();
    if (!name) continue;
    const std::string trimmed = unicode::trim(*name);
    if (trimmed.empty() || tooLong(trimmed, selectors_.maxNameLength)) continue;
    bool isSelf = containsAny(trimmed, selectors_.selfMarkers);
    for (const auto& text : texts) isSelf = isSelf || containsAny(text, selectors_.selfMarkers);
    entries.push_back(RosterSnapshot::Entry{trimmed, std::nullopt, isSelf, false, std::nullopt});
  }
  return entries;
}

std::optional<AXElementHandle> MeetChromeAXAdapter::findHeadCount(const AXElementHandle& root,
                                                                  AXElementReader& reader) const {
  AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
  auto found = walker.first(root, [&](const AXElementAttributes& a) {
    auto label = a.label();
    if (label && headCount(*label)) return true;
    auto text = a.text();
    return text && headCount(*text).has_value();
  });
  if (!found) return std::nullopt;
  return found->element;
}

std::optional<std::int64_t> MeetChromeAXAdapter::readHeadCount(const AXElementHandle& element,
                                                              AXElementReader& reader) const {
  auto attributes = reader.attributes(element);
  if (!attributes) return std::nullopt;
  if (auto label = attributes->label())
    if (auto count = headCount(*label)) return count;
  if (auto text = attributes->text()) return headCount(*text);
  return std::nullopt;
}

std::optional<std::string> MeetChromeAXAdapter::buttonName(const AXElementAttributes& attributes) const {
  if (attributes.role != kButtonRole) return std::nullopt;
  const auto& raw = attributes.description ? attributes.description : attributes.title;
  if (!raw) return std::nullopt;
  const std::string text = unicode::trim(*raw);
  for (const auto& pattern : selectors_.nameButtonPatterns) {
    auto candidate = pattern.name(text);
    if (!candidate || candidate->empty() || tooLong(*candidate, selectors_.maxNameLength) ||
        equalsAny(*candidate, selectors_.selfLabels))
      continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> MeetChromeAXAdapter::tileName(const AXElementHandle& tile, AXElementReader& reader) const {
  AXTreeWalker walker(reader, kTileNodes, kMaxDepth);
  std::vector<std::string> candidates;
  for (const auto& d : walker.descendants(tile, kTileDepth)) {
    if (auto name = buttonName(d)) return name;
    if (d.role != selectors_.rowTextRole) continue;
    auto text = d.text();
    if (!text) continue;
    auto trimmed = unicode::trim(*text);
    if (trimmed.empty() || tooLong(trimmed, selectors_.maxNameLength) || equalsAny(trimmed, selectors_.selfLabels))
      continue;
    if (std::find(candidates.begin(), candidates.end(), trimmed) == candidates.end())
      candidates.push_back(std::move(trimmed));
  }
  if (candidates.size() == 1) return candidates.front();
  return std::nullopt;
}

bool MeetChromeAXAdapter::isSpeakingTile(const AXElementHandle& tile, AXElementReader& reader) const {
  AXTreeWalker walker(reader, kTileNodes, kTileDepth);
  return walker.first(tile, [&](const AXElementAttributes& a) { return hasClass(a, selectors_.speakingClasses); })
      .has_value();
}

std::vector<MeetChromeAXAdapter::Tile> MeetChromeAXAdapter::findTiles(const AXElementHandle& root,
                                                                      AXElementReader& reader) const {
  std::vector<Tile> tiles;
  std::int64_t counted = 0;
  // One budget for the whole walk; a tile is never entered, and a self container that holds no
  // tile is itself the user's tile.
  std::function<void(const AXElementHandle&, bool, std::int64_t)> walk = [&](const AXElementHandle& element,
                                                                             bool insideSelf, std::int64_t depth) {
    if (counted >= configuration_.axMaxNodesPerSearch || depth > kMaxDepth - 1) return;
    ++counted;
    auto attributes = reader.attributes(element);
    if (!attributes) return;
    const bool selfClass = hasClass(*attributes, selectors_.selfTileClasses);
    if (hasClass(*attributes, selectors_.tileClasses)) {
      tiles.push_back(Tile{element, tileName(element, reader), insideSelf || selfClass});
      return;
    }
    const std::size_t before = tiles.size();
    for (const auto& child : reader.children(element)) walk(child, insideSelf || selfClass, depth + 1);
    if (selfClass && !insideSelf && tiles.size() == before)
      tiles.push_back(Tile{element, tileName(element, reader), true});
  };
  walk(root, false, 0);
  return tiles;
}

std::vector<MeetChromeAXAdapter::NameLabel> MeetChromeAXAdapter::nameLabels(const AXElementHandle& root,
                                                                            AXElementReader& reader) const {
  AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
  auto matches = walker.collect(
      root,
      [&](const AXElementAttributes& a) {
        if (buttonName(a)) return true;
        if (a.role != selectors_.rowTextRole) return false;
        auto text = a.text();
        if (!text) return false;
        const std::string trimmed = unicode::trim(*text);
        return equalsAny(trimmed, knownNames_) || equalsAny(trimmed, selectors_.selfLabels);
      },
      [&](const AXElementAttributes& a) {
        return a.role == selectors_.panelRole && (presentAndEqualsAny(a.description, selectors_.panelDescriptions) ||
                                                  presentAndEqualsAny(a.description, selectors_.ignoredListDescriptions));
      });
  std::vector<NameLabel> labels;
  for (const auto& match : matches) {
    auto frame = reader.frame(match.element);
    if (!frame || frame->width <= 0) continue;
    NameLabel label{std::nullopt, match.element, *frame};
    if (auto name = buttonName(match.attributes)) {
      label.name = std::move(name);
    } else {
      std::string text = unicode::trim(match.attributes.text().value_or(""));
      if (!equalsAny(text, selectors_.selfLabels)) label.name = std::move(text);
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

std::vector<std::string> MeetChromeAXAdapter::speakersByPosition(const AXElementHandle& root,
                                                                 const std::vector<NameLabel>& labels,
                                                                 AXElementReader& reader) const {
  AXTreeWalker walker(reader, configuration_.axMaxNodesPerSearch, kMaxDepth);
  auto indicators =
      walker.collect(root, [&](const AXElementAttributes& a) { return hasClass(a, selectors_.speakingClasses); });
  std::vector<std::string> speakers;
  for (const auto& indicator : indicators) {
    auto frame = reader.frame(indicator.element);
    if (!frame || frame->width <= 0) continue;
    // The lower-left corner: y grows downward on screen.
    const double anchorX = std::min(frame->x, frame->x + frame->width);
    const double anchorY = std::max(frame->y, frame->y + frame->height);
    const bool large = frame->width >= kLargeIndicator && frame->height >= kLargeIndicator;
    const AXRect grown{frame->x - kOutlineSlack, frame->y - kOutlineSlack, frame->width + 2 * kOutlineSlack,
                       frame->height + 2 * kOutlineSlack};
    const NameLabel* nearest = nullptr;
    double nearestDistance = 0;
    for (const auto& label : labels) {
      const double centreX = label.frame.x + label.frame.width / 2;
      const double centreY = label.frame.y + label.frame.height / 2;
      if (large && !contains(grown, centreX, centreY)) continue;
      const double distance = std::hypot(centreX - anchorX, centreY - anchorY);
      if (!nearest || distance < nearestDistance) {
        nearest = &label;
        nearestDistance = distance;
      }
    }
    if (!nearest || nearestDistance > selectors_.maxSpeakerLabelDistance || !nearest->name) continue;
    if (std::find(speakers.begin(), speakers.end(), *nearest->name) == speakers.end())
      speakers.push_back(*nearest->name);
  }
  return speakers;
}

MeetChromeAXAdapter::Speaking MeetChromeAXAdapter::readSpeaking(const AXElementHandle& root, AXElementReader& reader,
                                                                double time) {
  Speaking speaking;
  const auto tiles = tileCache_.value(
      time,
      [&](const std::vector<Tile>& list) { return list.empty() || reader.attributes(list.front().element).has_value(); },
      [&] { return findTiles(root, reader); });
  for (const auto& tile : tiles)
    if (tile.name) addKnownName(*tile.name);
  if (!tiles.empty()) {
    speaking.tilesFound = true;
    for (const auto& tile : tiles) {
      const bool isSpeaking = isSpeakingTile(tile.element, reader);
      std::optional<std::string> name;
      if (isSpeaking) name = tileName(tile.element, reader);
      if (!name) name = tile.name;
      if (!name && tile.isSelf) name = std::string(kSelfName);
      if (!name) continue;
      speaking.tiles.push_back(
          AXTileReading{RosterSnapshot::Entry{*name, std::nullopt, tile.isSelf, false, std::nullopt}, isSpeaking});
    }
    return speaking;
  }
  // Without tiles, names on screen are only looked for once some name is known.
  if (knownNames_.empty()) return speaking;
  const auto labels = labelCache_.value(
      time,
      [&](const std::vector<NameLabel>& list) {
        if (list.empty()) return true;
        auto frame = reader.frame(list.front().element);
        return frame && *frame == list.front().frame;
      },
      [&] { return nameLabels(root, reader); });
  if (labels.empty()) return speaking;
  speaking.panelSpeaking = speakersByPosition(root, labels, reader);
  speaking.tilesFound = true;
  return speaking;
}

RosterSnapshot MeetChromeAXAdapter::snapshot(AXElementReader& reader, double time, bool includeRoster) {
  const auto root = rootCache_.value(
      time, [&](const std::optional<AXElementHandle>& r) { return !r || reader.attributes(*r).has_value(); },
      [&] { return findMeetRoot(reader); });
  if (!root) return RosterSnapshot{time, {}, false, {}, false};

  std::optional<std::vector<RosterSnapshot::Entry>> panelList;
  bool panelComplete = true;
  if (includeRoster) {
    const auto panel = panelCache_.value(
        time, [&](const std::optional<AXElementHandle>& p) { return !p || reader.attributes(*p).has_value(); },
        [&] { return findPanel(*root, reader); });
    if (panel) {
      auto list = readPanel(*panel, reader);
      const auto element = headCountCache_.value(
          time, [&](const std::optional<AXElementHandle>& e) { return !e || reader.attributes(*e).has_value(); },
          [&] { return findHeadCount(*root, reader); });
      const auto count = element ? readHeadCount(*element, reader) : std::nullopt;
      panelComplete = !list.empty() && (!count || static_cast<std::int64_t>(list.size()) >= *count);
      panelList = std::move(list);
    }
  }
  if (panelList)
    for (const auto& entry : *panelList) addKnownName(entry.rawName);

  Speaking speaking;
  if (browser_ == Browser::chromium) speaking = readSpeaking(*root, reader, time);
  return AXSnapshotAssembler::assemble(time, panelList, panelComplete, speaking.panelSpeaking, speaking.tiles,
                                       speaking.tilesFound);
}

}  // namespace murmory::ai
