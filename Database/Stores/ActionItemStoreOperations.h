#pragma once
// Action items of recordings. DatabaseManager's part for them: the manager derives from this class,
// and its operations are safe from any thread as the manager's are. A caller includes
// Database/ActionItemStore.h, which brings the manager and the records these operations read and
// write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class ActionItemStore : public virtual DatabaseCore {
 public:
  using ActionItemRow = db::ActionItemRow;
  using ActionItemMeetingRow = db::ActionItemMeetingRow;
  using ActionItemSetInfo = db::ActionItemSetInfo;
  // Receives the stored items in stored order and returns the complete new list in display order.
  // It runs inside the manager's transaction, so it must be quick and must not call the manager.
  using ActionItemMerge = std::function<std::vector<ActionItemRow>(const std::vector<ActionItemRow>&)>;

  // Replaces the recording's items with what `merge` returns (positions 0, 1, ...; a row keeps its
  // id only when it carries one of the stored ids) and records the hash and parser version. None,
  // with nothing written, when the recording is gone.
  std::optional<std::vector<ActionItemRow>> reconcileActionItems(std::int64_t recordingId, const std::string& sourceHash,
                                                                 int parserVersion, const ActionItemMerge& merge);
  std::vector<ActionItemRow> actionItems(std::int64_t recordingId);
  std::optional<ActionItemSetInfo> actionItemSetInfo(std::int64_t recordingId);
  std::map<std::int64_t, ActionItemSetInfo> actionItemSetInfos();
  // Items of existing recordings, newest recording first, then by position; only the given
  // statuses when a set is passed (an empty set gives nothing).
  std::vector<ActionItemMeetingRow> allActionItemsWithMeetings(const std::optional<std::set<std::string>>& statuses);
  int openActionItemCount();
  // Each recording's own participant (the first one marked as self).
  std::map<std::int64_t, std::string> meetingSelfNames();
  // These return the item's recording, or none when no item has that id.
  std::optional<std::int64_t> setActionItemStatus(std::int64_t id, const std::string& status,
                                                  std::optional<Date> completedAt);
  std::optional<std::int64_t> setActionItemMineOverride(std::int64_t id, std::optional<bool> mine);

 protected:
  ActionItemStore() = default;
};

}  // namespace murmory::db
