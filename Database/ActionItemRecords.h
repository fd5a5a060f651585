#pragma once
// A recording's action items as stored, and with the meeting they came from. Defined apart from
// DatabaseManager (which names them under the same names) so that code using only the records need
// not include the manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

struct ActionItemRow {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  int position = 0;  // 0-based place in the recording's list
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::string status;                // "open", "done" or "dismissed"
  std::optional<bool> mineOverride;  // absent: follows the owner
  std::optional<Date> completedAt;
  std::string matchKey;
  bool fromEarlierExtraction = false;
  bool operator==(const ActionItemRow&) const = default;
};

struct ActionItemMeetingRow {
  ActionItemRow item;
  std::string recordingTitle;
  Date recordingDate;
  std::optional<std::string> appName;
  bool operator==(const ActionItemMeetingRow&) const = default;
};

struct ActionItemSetInfo {
  std::string sourceHash;
  int parserVersion = 0;
  bool operator==(const ActionItemSetInfo&) const = default;
};

}  // namespace murmory::db
