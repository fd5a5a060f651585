#pragma once
// One published piece of a recording's action items while a long meeting is read topic by topic:
// a topic's new action-item lines under the topic's heading, or a restart that withdraws what was
// announced before.
#include <cstdint>
#include <string>
#include <vector>

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::ai {

struct ActionItemsPart {
  enum class Kind { topic, restart };
  Kind kind = Kind::restart;
  std::string heading;             // topic
  std::vector<std::string> lines;  // topic

  static ActionItemsPart topic(std::string heading, std::vector<std::string> lines) {
    return {Kind::topic, std::move(heading), std::move(lines)};
  }
  static ActionItemsPart restart() { return {}; }

  static constexpr const char* notificationName = "Murmory.aiActionItemsPartReady";
  static constexpr const char* userInfoKey = "part";
  static constexpr const char* recordingIdKey = "recordingId";

  // Posts the notification with "recordingId" and "part" (this value, as a typed record).
  void post(std::int64_t recordingId) const;
  void post(std::int64_t recordingId, platform::NotificationCenter& center) const;
  bool operator==(const ActionItemsPart&) const = default;
};

}  // namespace murmory::ai
