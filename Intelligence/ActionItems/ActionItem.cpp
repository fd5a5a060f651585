#include "Intelligence/ActionItems/ActionItem.h"

namespace murmory::ai {

std::string_view rawValue(ActionItem::Status status) {
  switch (status) {
    case ActionItem::Status::open: return "open";
    case ActionItem::Status::done: return "done";
    case ActionItem::Status::dismissed: return "dismissed";
  }
  return "open";
}

std::optional<ActionItem::Status> actionItemStatus(std::string_view text) {
  for (auto status : {ActionItem::Status::open, ActionItem::Status::done, ActionItem::Status::dismissed})
    if (rawValue(status) == text) return status;
  return std::nullopt;
}

ActionItem::ActionItem(std::int64_t id, std::int64_t recordingId, int position, std::string text,
                       std::optional<std::string> owner, std::optional<std::string> due, Status status,
                       std::optional<bool> mineOverride, std::optional<platform::Date> completedAt,
                       std::string matchKey, bool fromEarlierExtraction)
    : id(id),
      recordingId(recordingId),
      position(position),
      text(std::move(text)),
      owner(std::move(owner)),
      due(std::move(due)),
      status(status),
      mineOverride(mineOverride),
      completedAt(completedAt),
      matchKey(std::move(matchKey)),
      fromEarlierExtraction(fromEarlierExtraction) {}

ActionItem::ActionItem(const db::ActionItemRow& row)
    : ActionItem(row.id, row.recordingId, row.position, row.text, row.owner, row.due,
                 actionItemStatus(row.status).value_or(Status::open), row.mineOverride, row.completedAt, row.matchKey,
                 row.fromEarlierExtraction) {}

db::ActionItemRow ActionItem::row() const {
  return db::ActionItemRow{id,    recordingId,  position,    text,     owner,
                           due,   std::string(rawValue(status)), mineOverride, completedAt, matchKey,
                           fromEarlierExtraction};
}

}  // namespace murmory::ai
