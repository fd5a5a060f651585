#include "Intelligence/MeetingRoster/Accessibility/LiveAXElementReader.h"

#include <mutex>
#include <set>

#include "Platform/Accessibility.h"

namespace murmory::ai {

namespace {
platform::AccessibilityService& service() { return platform::AccessibilityService::shared(); }

// Processes whose web content was switched on; only grows.
struct EnabledProcesses {
  std::mutex mutex;
  std::set<std::int32_t> pids;
};
EnabledProcesses& enabledProcesses() {
  static EnabledProcesses processes;
  return processes;
}
}  // namespace

LiveAXElementReader::LiveAXElementReader(std::int32_t pid, float messagingTimeout)
    : pid_(pid), messagingTimeout_(messagingTimeout) {}

std::optional<AXElementHandle> LiveAXElementReader::application() {
  if (!application_) {
    service().setRequestTimeout(messagingTimeout_);
    application_ = service().application(pid_);
  }
  return application_;
}

std::vector<AXElementHandle> LiveAXElementReader::windows() {
  auto app = application();
  if (!app) return {};
  return service().windows(*app);
}

std::optional<AXElementAttributes> LiveAXElementReader::attributes(const AXElementHandle& element) {
  return service().attributes(element);
}

std::vector<AXElementHandle> LiveAXElementReader::children(const AXElementHandle& element) {
  return service().children(element);
}

std::optional<AXRect> LiveAXElementReader::frame(const AXElementHandle& element) { return service().frame(element); }

void LiveAXElementReader::enableWebContentAccessibility(bool force) {
  bool added = false;
  {
    auto& processes = enabledProcesses();
    std::lock_guard lock(processes.mutex);
    added = processes.pids.insert(pid_).second;
  }
  if (!added && !force) return;
  if (auto app = application()) service().requestWebContent(*app);
}

}  // namespace murmory::ai
