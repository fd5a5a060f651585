#pragma once
// The reader of a running meeting app, on the desktop's accessibility service. Its calls are made
// on the accessibility thread (the monitor posts each look there); the app is sought again until it
// registers (a browser registers late, and holds the microphone in a child process).
#include <cstdint>
#include <optional>

#include "Intelligence/MeetingRoster/Accessibility/AXElementReader.h"

namespace murmory::ai {

class LiveAXElementReader : public LiveAXElementReading {
 public:
  LiveAXElementReader(std::int32_t pid, float messagingTimeout);

  std::vector<AXElementHandle> windows() override;
  std::optional<AXElementAttributes> attributes(const AXElementHandle& element) override;
  std::vector<AXElementHandle> children(const AXElementHandle& element) override;
  std::optional<AXRect> frame(const AXElementHandle& element) override;
  // Once per process id for the program's life, unless forced.
  void enableWebContentAccessibility(bool force) override;

 private:
  std::optional<AXElementHandle> application();

  std::int32_t pid_;
  float messagingTimeout_;
  std::optional<AXElementHandle> application_;
};

}  // namespace murmory::ai
