// Segment and recording embeddings, and the chat history of each chat session.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>

#include "Database/Internal/ColumnValues.h"
#include "Database/RecordingStore.h"
#include "Database/EmbeddingBlob.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::sqlite::Transaction;

namespace {

std::string now() { return platform::formatDatabaseDate(std::chrono::system_clock::now()); }

std::optional<std::vector<std::int64_t>> decodeCitations(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const auto& element : json) {
    if (!element.is_number_integer()) return std::nullopt;
    // A number beyond the signed 64-bit range is no id; converting it would name another one.
    if (element.is_number_unsigned() &&
        element.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    ids.push_back(element.get<std::int64_t>());
  }
  return ids;
}

}  // namespace

std::int64_t RecordingStore::saveEmbedding(std::int64_t segmentId, const std::vector<float>& vector,
                                            const std::string& model) {
  const auto blob = encodeEmbedding(vector);
  auto held = lock();
  Connection& db = connection(held);
  std::int64_t id = 0;
  try {
    Transaction transaction(db);
    if (detail::libraryHasSegment(segmentId, db)) {
      // A segment keeps at most one embedding, whatever its model.
      db.prepare("DELETE FROM embeddings WHERE segment_id = ?").bind(1, segmentId).run();
      auto insert = db.prepare(
          "INSERT INTO embeddings (segment_id, embedding_vector, embedding_model, created_at) VALUES (?, ?, ?, ?)");
      insert.bind(1, segmentId).bindBlob(2, blob).bind(3, model).bind(4, now()).run();
      id = db.lastInsertRowId();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    databaseLog().error("Failed to save embedding: {}", platform::failure(e));
    throw DatabaseError(DatabaseErrorCode::insertFailed);
  }
  if (id != 0) {
    databaseLog().info("Embedding saved for segment {} (ID: {})", segmentId, id);
  } else {
    databaseLog().info("Embedding for segment {} not saved: its recording is gone", segmentId);
  }
  return id;
}

namespace {

std::optional<DatabaseManager::Embedding> getEmbeddingLocked(platform::sqlite::Connection& db, std::int64_t segmentId) {
  auto stmt = db.prepare(
      "SELECT id, segment_id, embedding_vector, embedding_model, created_at FROM embeddings WHERE segment_id = ? "
      "LIMIT 1");
  stmt.bind(1, segmentId);
  if (!stmt.step()) return std::nullopt;
  auto id = column::integer(stmt, 0);
  auto segment = column::integer(stmt, 1);
  auto blob = column::blob(stmt, 2);
  auto model = column::text(stmt, 3);
  auto createdText = column::text(stmt, 4);
  std::optional<Date> createdAt = createdText ? platform::parseDatabaseDate(*createdText) : std::nullopt;
  if (!id || !segment || !blob || !model || !createdAt) throw DatabaseError(DatabaseErrorCode::queryFailed);
  return Embedding{*id, *segment, decodeEmbedding(*blob), *model, *createdAt};
}

}  // namespace

std::optional<DatabaseManager::Embedding> RecordingStore::getEmbedding(std::int64_t segmentId) {
  auto held = lock();
  return getEmbeddingLocked(connection(held), segmentId);
}

bool RecordingStore::hasEmbedding(std::int64_t segmentId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT 1 FROM embeddings WHERE segment_id = ? LIMIT 1");
  stmt.bind(1, segmentId);
  return stmt.step();
}

std::vector<DatabaseManager::Embedding> RecordingStore::getAllEmbeddings(std::int64_t transcriptId) {
  auto held = lock();
  std::vector<std::int64_t> segmentIds;
  {
    auto stmt = connection(held).prepare("SELECT id FROM transcript_segments WHERE transcript_id = ? ORDER BY start_time, id");
    stmt.bind(1, transcriptId);
    while (stmt.step()) {
      if (auto id = column::integer(stmt, 0)) segmentIds.push_back(*id);
    }
  }
  std::vector<Embedding> embeddings;
  for (std::int64_t segmentId : segmentIds) {
    if (auto embedding = getEmbeddingLocked(connection(held), segmentId)) embeddings.push_back(std::move(*embedding));
  }
  return embeddings;
}

void RecordingStore::saveRecordingEmbedding(std::int64_t recordingId, const std::string& text,
                                             const std::vector<float>& vector, const std::string& model) {
  const auto blob = encodeEmbedding(vector);
  auto held = lock();
  Connection& db = connection(held);
  bool written = false;
  {
    Transaction transaction(db);
    if (detail::libraryHasRecording(recordingId, db)) {
      auto upsert = db.prepare(
          "INSERT INTO recording_embeddings (recording_id, embedding_text, embedding_vector, embedding_model, "
          "created_at)\n"
          "VALUES (?, ?, ?, ?, datetime('now'))\n"
          "ON CONFLICT(recording_id) DO UPDATE SET\n"
          "embedding_text = excluded.embedding_text,\n"
          "embedding_vector = excluded.embedding_vector,\n"
          "embedding_model = excluded.embedding_model,\n"
          "created_at = datetime('now')");
      upsert.bind(1, recordingId).bind(2, text).bindBlob(3, blob).bind(4, model).run();
      written = true;
    }
    transaction.commit();
  }
  if (written) {
    databaseLog().info("Recording embedding saved for recording {}", recordingId);
  } else {
    databaseLog().info("Recording embedding for recording {} not saved: the recording is gone", recordingId);
  }
}

std::optional<DatabaseManager::RecordingEmbeddingText> RecordingStore::getRecordingEmbedding(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT embedding_text, embedding_vector FROM recording_embeddings WHERE recording_id = ?");
  stmt.bind(1, recordingId);
  while (stmt.step()) {
    auto text = column::text(stmt, 0);
    auto blob = column::blob(stmt, 1);
    if (text && blob) return RecordingEmbeddingText{*text, decodeEmbedding(*blob)};
  }
  return std::nullopt;
}

std::vector<DatabaseManager::RecordingEmbeddingVector> RecordingStore::getAllRecordingEmbeddings() {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT recording_id, embedding_vector, embedding_model FROM recording_embeddings");
  std::vector<RecordingEmbeddingVector> vectors;
  while (stmt.step()) {
    auto id = column::strictInteger(stmt, 0);
    auto blob = column::blob(stmt, 1);
    if (id && blob) vectors.push_back({*id, decodeEmbedding(*blob), column::text(stmt, 2).value_or("")});
  }
  return vectors;
}

std::int64_t RecordingStore::saveChatMessage(const std::string& sessionId, std::optional<std::int64_t> recordingId,
                                              const std::string& role, const std::string& content,
                                              const std::optional<std::vector<std::int64_t>>& citations) {
  std::optional<std::string> citationsText;
  if (citations) citationsText = nlohmann::json(*citations).dump();
  auto held = lock();
  Connection& db = connection(held);
  std::int64_t id = 0;
  try {
    Transaction transaction(db);
    if (!recordingId || detail::libraryHasRecording(*recordingId, db)) {
      db.prepare(
            "INSERT INTO chat_history (chat_session_id, recording_id, role, content, citations, timestamp) "
            "VALUES (?, ?, ?, ?, ?, ?)")
          .bindAll(sessionId, recordingId, role, content, citationsText, now())
          .run();
      id = db.lastInsertRowId();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    databaseLog().error("Failed to save chat message: {}", platform::failure(e));
    throw DatabaseError(DatabaseErrorCode::insertFailed);
  }
  if (id != 0) {
    databaseLog().info("Chat message saved (session: {}, ID: {})", sessionId, id);
  } else {
    databaseLog().info("Chat message not saved (session: {}): its recording is gone", sessionId);
  }
  return id;
}

std::vector<DatabaseManager::ChatMessage> RecordingStore::getChatHistory(const std::string& sessionId) {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT id, chat_session_id, recording_id, role, content, citations, timestamp FROM chat_history "
      "WHERE chat_session_id = ? ORDER BY timestamp ASC, id ASC");
  stmt.bind(1, sessionId);
  std::vector<ChatMessage> messages;
  while (stmt.step()) {
    auto id = column::integer(stmt, 0);
    auto session = column::text(stmt, 1);
    auto role = column::text(stmt, 3);
    auto content = column::text(stmt, 4);
    auto timestampText = column::text(stmt, 6);
    std::optional<Date> timestamp = timestampText ? platform::parseDatabaseDate(*timestampText) : std::nullopt;
    if (!id || !session || !role || !content || !timestamp) continue;
    messages.push_back({*id, *session, column::integer(stmt, 2), *role, *content, decodeCitations(column::text(stmt, 5)),
                        *timestamp});
  }
  return messages;
}

}  // namespace murmory::db
