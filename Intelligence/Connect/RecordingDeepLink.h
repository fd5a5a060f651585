#pragma once
// The link that opens one recording in the application at a position:
// "murmory://recording/<id>?t=<whole seconds>".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

struct RecordingDeepLink {
  std::int64_t recordingId = 0;
  double seconds = 0;

  // The link text. Whole seconds are 0 for a position that is NaN, infinite or negative; a
  // position of 2^63 seconds or more is written as the largest 64-bit value.
  static std::string text(std::int64_t recordingId, double seconds);
  // The whole seconds a link carries for `seconds`, by the rule above.
  static std::int64_t wholeSeconds(double seconds);
  std::string url() const { return text(recordingId, seconds); }
  // The link a URL names, or none when it is no recording link. A bad position reads as 0.
  static std::optional<RecordingDeepLink> parse(std::string_view url);
  bool operator==(const RecordingDeepLink&) const = default;
};

// Holds back the same link opened again within `window` seconds of the last time it was let through.
// A plain value; its owner calls it from one place at a time.
class RecordingDeepLinkRepeatFilter {
 public:
  explicit RecordingDeepLinkRepeatFilter(double window) : window_(window) {}
  bool shouldOpen(const RecordingDeepLink& link, std::chrono::system_clock::time_point at);

 private:
  double window_;
  std::optional<std::pair<RecordingDeepLink, std::chrono::system_clock::time_point>> last_;
};

}  // namespace murmory::ai
