#pragma once
// How the meeting-app adapters read another application's element tree: its windows, an element's
// attributes (one request), its children and its frame. The live reader answers from the running
// app through the desktop's accessibility service; the fixture reader from a recorded tree.
// Never throws: an element that cannot be read gives none or an empty list.
#include <optional>
#include <vector>

#include "Platform/AccessibilityElement.h"

namespace murmory::ai {

using platform::AXElementAttributes;
using platform::AXElementHandle;
using platform::AXRect;

class AXElementReader {
 public:
  virtual ~AXElementReader() = default;
  virtual std::vector<AXElementHandle> windows() = 0;
  virtual std::optional<AXElementAttributes> attributes(const AXElementHandle& element) = 0;
  virtual std::vector<AXElementHandle> children(const AXElementHandle& element) = 0;
  // In window coordinates; none when unknown.
  virtual std::optional<AXRect> frame(const AXElementHandle&) { return std::nullopt; }
};

// The reader of a running app, whose calls are made on the desktop's accessibility thread only.
class LiveAXElementReading : public AXElementReader {
 public:
  // Asks the app to build its web content's tree: the first time per process, or when forced.
  virtual void enableWebContentAccessibility(bool force) = 0;
};

}  // namespace murmory::ai
