// Voice profiles (one per known person) and their voice samples.
#include <algorithm>
#include <cmath>
#include <set>
#include <variant>
#include <vector>

#include "Database/Internal/ColumnValues.h"
#include "Database/VoiceProfileStore.h"
#include "Database/Internal/StoreValues.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace {

// Deletes each listed profile that has no sample left.
void deleteVoiceProfilesWithoutSamples(DatabaseManager::Connection& db, const std::vector<std::int64_t>& profileIds) {
  auto stmt =
      db.prepare("DELETE FROM voice_profiles WHERE id = ? AND NOT EXISTS (SELECT 1 FROM voice_samples WHERE profile_id = ?)");
  for (std::int64_t id : profileIds) {
    stmt.reset();
    stmt.bindAll(id, id).run();
  }
}

}  // namespace

void detail::createVoiceProfileTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_profiles (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    name TEXT NOT NULL,\n"
      "    name_key TEXT NOT NULL UNIQUE,\n"
      "    created_at REAL NOT NULL,\n"
      "    updated_at REAL NOT NULL,\n"
      "    is_self INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_samples (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    profile_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    embedding BLOB NOT NULL,\n"
      "    speech_seconds REAL NOT NULL,\n"
      "    source TEXT NOT NULL,\n"
      "    platform TEXT,\n"
      "    model_id TEXT NOT NULL,\n"
      "    created_at REAL NOT NULL,\n"
      "    track TEXT NOT NULL DEFAULT 'call'\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_samples_profile ON voice_samples(profile_id, created_at)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_samples_recording ON voice_samples(recording_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_samples_model ON voice_samples(model_id)");
}

void detail::migrateVoiceProfileTables(Connection& db) {
  const auto& log = databaseLog();
  const auto profileColumns = db.columnNames("voice_profiles");
  if (std::find(profileColumns.begin(), profileColumns.end(), "is_self") == profileColumns.end()) {
    db.exec("ALTER TABLE voice_profiles ADD COLUMN is_self INTEGER NOT NULL DEFAULT 0");
    log.info("Migration: Added is_self column to voice_profiles table");
  }
  const auto sampleColumns = db.columnNames("voice_samples");
  if (std::find(sampleColumns.begin(), sampleColumns.end(), "track") == sampleColumns.end()) {
    db.exec("ALTER TABLE voice_samples ADD COLUMN track TEXT NOT NULL DEFAULT 'call'");
    log.info("Migration: Added track column to voice_samples table");
  }
}

void detail::deleteVoiceSampleRows(std::int64_t recordingId, Connection& db) {
  std::vector<std::int64_t> profileIds;
  {
    auto stmt = db.prepare("SELECT DISTINCT profile_id FROM voice_samples WHERE recording_id = ?");
    stmt.bind(1, recordingId);
    while (stmt.step()) {
      if (auto id = column::integer(stmt, 0)) profileIds.push_back(*id);
    }
  }
  db.prepare("DELETE FROM voice_samples WHERE recording_id = ?").bind(1, recordingId).run();
  deleteVoiceProfilesWithoutSamples(db, profileIds);
}

using platform::pub;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

double seconds(DatabaseManager::Date date) { return platform::secondsSince1970(date); }

DatabaseManager::Date dateColumn(const Statement& stmt, int column) {
  return column::date(stmt, column).value_or(DatabaseManager::Date{});
}

// Keys are kept in NFC so that a name typed with combining accents and one with precomposed
// letters find the same profile.
std::string canonicalKey(const std::string& nameKey) { return platform::unicode::normalizeNFC(nameKey); }

// The profile whose key is canonically equal to `key` (already NFC), other than `excluding`. Keys
// written before they were normalized are found by comparing their NFC form.
std::optional<std::int64_t> profileIdWithKey(DatabaseManager::Connection& db, const std::string& key,
                                             std::optional<std::int64_t> excluding = std::nullopt) {
  {
    auto stmt = db.prepare("SELECT id FROM voice_profiles WHERE name_key = ?1 AND (?2 IS NULL OR id != ?2)");
    stmt.bind(1, key).bind(2, excluding);
    if (stmt.step()) {
      if (auto id = column::integer(stmt, 0)) return id;
    }
  }
  auto stmt = db.prepare("SELECT id, name_key FROM voice_profiles WHERE ?1 IS NULL OR id != ?1 ORDER BY id");
  stmt.bind(1, excluding);
  while (stmt.step()) {
    const auto id = column::integer(stmt, 0);
    const auto stored = column::text(stmt, 1);
    if (id && stored && canonicalKey(*stored) == key) return id;
  }
  return std::nullopt;
}

// Deletes samples of the profile beyond the cap, keeping `keeping` aside: other sources before
// renames (a user's rename is the strongest evidence), oldest first. Never empties the profile.
int evictVoiceSamples(DatabaseManager::Connection& db, std::int64_t profileId, std::optional<std::int64_t> keeping,
                      int max) {
  std::int64_t count = 0;
  {
    auto stmt = db.prepare("SELECT COUNT(*) FROM voice_samples WHERE profile_id = ?");
    stmt.bind(1, profileId);
    if (stmt.step()) count = column::integer(stmt, 0).value_or(0);
  }
  const std::int64_t cap = std::max(max, 1);
  const std::int64_t excess = count - cap;
  if (excess <= 0) return 0;
  std::vector<std::int64_t> chosen;
  {
    auto stmt = db.prepare(
        "SELECT id FROM voice_samples WHERE profile_id = ? AND (? IS NULL OR id != ?)\n"
        "ORDER BY CASE WHEN source = 'rename' THEN 1 ELSE 0 END, created_at, id\n"
        "LIMIT ?");
    stmt.bind(1, profileId).bind(2, keeping).bind(3, keeping).bind(4, excess);
    while (stmt.step()) {
      if (auto id = column::integer(stmt, 0)) chosen.push_back(*id);
    }
  }
  auto remove = db.prepare("DELETE FROM voice_samples WHERE id = ?");
  for (std::int64_t id : chosen) {
    remove.reset();
    remove.bind(1, id).run();
  }
  return static_cast<int>(chosen.size());
}

std::vector<DatabaseManager::VoiceSampleRow> readVoiceSamples(DatabaseManager::Connection& db, std::string_view condition,
                                                              const std::variant<std::string, std::int64_t>& value) {
  auto stmt = db.prepare(
      "SELECT s.id, s.profile_id, p.name, p.name_key, s.recording_id, s.embedding, s.speech_seconds, s.source,\n"
      "       s.platform, s.model_id, s.created_at, s.track, p.is_self, s.clip_start, s.clip_end\n"
      "FROM voice_samples s JOIN voice_profiles p ON p.id = s.profile_id\n" +
      std::string(condition) + "\nORDER BY s.profile_id, s.created_at, s.id");
  std::visit([&](const auto& v) { stmt.bind(1, v); }, value);
  std::vector<DatabaseManager::VoiceSampleRow> rows;
  while (stmt.step()) {
    const auto id = column::integer(stmt, 0);
    const auto profileId = column::integer(stmt, 1);
    auto profileName = column::text(stmt, 2);
    auto profileKey = column::text(stmt, 3);
    const auto recordingId = column::integer(stmt, 4);
    auto embedding = column::blob(stmt, 5);
    const auto sourceText = column::text(stmt, 7);
    const auto source = sourceText ? DatabaseManager::voiceSampleSource(*sourceText) : std::nullopt;
    auto modelId = column::text(stmt, 9);
    if (!id || !profileId || !profileName || !profileKey || !recordingId || !modelId || !embedding ||
        embedding->empty() || embedding->size() % 4 != 0 || !source) {
      continue;
    }
    DatabaseManager::VoiceSampleRow row;
    row.id = *id;
    row.profileId = *profileId;
    row.profileName = std::move(*profileName);
    row.profileNameKey = std::move(*profileKey);
    row.recordingId = *recordingId;
    row.embedding = std::move(*embedding);
    row.speechSeconds = column::real(stmt, 6).value_or(0);
    row.source = *source;
    row.platform = column::text(stmt, 8);
    row.modelId = std::move(*modelId);
    row.createdAt = dateColumn(stmt, 10);
    row.track = column::text(stmt, 11) == std::optional<std::string>("mic") ? DatabaseManager::VoiceSampleTrack::mic
                                                                            : DatabaseManager::VoiceSampleTrack::call;
    row.profileIsSelf = column::integer(stmt, 12).value_or(0) != 0;
    const auto clipStart = column::real(stmt, 13);
    const auto clipEnd = column::real(stmt, 14);
    if (clipStart && clipEnd && *clipEnd > *clipStart) row.clip = DatabaseManager::VoiceClip{*clipStart, *clipEnd};
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DatabaseManager::VoiceProfileRow> readVoiceProfiles(DatabaseManager::Connection& db) {
  auto stmt = db.prepare(
      "SELECT p.id, p.name, p.name_key, p.created_at, p.updated_at,\n"
      "       (SELECT COUNT(*) FROM voice_samples s WHERE s.profile_id = p.id), p.is_self\n"
      "FROM voice_profiles p ORDER BY p.name COLLATE NOCASE, p.id");
  std::vector<DatabaseManager::VoiceProfileRow> rows;
  while (stmt.step()) {
    const auto id = column::integer(stmt, 0);
    auto name = column::text(stmt, 1);
    auto key = column::text(stmt, 2);
    if (!id || !name || !key) continue;
    rows.push_back({*id, std::move(*name), std::move(*key), dateColumn(stmt, 3), dateColumn(stmt, 4),
                    clampToInt(column::integer(stmt, 5).value_or(0)), column::integer(stmt, 6).value_or(0) != 0});
  }
  return rows;
}

// Moves everything of `from` into `into` inside the caller's transaction. False when `into` is gone.
bool mergeVoiceProfileRows(DatabaseManager::Connection& db, std::int64_t from, std::int64_t into,
                           int maxSamplesPerProfile, double now) {
  if (!rowExists(db, "SELECT 1 FROM voice_profiles WHERE id = ?", into)) return false;
  // Twins (same recording and model) keep the one with more speech; a tie keeps the target's.
  std::set<std::int64_t> marked;
  {
    auto stmt = db.prepare(
        "SELECT f.id, f.speech_seconds, i.id, i.speech_seconds FROM voice_samples f\n"
        "JOIN voice_samples i ON i.recording_id = f.recording_id AND i.model_id = f.model_id\n"
        "WHERE f.profile_id = ? AND i.profile_id = ?");
    stmt.bindAll(from, into);
    while (stmt.step()) {
      const auto fromId = column::integer(stmt, 0);
      const auto intoId = column::integer(stmt, 2);
      if (!fromId || !intoId) continue;
      const double fromSeconds = column::real(stmt, 1).value_or(0);
      const double intoSeconds = column::real(stmt, 3).value_or(0);
      marked.insert(intoSeconds < fromSeconds ? *intoId : *fromId);
    }
  }
  auto remove = db.prepare("DELETE FROM voice_samples WHERE id = ?");
  for (std::int64_t id : marked) {
    remove.reset();
    remove.bind(1, id).run();
  }
  db.prepare("UPDATE voice_samples SET profile_id = ? WHERE profile_id = ?").bindAll(into, from).run();
  evictVoiceSamples(db, into, std::nullopt, maxSamplesPerProfile);
  db.prepare("UPDATE transcript_segments SET voice_profile_id = ? WHERE voice_profile_id = ?").bindAll(into, from).run();
  db.prepare("UPDATE voice_rejections SET profile_id = ? WHERE profile_id = ?").bindAll(into, from).run();
  bool fromIsSelf = false;
  {
    auto stmt = db.prepare("SELECT is_self FROM voice_profiles WHERE id = ?");
    stmt.bind(1, from);
    if (stmt.step()) fromIsSelf = column::integer(stmt, 0).value_or(0) != 0;
  }
  db.prepare("DELETE FROM voice_profiles WHERE id = ?").bind(1, from).run();
  if (fromIsSelf) db.prepare("UPDATE voice_profiles SET is_self = 1 WHERE id = ?").bind(1, into).run();
  db.prepare("UPDATE voice_profiles SET updated_at = ? WHERE id = ?").bindAll(now, into).run();
  return true;
}

}  // namespace

const VoiceSampleSource VoiceProfileStore::allVoiceSampleSources[3] = {VoiceSampleSource::roster, VoiceSampleSource::rename,
                                                                   VoiceSampleSource::micSelf};
const VoiceSampleTrack VoiceProfileStore::allVoiceSampleTracks[2] = {VoiceSampleTrack::call, VoiceSampleTrack::mic};

std::string_view VoiceProfileStore::rawValue(VoiceSampleSource source) {
  switch (source) {
    case VoiceSampleSource::roster:
      return "roster";
    case VoiceSampleSource::rename:
      return "rename";
    case VoiceSampleSource::micSelf:
      return "mic_self";
  }
  return "roster";
}

std::optional<DatabaseManager::VoiceSampleSource> VoiceProfileStore::voiceSampleSource(std::string_view rawValue) {
  for (VoiceSampleSource source : allVoiceSampleSources) {
    if (DatabaseManager::rawValue(source) == rawValue) return source;
  }
  return std::nullopt;
}

std::string_view VoiceProfileStore::rawValue(VoiceSampleTrack track) {
  return track == VoiceSampleTrack::mic ? "mic" : "call";
}

std::optional<DatabaseManager::VoiceSampleTrack> VoiceProfileStore::voiceSampleTrack(std::string_view rawValue) {
  if (rawValue == "call") return VoiceSampleTrack::call;
  if (rawValue == "mic") return VoiceSampleTrack::mic;
  return std::nullopt;
}

std::int64_t VoiceProfileStore::upsertVoiceProfile(const std::string& name, const std::string& nameKey, Date now) {
  if (nameKey.empty()) throw DatabaseError(DatabaseErrorCode::invalidArgument);
  const std::string key = canonicalKey(nameKey);
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  std::int64_t id = 0;
  if (auto existing = profileIdWithKey(db, key)) {
    db.prepare("UPDATE voice_profiles SET name = ?, updated_at = ? WHERE id = ?").bindAll(name, seconds(now), *existing).run();
    id = *existing;
  } else {
    db.prepare("INSERT INTO voice_profiles (name, name_key, created_at, updated_at) VALUES (?, ?, ?, ?)")
        .bindAll(name, key, seconds(now), seconds(now))
        .run();
    id = db.lastInsertRowId();
  }
  transaction.commit();
  return id;
}

std::int64_t VoiceProfileStore::upsertSelfVoiceProfile(const std::string& name, const std::string& nameKey, Date now) {
  if (nameKey.empty()) throw DatabaseError(DatabaseErrorCode::invalidArgument);
  const std::string key = canonicalKey(nameKey);
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  std::optional<std::int64_t> selfId;
  {
    auto stmt = db.prepare("SELECT id FROM voice_profiles WHERE is_self = 1 ORDER BY id LIMIT 1");
    if (stmt.step()) selfId = column::integer(stmt, 0);
  }
  const auto keyId = profileIdWithKey(db, key);
  std::int64_t target = 0;
  bool inserted = false;
  if (!selfId && !keyId) {
    db.prepare("INSERT INTO voice_profiles (name, name_key, created_at, updated_at, is_self) VALUES (?, ?, ?, ?, 1)")
        .bindAll(name, key, seconds(now), seconds(now))
        .run();
    target = db.lastInsertRowId();
    inserted = true;
  } else if (!selfId) {
    target = *keyId;  // the named person's profile becomes the user's own
  } else {
    if (keyId && *keyId != *selfId) {
      // Frees the key; the other profile keeps its name and samples.
      db.prepare("UPDATE voice_profiles SET name_key = name_key || '#' || id WHERE id = ?").bind(1, *keyId).run();
    }
    target = *selfId;
  }
  if (!inserted) {
    db.prepare("UPDATE voice_profiles SET name = ?, name_key = ?, is_self = 1, updated_at = ? WHERE id = ?")
        .bindAll(name, key, seconds(now), target)
        .run();
  }
  db.prepare("UPDATE voice_profiles SET is_self = 0 WHERE is_self = 1 AND id != ?").bind(1, target).run();
  transaction.commit();
  return target;
}

std::optional<DatabaseManager::VoiceProfileRow> VoiceProfileStore::selfVoiceProfile() {
  auto held = lock();
  for (auto& row : readVoiceProfiles(connection(held))) {
    if (row.isSelf) return std::move(row);
  }
  return std::nullopt;
}

std::vector<DatabaseManager::VoiceProfileRow> VoiceProfileStore::voiceProfiles() {
  auto held = lock();
  return readVoiceProfiles(connection(held));
}

std::optional<DatabaseManager::VoiceProfileRow> VoiceProfileStore::voiceProfile(const std::string& nameKey) {
  const std::string key = canonicalKey(nameKey);
  auto held = lock();
  for (auto& row : readVoiceProfiles(connection(held))) {
    if (canonicalKey(row.nameKey) == key) return std::move(row);
  }
  return std::nullopt;
}

std::int64_t VoiceProfileStore::renameVoiceProfile(std::int64_t id, const std::string& name, const std::string& nameKey,
                                                 int maxSamplesPerProfile, Date now) {
  if (nameKey.empty()) throw DatabaseError(DatabaseErrorCode::invalidArgument);
  const std::string key = canonicalKey(nameKey);
  std::optional<std::int64_t> mergedInto;
  {
    auto held = lock();
    Connection& db = connection(held);
    const std::optional<std::int64_t> other = profileIdWithKey(db, key, id);
    if (other) {
      Transaction transaction(db);
      const bool merged = mergeVoiceProfileRows(db, id, *other, maxSamplesPerProfile, seconds(now));
      transaction.commit();
      if (merged) mergedInto = *other;
      else return *other;
    } else {
      db.prepare("UPDATE voice_profiles SET name = ?, name_key = ?, updated_at = ? WHERE id = ?")
          .bindAll(name, key, seconds(now), id)
          .run();
    }
  }
  if (mergedInto) {
    databaseLog().info("Voice profile {} merged into {}", pub(id), pub(*mergedInto));
    return *mergedInto;
  }
  databaseLog().info("Voice profile {} renamed", pub(id));
  return id;
}

void VoiceProfileStore::mergeVoiceProfiles(std::int64_t from, std::int64_t into, int maxSamplesPerProfile, Date now) {
  {
    auto held = lock();
    Connection& db = connection(held);
    if (from == into) return;
    Transaction transaction(db);
    const bool merged = mergeVoiceProfileRows(db, from, into, maxSamplesPerProfile, seconds(now));
    transaction.commit();
    if (!merged) return;
  }
  databaseLog().info("Voice profile {} merged into {}", pub(from), pub(into));
}

void VoiceProfileStore::deleteVoiceProfile(std::int64_t id) {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    db.prepare("DELETE FROM voice_samples WHERE profile_id = ?").bind(1, id).run();
    db.prepare("DELETE FROM voice_profiles WHERE id = ?").bind(1, id).run();
    db.prepare("DELETE FROM voice_rejections WHERE profile_id = ?").bind(1, id).run();
    transaction.commit();
  }
  databaseLog().info("Voice profile {} deleted", pub(id));
}

void VoiceProfileStore::deleteAllVoiceProfiles() {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    db.exec("DELETE FROM voice_samples");
    db.exec("DELETE FROM voice_profiles");
    db.exec("DELETE FROM voice_rejections");
    transaction.commit();
  }
  databaseLog().info("All voice profiles deleted");
}

std::optional<std::int64_t> VoiceProfileStore::addVoiceSample(
    std::int64_t profileId, std::int64_t recordingId, const std::vector<std::byte>& embedding, double speechSeconds,
    VoiceSampleSource source, const std::optional<std::string>& platform, const std::string& modelId,
    int maxSamplesPerProfile, VoiceSampleTrack track, std::optional<VoiceClip> clip, Date now) {
  if (clip && (!std::isfinite(clip->start) || !std::isfinite(clip->end))) clip.reset();
  std::optional<std::int64_t> sampleId;
  int evicted = 0;
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    if (recordingExists(db, recordingId) &&
        rowExists(db, "SELECT 1 FROM voice_profiles WHERE id = ?", profileId)) {
      db.prepare("DELETE FROM voice_samples WHERE profile_id = ? AND recording_id = ?").bindAll(profileId, recordingId).run();
      auto insert = db.prepare(
          "INSERT INTO voice_samples (profile_id, recording_id, embedding, speech_seconds, source, platform, model_id,\n"
          "    created_at, track, clip_start, clip_end)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      insert.bindAll(profileId, recordingId);
      insert.bindBlob(3, embedding);
      insert.bind(4, finiteOr(speechSeconds, 0)).bind(5, rawValue(source)).bind(6, platform).bind(7, modelId);
      insert.bind(8, seconds(now)).bind(9, rawValue(track));
      if (clip) {
        insert.bind(10, clip->start).bind(11, clip->end);
      } else {
        insert.bindNull(10).bindNull(11);
      }
      insert.run();
      sampleId = db.lastInsertRowId();
      evicted = evictVoiceSamples(db, profileId, sampleId, maxSamplesPerProfile);
      db.prepare("UPDATE voice_profiles SET updated_at = ? WHERE id = ?").bindAll(seconds(now), profileId).run();
    }
    transaction.commit();
  }
  if (!sampleId) {
    databaseLog().info("Voice sample not stored: recording {} or profile {} is gone", pub(recordingId), pub(profileId));
    return std::nullopt;
  }
  databaseLog().info("Voice sample {} stored for profile {} from recording {} ({}, {}); {} evicted", pub(*sampleId),
                     pub(profileId), pub(recordingId), pub(rawValue(source)), pub(rawValue(track)), pub(evicted));
  return sampleId;
}

std::vector<DatabaseManager::VoiceSampleRow> VoiceProfileStore::voiceSamples(const std::string& modelId) {
  auto held = lock();
  return readVoiceSamples(connection(held), "WHERE s.model_id = ?", modelId);
}

std::vector<DatabaseManager::VoiceSampleRow> VoiceProfileStore::voiceSamples(std::int64_t profileId) {
  auto held = lock();
  return readVoiceSamples(connection(held), "WHERE s.profile_id = ?", profileId);
}

void VoiceProfileStore::removeVoiceSamples(std::int64_t profileId, std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  db.prepare("DELETE FROM voice_samples WHERE profile_id = ? AND recording_id = ?").bindAll(profileId, recordingId).run();
  deleteVoiceProfilesWithoutSamples(db, {profileId});
  transaction.commit();
}

bool VoiceProfileStore::deleteVoiceSample(std::int64_t id) {
  bool profileDeleted = false;
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    std::optional<std::int64_t> profileId;
    {
      auto stmt = db.prepare("SELECT profile_id FROM voice_samples WHERE id = ?");
      stmt.bind(1, id);
      if (stmt.step()) profileId = column::integer(stmt, 0);
    }
    if (!profileId) return false;
    db.prepare("DELETE FROM voice_samples WHERE id = ?").bind(1, id).run();
    deleteVoiceProfilesWithoutSamples(db, {*profileId});
    if (!rowExists(db, "SELECT 1 FROM voice_profiles WHERE id = ?", *profileId)) {
      db.prepare("DELETE FROM voice_rejections WHERE profile_id = ?").bind(1, *profileId).run();
      profileDeleted = true;
    }
    transaction.commit();
  }
  databaseLog().info("Voice sample {} deleted", pub(id));
  return profileDeleted;
}

std::map<std::int64_t, DatabaseManager::VoiceProfileUsage> VoiceProfileStore::voiceProfileUsage() {
  auto held = lock();
  Connection& db = connection(held);
  std::map<std::int64_t, VoiceProfileUsage> usage;
  {
    auto stmt =
        db.prepare("SELECT profile_id, COUNT(DISTINCT recording_id), SUM(speech_seconds) FROM voice_samples GROUP BY profile_id");
    while (stmt.step()) {
      const auto profileId = column::integer(stmt, 0);
      if (!profileId) continue;
      usage[*profileId] = {clampToInt(column::integer(stmt, 1).value_or(0)), column::real(stmt, 2).value_or(0), 0};
    }
  }
  auto stmt = db.prepare(
      "SELECT s.voice_profile_id, COUNT(DISTINCT t.recording_id) FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.name_source = 'voice' AND s.voice_profile_id IS NOT NULL\n"
      "GROUP BY s.voice_profile_id");
  while (stmt.step()) {
    const auto profileId = column::integer(stmt, 0);
    if (!profileId) continue;
    usage[*profileId].namedInRecordings = clampToInt(column::integer(stmt, 1).value_or(0));
  }
  return usage;
}

}  // namespace murmory::db
