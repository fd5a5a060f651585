// The action items of each recording and the fingerprint of the text they were parsed from.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/StoreTables.h"
#include "Database/ActionItemStore.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

void detail::createActionItemTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS action_items (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    position INTEGER NOT NULL,\n"
      "    text TEXT NOT NULL,\n"
      "    owner TEXT,\n"
      "    due TEXT,\n"
      "    status TEXT NOT NULL DEFAULT 'open',\n"
      "    mine_override INTEGER,\n"
      "    completed_at REAL,\n"
      "    match_key TEXT NOT NULL,\n"
      "    from_earlier INTEGER NOT NULL DEFAULT 0,\n"
      "    created_at REAL NOT NULL,\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS action_item_sets (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    source_hash TEXT NOT NULL,\n"
      "    parser_version INTEGER NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_action_items_recording ON action_items(recording_id, position)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_action_items_status ON action_items(status)");
}

void detail::deleteActionItemRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM action_items WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM action_item_sets WHERE recording_id = ?").bind(1, recordingId).run();
}

namespace {

const platform::Logger& actionItemLogger() {
  static const platform::Logger log("ActionItems");
  return log;
}

int clampedInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The item of the first eleven columns (id, recording_id, position, text, owner, due, status,
// mine_override, completed_at, match_key, from_earlier), or none when a required value is missing.
std::optional<DatabaseManager::ActionItemRow> actionItemRow(const platform::sqlite::Statement& stmt) {
  const auto id = column::strictInteger(stmt, 0);
  const auto recordingId = column::strictInteger(stmt, 1);
  auto text = column::text(stmt, 3);
  auto status = column::text(stmt, 6);
  auto matchKey = column::text(stmt, 9);
  if (!id || !recordingId || !text || !status || !matchKey) return std::nullopt;
  DatabaseManager::ActionItemRow row;
  row.id = *id;
  row.recordingId = *recordingId;
  row.position = clampedInt(column::integer(stmt, 2).value_or(0));
  row.text = std::move(*text);
  row.owner = column::text(stmt, 4);
  row.due = column::text(stmt, 5);
  row.status = std::move(*status);
  if (const auto mine = column::integer(stmt, 7)) row.mineOverride = *mine != 0;
  row.completedAt = column::date(stmt, 8);
  row.matchKey = std::move(*matchKey);
  row.fromEarlierExtraction = column::integer(stmt, 10).value_or(0) != 0;
  return row;
}

std::optional<std::int64_t> actionItemRecordingId(std::int64_t itemId, platform::sqlite::Connection& db) {
  auto stmt = db.prepare("SELECT recording_id FROM action_items WHERE id = ?");
  stmt.bind(1, itemId);
  if (!stmt.step()) return std::nullopt;
  return column::strictInteger(stmt, 0);
}

// The core's date column: its text form, else seconds since 1970, else 1970 itself.
platform::Date recordingDate(const platform::sqlite::Statement& stmt, int col) {
  if (const auto text = column::text(stmt, col)) {
    if (const auto date = platform::parseDatabaseDate(*text)) return *date;
  }
  if (const auto date = column::date(stmt, col)) return *date;
  return platform::Date{};
}

std::vector<DatabaseManager::ActionItemRow> actionItemRows(std::int64_t recordingId, platform::sqlite::Connection& db) {
  auto stmt = db.prepare(
      "SELECT id, recording_id, position, text, owner, due, status, mine_override, completed_at,\n"
      "       match_key, from_earlier\n"
      "FROM action_items WHERE recording_id = ? ORDER BY position, id");
  stmt.bind(1, recordingId);
  std::vector<ActionItemRow> rows;
  while (stmt.step())
    if (auto row = actionItemRow(stmt)) rows.push_back(std::move(*row));
  return rows;
}

}  // namespace

std::optional<std::vector<DatabaseManager::ActionItemRow>> ActionItemStore::reconcileActionItems(
    std::int64_t recordingId, const std::string& sourceHash, int parserVersion, const ActionItemMerge& merge) {
  std::optional<std::vector<ActionItemRow>> result;
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    if (detail::libraryHasRecording(recordingId, db)) {
      const std::vector<ActionItemRow> stored = actionItemRows(recordingId, db);
      std::vector<ActionItemRow> merged = merge(stored);
      const double now = platform::secondsSince1970(std::chrono::system_clock::now());
      std::set<std::int64_t> storedIds;
      for (const auto& row : stored) storedIds.insert(row.id);
      db.prepare("DELETE FROM action_items WHERE recording_id = ?").bind(1, recordingId).run();
      auto insert = db.prepare(
          "INSERT INTO action_items\n"
          "    (id, recording_id, position, text, owner, due, status, mine_override, completed_at,\n"
          "     match_key, from_earlier, created_at, updated_at)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (std::size_t i = 0; i < merged.size(); ++i) {
        ActionItemRow& row = merged[i];
        const bool keepsId = row.id > 0 && storedIds.count(row.id) != 0;
        insert.reset();
        if (keepsId) {
          insert.bind(1, row.id);
        } else {
          insert.bindNull(1);
        }
        insert.bind(2, recordingId);
        insert.bind(3, static_cast<std::int64_t>(i));
        insert.bind(4, row.text);
        insert.bind(5, row.owner);
        insert.bind(6, row.due);
        insert.bind(7, row.status);
        insert.bind(8, row.mineOverride);
        if (row.completedAt) {
          insert.bind(9, platform::secondsSince1970(*row.completedAt));
        } else {
          insert.bindNull(9);
        }
        insert.bind(10, row.matchKey);
        insert.bind(11, row.fromEarlierExtraction);
        insert.bind(12, now);
        insert.bind(13, now);
        insert.run();
        if (!keepsId) row.id = db.lastInsertRowId();
        row.recordingId = recordingId;
        row.position = static_cast<int>(i);
      }
      db.prepare("INSERT OR REPLACE INTO action_item_sets (recording_id, source_hash, parser_version) VALUES (?, ?, ?)")
          .bindAll(recordingId, sourceHash, static_cast<std::int64_t>(parserVersion))
          .run();
      result = std::move(merged);
    }
    transaction.commit();
  }
  if (result) {
    actionItemLogger().info("Action items saved for recording {}: {} rows", pub(recordingId), pub(result->size()));
  } else {
    actionItemLogger().info("Action items not saved: recording {} is gone", pub(recordingId));
  }
  return result;
}

std::vector<DatabaseManager::ActionItemRow> ActionItemStore::actionItems(std::int64_t recordingId) {
  auto held = lock();
  return actionItemRows(recordingId, connection(held));
}

std::optional<DatabaseManager::ActionItemSetInfo> ActionItemStore::actionItemSetInfo(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT source_hash, parser_version FROM action_item_sets WHERE recording_id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  auto hash = column::text(stmt, 0);
  if (!hash) return std::nullopt;
  return ActionItemSetInfo{std::move(*hash), clampedInt(column::integer(stmt, 1).value_or(0))};
}

std::map<std::int64_t, DatabaseManager::ActionItemSetInfo> ActionItemStore::actionItemSetInfos() {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT recording_id, source_hash, parser_version FROM action_item_sets");
  std::map<std::int64_t, ActionItemSetInfo> infos;
  while (stmt.step()) {
    const auto recordingId = column::strictInteger(stmt, 0);
    auto hash = column::text(stmt, 1);
    if (!recordingId || !hash) continue;
    infos[*recordingId] = ActionItemSetInfo{std::move(*hash), clampedInt(column::integer(stmt, 2).value_or(0))};
  }
  return infos;
}

std::vector<DatabaseManager::ActionItemMeetingRow> ActionItemStore::allActionItemsWithMeetings(
    const std::optional<std::set<std::string>>& statuses) {
  auto held = lock();
  Connection& db = connection(held);
  if (statuses && statuses->empty()) return {};
  std::string sql =
      "SELECT a.id, a.recording_id, a.position, a.text, a.owner, a.due, a.status, a.mine_override,\n"
      "       a.completed_at, a.match_key, a.from_earlier, r.title, r.date, r.app_name\n"
      "FROM action_items a JOIN recordings r ON r.id = a.recording_id";
  // Any number of statuses travel as one JSON array, so the statement never outgrows SQLite's
  // limit on parameters.
  if (statuses) sql += " WHERE a.status IN (SELECT value FROM json_each(?))";
  sql += " ORDER BY r.date DESC, a.recording_id DESC, a.position ASC";
  auto stmt = db.prepare(sql);
  if (statuses) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& status : *statuses) array.push_back(status);  // std::set: ascending order
    stmt.bind(1, array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::vector<ActionItemMeetingRow> rows;
  while (stmt.step()) {
    auto item = actionItemRow(stmt);
    auto title = column::text(stmt, 11);
    if (!item || !title) continue;
    rows.push_back({std::move(*item), std::move(*title), recordingDate(stmt, 12), column::text(stmt, 13)});
  }
  return rows;
}

int ActionItemStore::openActionItemCount() {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT COUNT(*) FROM action_items a JOIN recordings r ON r.id = a.recording_id\n"
      "WHERE a.status = 'open'");
  if (!stmt.step()) return 0;
  return clampedInt(column::integer(stmt, 0).value_or(0));
}

std::map<std::int64_t, std::string> ActionItemStore::meetingSelfNames() {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT recording_id, name FROM meeting_participants WHERE is_self = 1 ORDER BY rowid");
  std::map<std::int64_t, std::string> names;
  while (stmt.step()) {
    const auto recordingId = column::strictInteger(stmt, 0);
    auto name = column::text(stmt, 1);
    if (!recordingId || !name) continue;
    names.try_emplace(*recordingId, std::move(*name));
  }
  return names;
}

std::optional<std::int64_t> ActionItemStore::setActionItemStatus(std::int64_t id, const std::string& status,
                                                                 std::optional<Date> completedAt) {
  auto held = lock();
  Connection& db = connection(held);
  const Date now = std::chrono::system_clock::now();
  auto update = db.prepare("UPDATE action_items SET status = ?, completed_at = ?, updated_at = ? WHERE id = ?");
  update.bind(1, status);
  if (status == "done") {
    update.bind(2, platform::secondsSince1970(completedAt.value_or(now)));
  } else {
    update.bindNull(2);
  }
  update.bind(3, platform::secondsSince1970(now));
  update.bind(4, id);
  update.run();
  const auto recordingId = actionItemRecordingId(id, db);
  actionItemLogger().debug("Action item {} set to {}", pub(id), pub(status));
  return recordingId;
}

std::optional<std::int64_t> ActionItemStore::setActionItemMineOverride(std::int64_t id, std::optional<bool> mine) {
  auto held = lock();
  Connection& db = connection(held);
  db.prepare("UPDATE action_items SET mine_override = ?, updated_at = ? WHERE id = ?")
      .bindAll(mine, platform::secondsSince1970(std::chrono::system_clock::now()), id)
      .run();
  return actionItemRecordingId(id, db);
}

}  // namespace murmory::db
