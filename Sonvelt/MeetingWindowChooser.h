#pragma once
// Which of a meeting app's windows is the meeting: drops windows that cannot be one, rates the
// rest by their titles and orders them best first. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::sonvelt {

struct MeetingWindowChooser {
  MeetingWindowChooser() = delete;

  struct Window {
    std::uint32_t id = 0;
    std::optional<std::string> title;
    double width = 0;
    double height = 0;
    std::optional<std::string> appName;
    bool operator==(const Window&) const = default;
  };

  // Ordered by raw value: fallback < likely < meeting.
  enum class Confidence : int { fallback = 0, likely = 1, meeting = 2 };
  static std::optional<Confidence> confidence(int rawValue);
  static std::string_view name(Confidence confidence);

  struct Choice {
    Window window;
    Confidence confidence = Confidence::fallback;
    bool operator==(const Choice&) const = default;
  };

  // The windows that can be a meeting window, in input order.
  static std::vector<Window> candidates(const std::vector<Window>& windows);
  // Every candidate with its confidence, best first (confidence, then area; ties keep input order).
  static std::vector<Choice> ranked(const std::vector<Window>& windows, std::string_view bundleId);
  // The first of ranked(), or nothing.
  static std::optional<Choice> choose(const std::vector<Window>& windows, std::string_view bundleId);
};

inline bool operator<(MeetingWindowChooser::Confidence a, MeetingWindowChooser::Confidence b) {
  return static_cast<int>(a) < static_cast<int>(b);
}

}  // namespace murmory::sonvelt
