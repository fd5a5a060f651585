#pragma once
// Reads a Google Meet call from its browser's element tree: the Meet root (the page's web area, or
// the Meet window), the participant panel and its head count, and in a Chromium browser the video
// tiles (names, the user's own tile, speaking outlines); without tiles, speaking indicators are
// paired with the names shown on screen by their positions. What it looks for is the selector
// table's; search order, bounds and caching are its own. Not thread-safe: the monitor calls it
// from one thread, one look at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/Accessibility/MeetingAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"

namespace murmory::ai {

class MeetChromeAXAdapter : public MeetingAXAdapter {
 public:
  enum class Browser { chromium, safari };

  MeetChromeAXAdapter(MeetingAXSelectors::Meet selectors, MeetingRosterConfiguration configuration, Browser browser);

  MeetingPlatform platform() const override { return MeetingPlatform::meet; }
  bool needsWebContentAccessibility() const override { return browser_ == Browser::chromium; }
  using MeetingAXAdapter::snapshot;
  RosterSnapshot snapshot(AXElementReader& reader, double time, bool includeRoster) override;

  Browser browser() const { return browser_; }
  // The window title, lower-cased, starts with or holds one of the table's entries (exactly).
  bool isMeetTitle(std::string_view title) const;
  // The count after a head-count prefix ("In call (7)"); ASCII digits within 64 bits only.
  std::optional<std::int64_t> headCount(std::string_view text) const;
  // Every participant name seen so far, in first-seen order; never a self label.
  const std::vector<std::string>& knownNames() const { return knownNames_; }

 private:
  struct Tile {
    AXElementHandle element;
    std::optional<std::string> name;
    bool isSelf = false;
  };
  struct NameLabel {
    std::optional<std::string> name;  // none: the user's own label
    AXElementHandle element;
    AXRect frame;
  };
  struct Speaking {
    std::vector<std::string> panelSpeaking;
    std::vector<AXTileReading> tiles;
    bool tilesFound = false;
  };

  std::optional<AXElementHandle> findMeetRoot(AXElementReader& reader) const;
  std::optional<AXElementHandle> findPanel(const AXElementHandle& root, AXElementReader& reader) const;
  std::vector<RosterSnapshot::Entry> readPanel(const AXElementHandle& panel, AXElementReader& reader) const;
  std::optional<AXElementHandle> findHeadCount(const AXElementHandle& root, AXElementReader& reader) const;
  std::optional<std::int64_t> readHeadCount(const AXElementHandle& element, AXElementReader& reader) const;
  void addKnownName(const std::string& name);

  Speaking readSpeaking(const AXElementHandle& root, AXElementReader& reader, double time);
  std::vector<Tile> findTiles(const AXElementHandle& root, AXElementReader& reader) const;
  std::optional<std::string> buttonName(const AXElementAttributes& attributes) const;
  std::optional<std::string> tileName(const AXElementHandle& tile, AXElementReader& reader) const;
  bool isSpeakingTile(const AXElementHandle& tile, AXElementReader& reader) const;
  std::vector<NameLabel> nameLabels(const AXElementHandle& root, AXElementReader& reader) const;
  std::vector<std::string> speakersByPosition(const AXElementHandle& root, const std::vector<NameLabel>& labels,
                                              AXElementReader& reader) const;

  MeetingAXSelectors::Meet selectors_;
  MeetingRosterConfiguration configuration_;
  Browser browser_;
  AXSearchCache<std::optional<AXElementHandle>> rootCache_;
  AXSearchCache<std::optional<AXElementHandle>> panelCache_;
  AXSearchCache<std::vector<Tile>> tileCache_;
  AXSearchCache<std::vector<NameLabel>> labelCache_;
  AXSearchCache<std::optional<AXElementHandle>> headCountCache_;
  std::vector<std::string> knownNames_;
};

}  // namespace murmory::ai
