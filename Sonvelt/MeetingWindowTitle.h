#pragma once
// The text rules that turn a meeting app's window titles into a meeting name: which title belongs
// to a known meeting service, and what is left of a title once the browser's and the app's
// decoration is stripped. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::sonvelt {

struct MeetingWindowTitle {
  MeetingWindowTitle() = delete;

  struct Match {
    std::string service;  // the service's display name ("Google Meet", "Zoom", ...)
    std::string title;    // the matching title, unchanged
    bool operator==(const Match&) const = default;
  };

  // The first title, by service priority and then list order, that belongs to a meeting service.
  static std::optional<Match> meeting(const std::vector<std::string>& titles);
  // The title without trailing browser, tab-indicator or app-name decoration; never empty unless
  // the title given was empty.
  static std::string cleaned(std::string_view title, const std::optional<std::string>& appName = std::nullopt);
};

}  // namespace murmory::sonvelt
