#pragma once
// The frame every meeting-app adapter shares: the adapter interface the monitor calls for one look,
// the time-limited cache in which an adapter keeps the containers it found, and the assembly of a
// look from what the participant panel and the video tiles showed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/Accessibility/AXElementReader.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {

class MeetingAXAdapter {
 public:
  virtual ~MeetingAXAdapter() = default;
  virtual MeetingPlatform platform() const = 0;
  // The monitor switches web-content accessibility on for the app so that the page shows in the tree.
  virtual bool needsWebContentAccessibility() const = 0;
  // One look at `time` (the monitor's host clock); `includeRoster` reads the full participant list.
  virtual RosterSnapshot snapshot(AXElementReader& reader, double time, bool includeRoster) = 0;
  RosterSnapshot snapshot(AXElementReader& reader, double time) { return snapshot(reader, time, true); }
};

// Keeps the result of a search (an absence or an empty list included) for `interval` seconds of
// look time; a clock that went back, or a result that fails the adapter's own test, searches again.
template <class Value>
class AXSearchCache {
 public:
  explicit AXSearchCache(double interval) : interval_(interval) {}

  const Value& value(double at, const std::function<bool(const Value&)>& stillValid,
                     const std::function<Value()>& search) {
    const bool fresh = searched_ && lastSearch_ <= at && at - lastSearch_ < interval_;
    if (!fresh || (stillValid && !stillValid(value_))) {
      value_ = search();
      lastSearch_ = at;
      searched_ = true;
    }
    return value_;
  }

 private:
  double interval_;
  // Plain members rather than optionals: a search that found nothing is a stored value too.
  bool searched_ = false;
  Value value_{};
  double lastSearch_ = 0;
};

// One video tile, or a Teams row read in the same form.
struct AXTileReading {
  RosterSnapshot::Entry entry;
  bool isSpeaking = false;
};

struct AXSnapshotAssembler {
  // The look: speaking tiles then the panel's speaking names (repeats dropped); the panel's rows
  // (self marked where a self tile shows exactly that label) or else the tiles; the list counts as
  // visible only from a complete panel.
  static RosterSnapshot assemble(double time, const std::optional<std::vector<RosterSnapshot::Entry>>& panel,
                                 bool panelComplete, const std::vector<std::string>& panelSpeaking,
                                 const std::vector<AXTileReading>& tiles, bool tilesFound);
};

// The adapter that reads a platform's app, chosen once per monitor from the running app's bundle
// identifier: Zoom by identifier prefix (exact), Teams by identifier (blind to case and
// diacritics), Meet by browser family (Chromium tried first); none without a table, for an app the
// table does not list, or for Meet without an identifier.
struct MeetingAXAdapters {
  static std::shared_ptr<MeetingAXAdapter> make(MeetingPlatform platform, const std::optional<std::string>& bundleID,
                                                const std::optional<MeetingAXSelectors>& selectors,
                                                const MeetingRosterConfiguration& configuration);
};

}  // namespace murmory::ai
