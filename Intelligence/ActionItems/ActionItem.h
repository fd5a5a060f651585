#pragma once
// One stored action item of a recording as the rest of the system and the views use it: the task
// as the model answered it, its owner and due text, and the state only the user sets (done or
// dismissed, whether the item is theirs). Built from and turned back into the store's row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Database/ActionItemRecords.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {

struct ActionItem {
  enum class Status { open, done, dismissed };

  std::int64_t id = 0;  // negative: made by a merge, not yet numbered by the store
  std::int64_t recordingId = 0;
  int position = 0;
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  Status status = Status::open;
  std::optional<bool> mineOverride;  // the user's choice; absent: ownership follows the owner text
  std::optional<platform::Date> completedAt;
  std::string matchKey;
  bool fromEarlierExtraction = false;  // kept only because the user marked it done or dismissed it

  ActionItem() = default;
  ActionItem(std::int64_t id, std::int64_t recordingId, int position, std::string text,
             std::optional<std::string> owner, std::optional<std::string> due, Status status,
             std::optional<bool> mineOverride, std::optional<platform::Date> completedAt, std::string matchKey,
             bool fromEarlierExtraction);
  // An unknown status text reads as open.
  explicit ActionItem(const db::ActionItemRow& row);

  db::ActionItemRow row() const;
  bool isDone() const { return status == Status::done; }
  bool operator==(const ActionItem&) const = default;

  // "Murmory.actionItemsDidChange", user info {"recordingId": id}: posted after every reconcile
  // that reached the store.
  static constexpr const char* didChangeNotification = "Murmory.actionItemsDidChange";
  static constexpr const char* recordingIdKey = "recordingId";
};

std::string_view rawValue(ActionItem::Status status);
// Exact, case-sensitive; none for any other text.
std::optional<ActionItem::Status> actionItemStatus(std::string_view text);

}  // namespace murmory::ai
