#pragma once
// Reads a Zoom meeting from the Zoom app's element tree: the participant panel (rows with their
// mute images and the self and speaking tags in their labels, section headers with head counts,
// waiting-room sections left out) and the video tiles (name then comma-separated states). What it
// looks for is the selector table's; the search order, bounds, caching and parsing are its own.
// Not thread-safe: the monitor calls it from one thread, one look at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/Accessibility/MeetingAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"

namespace murmory::ai {

class ZoomAXAdapter : public MeetingAXAdapter {
 public:
  ZoomAXAdapter(MeetingAXSelectors::Zoom selectors, MeetingRosterConfiguration configuration);

  MeetingPlatform platform() const override { return MeetingPlatform::zoom; }
  bool needsWebContentAccessibility() const override { return false; }
  using MeetingAXAdapter::snapshot;
  RosterSnapshot snapshot(AXElementReader& reader, double time, bool includeRoster) override;

  // A tile's text: an optional name prefix, the name, then the state pieces; none when it is no
  // tile's. A tile of the second tile role needs the prefix.
  std::optional<AXTileReading> parseTile(std::string_view text, const std::optional<std::string>& role) const;
  // A panel row that heads a section rather than naming a person.
  bool isHeader(const std::vector<std::string>& identifiers, const std::string& label) const;

 private:
  struct FoundPanel {
    AXElementHandle outline;
    std::optional<std::int64_t> titleCount;  // from a "Participants (n)" window title
  };
  struct PanelRead {
    std::vector<RosterSnapshot::Entry> entries;
    std::vector<std::string> speakingNames;
    std::optional<std::int64_t> headerCount;
  };

  bool isPreferred(const AXElementAttributes& window) const;
  std::vector<AXElementHandle> orderedWindows(AXElementReader& reader) const;
  std::optional<FoundPanel> findPanel(const std::vector<AXElementHandle>& windows, AXElementReader& reader) const;
  PanelRead readPanel(const AXElementHandle& outline, AXElementReader& reader) const;
  std::vector<AXElementHandle> findTiles(const std::vector<AXElementHandle>& windows, AXElementReader& reader) const;

  MeetingAXSelectors::Zoom selectors_;
  MeetingRosterConfiguration configuration_;
  AXSearchCache<std::optional<FoundPanel>> panelCache_;
  AXSearchCache<std::vector<AXElementHandle>> tileCache_;
};

}  // namespace murmory::ai
