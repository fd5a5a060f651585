#pragma once
// Reads a Microsoft Teams call from the app's element tree (web content, in the Teams app or a
// browser): the participants panel (rows with role, self, mute and speaking chips; section headers
// with head counts, the lobby left out), the video tiles (names cut out of labels, self tiles,
// speaking chips or outlines), and the call clock, whose standing still for more than 6 s means the
// window is frozen and shows nothing current. What it looks for is the selector table's; the name
// rules are TeamsParticipantNames'. Not thread-safe: one look at a time from the monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/Accessibility/MeetingAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"

namespace murmory::ai {

class TeamsAXAdapter : public MeetingAXAdapter {
 public:
  TeamsAXAdapter(MeetingAXSelectors::Teams selectors, MeetingRosterConfiguration configuration);

  MeetingPlatform platform() const override { return MeetingPlatform::teams; }
  bool needsWebContentAccessibility() const override { return true; }
  using MeetingAXAdapter::snapshot;
  RosterSnapshot snapshot(AXElementReader& reader, double time, bool includeRoster) override;

 private:
  struct Tile {
    AXElementHandle element;
    AXElementHandle window;
    std::string name;
    bool isSelf = false;
  };
  struct HeadCount {
    std::int64_t count = 0;
    std::int64_t sections = 0;
  };
  struct PanelRead {
    std::vector<AXTileReading> rows;
    std::optional<HeadCount> inCallCount;
  };

  std::vector<AXElementHandle> orderedWindows(AXElementReader& reader) const;
  std::optional<AXElementHandle> findPanel(const std::vector<AXElementHandle>& windows, AXElementReader& reader) const;
  PanelRead readPanel(const AXElementHandle& panel, AXElementReader& reader) const;
  std::optional<std::string> avatarName(const AXElementHandle& row, AXElementReader& reader) const;
  bool isHeader(const AXElementAttributes& attributes) const;
  bool isWaitingSection(const AXElementHandle& element, const AXElementAttributes& attributes,
                        AXElementReader& reader) const;
  std::optional<AXElementHandle> findHeadCount(const std::vector<AXElementHandle>& windows,
                                               AXElementReader& reader) const;
  std::optional<std::int64_t> readHeadCount(const AXElementHandle& element, AXElementReader& reader) const;
  std::vector<Tile> findTiles(const std::vector<AXElementHandle>& windows, AXElementReader& reader) const;
  // The tile's label with badges split off and the user's own prefix cut.
  std::string workingLabel(const AXElementAttributes& attributes, bool* cutSelfPrefix = nullptr) const;
  bool hasSpeakingBorder(const AXElementHandle& tile, AXElementReader& reader) const;
  bool isFrozen(const std::vector<AXElementHandle>& windows, AXElementReader& reader, double time);
  void updateHeadCount(const PanelRead& read, const std::vector<AXElementHandle>& windows, AXElementReader& reader,
                       double time);

  MeetingAXSelectors::Teams selectors_;
  MeetingRosterConfiguration configuration_;
  AXSearchCache<std::optional<AXElementHandle>> panelCache_;
  AXSearchCache<std::vector<Tile>> tileCache_;
  AXSearchCache<std::optional<AXElementHandle>> headCountCache_;
  AXSearchCache<std::optional<AXElementHandle>> clockCache_;
  // The best in-call count seen; replaced only by one read from at least as many sections.
  std::optional<HeadCount> headCount_;
  struct Clock {
    std::string text;
    double changed = 0;
  };
  std::optional<Clock> clock_;
  struct PanelSpeaking {
    std::vector<std::string> names;
    double time = 0;
  };
  std::optional<PanelSpeaking> panelSpeaking_;
};

}  // namespace murmory::ai
