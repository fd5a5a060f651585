// Key details (values shown on shared screens and slides) and their per-recording state.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/LibraryUpkeep.h"
#include "Database/Internal/ResetAfterUse.h"
#include "Database/KeyDetailStore.h"
#include "Database/Internal/StoreValues.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

void detail::createKeyDetailTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS key_details (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    ordinal INTEGER NOT NULL,\n"
      "    category TEXT NOT NULL,\n"
      "    name TEXT NOT NULL,\n"
      "    why TEXT NOT NULL DEFAULT '',\n"
      "    value TEXT NOT NULL,\n"
      "    kind TEXT NOT NULL,\n"
      "    source TEXT NOT NULL,\n"
      "    source_id INTEGER NOT NULL,\n"
      "    source_ordinal INTEGER NOT NULL,\n"
      "    first_t_ms INTEGER NOT NULL,\n"
      "    appearances_json TEXT NOT NULL DEFAULT '[]',\n"
      "    ai_named INTEGER NOT NULL DEFAULT 0,\n"
      "    created_at REAL NOT NULL,\n"
      "    needs_check INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS key_detail_state (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    version INTEGER NOT NULL,\n"
      "    ai_named INTEGER NOT NULL DEFAULT 0,\n"
      "    item_count INTEGER NOT NULL DEFAULT 0,\n"
      "    source_signature TEXT NOT NULL DEFAULT '',\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_key_details_recording ON key_details(recording_id, ordinal)");
  const auto columns = db.columnNames("key_details");
  if (std::find(columns.begin(), columns.end(), "needs_check") == columns.end()) {
    db.exec("ALTER TABLE key_details ADD COLUMN needs_check INTEGER NOT NULL DEFAULT 0");
  }
}

void detail::deleteKeyDetailRows(std::int64_t recordingId, Connection& db) {
  runForRecording(db, {"DELETE FROM key_details WHERE recording_id = ?", "DELETE FROM key_detail_state WHERE recording_id = ?"},
                  recordingId);
}

}  // namespace murmory::db

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& keyDetailLogger() {
  static const platform::Logger log("Slides");
  return log;
}

std::string keyDetailAppearancesJSON(const std::vector<DatabaseManager::SlideAppearance>& appearances) {
  try {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& appearance : appearances) array.push_back({appearance.startMs, appearance.endMs});
    return array.dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

std::vector<DatabaseManager::SlideAppearance> keyDetailAppearances(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return {};
  // The whole text must be an array of arrays of numbers; anything else reads as no appearances.
  for (const auto& inner : json) {
    if (!inner.is_array()) return {};
    for (const auto& number : inner) {
      if (!number.is_number()) return {};
    }
  }
  std::vector<DatabaseManager::SlideAppearance> appearances;
  for (const auto& inner : json) {
    if (inner.size() != 2) continue;
    auto toInt64 = [](const nlohmann::json& number) -> std::int64_t {
      if (number.is_number_integer()) return number.get<std::int64_t>();
      const double value = number.get<double>();
      if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) return 0;
      return static_cast<std::int64_t>(value);
    };
    appearances.push_back({toInt64(inner[0]), toInt64(inner[1])});
  }
  return appearances;
}

std::int64_t numberOr(const platform::sqlite::Statement& stmt, int column, std::int64_t fallback) {
  return column::integer(stmt, column).value_or(fallback);
}

std::string sourceSignature(std::int64_t recordingId, DatabaseManager::Connection& db) {
  auto countAndLargest = [&](std::string_view sql) {
    auto stmt = db.prepare(sql);
    stmt.bind(1, recordingId);
    if (!stmt.step()) return std::make_pair<std::int64_t, std::int64_t>(0, 0);
    return std::make_pair(numberOr(stmt, 0, 0), numberOr(stmt, 1, 0));
  };
  const auto [screens, largestScreen] =
      countAndLargest("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM screen_captures WHERE recording_id = ?");
  const auto [slides, largestSlide] =
      countAndLargest("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM slides WHERE recording_id = ?");
  return "s" + std::to_string(screens) + ":" + std::to_string(largestScreen) + "|d" + std::to_string(slides) + ":" +
         std::to_string(largestSlide);
}

}  // namespace

bool KeyDetailStore::replaceKeyDetails(std::int64_t recordingId, int version, bool aiNamed,
                                        const std::string& signature, const std::vector<KeyDetailRecord>& details) {
  bool written = false;
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    // A result made from screens or slides that changed meanwhile is not stored; the caller sees the
    // new signature on its next check and extracts again.
    if (recordingExists(db, recordingId) && sourceSignature(recordingId, db) == signature) {
      detail::deleteKeyDetailRows(recordingId, db);
      const double now = platform::secondsSince1970(std::chrono::system_clock::now());
      auto insert = db.prepare(
          "INSERT INTO key_details\n"
          "    (recording_id, ordinal, category, name, why, value, kind, source, source_id, source_ordinal,\n"
          "     first_t_ms, appearances_json, ai_named, created_at, needs_check)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const auto& detail : details) {
        insert.reset();
        insert.bindAll(recordingId, detail.ordinal, detail.category, detail.name, detail.why, detail.value, detail.kind,
                       detail.source, detail.sourceId, detail.sourceOrdinal, detail.firstTimeMs,
                       keyDetailAppearancesJSON(detail.appearances), detail.aiNamed, now, detail.needsCheck);
        insert.run();
      }
      db.prepare(
            "INSERT INTO key_detail_state (recording_id, version, ai_named, item_count, source_signature, updated_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?)")
          .bindAll(recordingId, version, aiNamed, static_cast<std::int64_t>(details.size()), signature, now)
          .run();
      written = true;
    }
    transaction.commit();
  }
  keyDetailLogger().info("Key details for recording {}: {} saved, AI named {}, written {}", pub(recordingId),
                         pub(written ? details.size() : std::size_t{0}), pub(aiNamed), pub(written));
  return written;
}

std::vector<DatabaseManager::StoredKeyDetail> KeyDetailStore::keyDetails(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  auto stmt = db.prepare(
      "SELECT id, ordinal, category, name, why, value, kind, source, source_id, source_ordinal,\n"
      "       first_t_ms, appearances_json, ai_named, needs_check\n"
      "FROM key_details WHERE recording_id = ? ORDER BY ordinal, id");
  stmt.bind(1, recordingId);
  std::vector<StoredKeyDetail> details;
  while (stmt.step()) {
    const auto id = column::integer(stmt, 0);
    const auto ordinal = column::integer(stmt, 1);
    auto value = column::text(stmt, 5);
    if (!id || !ordinal || !value) continue;
    StoredKeyDetail detail;
    detail.id = *id;
    detail.recordingId = recordingId;
    KeyDetailRecord& record = detail.record;
    record.ordinal = clampToInt(*ordinal);
    record.category = column::text(stmt, 2).value_or("other");
    record.name = column::text(stmt, 3).value_or("");
    record.why = column::text(stmt, 4).value_or("");
    record.value = std::move(*value);
    record.kind = column::text(stmt, 6).value_or("other");
    record.source = column::text(stmt, 7).value_or("screen");
    record.sourceId = numberOr(stmt, 8, 0);
    record.sourceOrdinal = clampToInt(numberOr(stmt, 9, 0));
    record.firstTimeMs = numberOr(stmt, 10, 0);
    record.appearances = keyDetailAppearances(column::text(stmt, 11).value_or("[]"));
    record.aiNamed = numberOr(stmt, 12, 0) != 0;
    record.needsCheck = numberOr(stmt, 13, 0) != 0;
    details.push_back(std::move(detail));
  }
  return details;
}

std::vector<std::string> KeyDetailStore::keyDetailValues(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return {};
  std::string places;
  for (std::size_t i = 0; i < kinds.size(); ++i) places += i == 0 ? "?" : ", ?";
  auto held = lock();
  Connection& db = connection(held);
  auto stmt = db.prepare("SELECT DISTINCT value FROM key_details WHERE kind IN (" + places + ") ORDER BY value");
  for (std::size_t i = 0; i < kinds.size(); ++i) stmt.bind(static_cast<int>(i + 1), kinds[i]);
  std::vector<std::string> values;
  while (stmt.step()) {
    if (auto value = column::text(stmt, 0)) values.push_back(std::move(*value));
  }
  return values;
}

std::optional<std::int64_t> KeyDetailStore::keyDetailChangeStamp() {
  auto reader = this->reader();
  auto& stmt = reader.statement("SELECT value FROM library_upkeep WHERE name = ?");
  ResetAfterUse resetAfterUse{stmt};
  stmt.bind(1, upkeep::keyDetailChanges);
  if (!stmt.step()) return std::nullopt;
  return stmt.columnOptionalInt64(0);
}

std::optional<DatabaseManager::KeyDetailState> KeyDetailStore::keyDetailState(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  auto stmt =
      db.prepare("SELECT version, ai_named, item_count, source_signature, updated_at FROM key_detail_state WHERE recording_id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  KeyDetailState state;
  state.version = clampToInt(numberOr(stmt, 0, 0));
  state.aiNamed = numberOr(stmt, 1, 0) != 0;
  state.itemCount = clampToInt(numberOr(stmt, 2, 0));
  state.sourceSignature = column::text(stmt, 3).value_or("");
  state.updatedAt = column::date(stmt, 4).value_or(platform::Date{});
  return state;
}

std::string KeyDetailStore::keyDetailSourceSignature(std::int64_t recordingId) {
  auto held = lock();
  return sourceSignature(recordingId, connection(held));
}

std::vector<std::int64_t> KeyDetailStore::recordingIdsNeedingKeyDetails(int version) {
  auto held = lock();
  Connection& db = connection(held);
  auto stmt = db.prepare(
      "SELECT DISTINCT r.recording_id FROM (\n"
      "    SELECT recording_id FROM screen_captures\n"
      "    UNION SELECT recording_id FROM slides\n"
      ") r\n"
      "LEFT JOIN key_detail_state k ON k.recording_id = r.recording_id\n"
      "WHERE k.recording_id IS NULL OR k.version != ? OR k.ai_named = 0\n"
      "ORDER BY r.recording_id DESC");
  stmt.bind(1, version);
  std::vector<std::int64_t> ids;
  while (stmt.step()) {
    if (auto id = column::integer(stmt, 0)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace murmory::db
