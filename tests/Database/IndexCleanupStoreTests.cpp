#include <gtest/gtest.h>

#include "ContentStoreFixture.h"

namespace murmory::db::storetests {
namespace {

using Rows = DatabaseManager::OrphanedIndexRows;

class IndexCleanupStoreTest : public ContentStoreTest {
 protected:
  // A recording with a transcript of two segments, a vector per segment, a recording vector and
  // two chat messages.
  std::int64_t addIndexedRecording(const std::string& title) {
    const auto rec = addRecording(title);
    DatabaseManager::TranscriptSegment a;
    a.startTime = 0;
    a.endTime = 1;
    a.text = "hello there";
    a.speaker = "Ann";
    auto b = a;
    b.startTime = 1;
    b.endTime = 2;
    b.text = "general kenobi";
    const auto transcriptId = db->saveTranscript(rec, "hello there general kenobi", std::nullopt, 1.0, {a, b});
    for (const auto& segment : db->getSegments(transcriptId)) db->saveEmbedding(segment.id, {1.f, 2.f}, "model");
    db->saveRecordingEmbedding(rec, "summary", {1.f, 2.f}, "model");
    db->saveChatMessage("session", rec, "user", "question", std::nullopt);
    db->saveChatMessage("session", rec, "assistant", "answer", std::nullopt);
    return rec;
  }

  std::int64_t count(const std::string& table) {
    auto conn = inspect();
    auto stmt = conn.prepare("SELECT count(*) FROM " + table);
    stmt.step();
    return stmt.columnInt64(0);
  }
};

TEST_F(IndexCleanupStoreTest, HealingRemovesEveryRowOfAVanishedRecordingOnly) {
  const auto gone = addIndexedRecording("Gone");
  const auto kept = addIndexedRecording("Kept");
  db->saveChatMessage("free", std::nullopt, "user", "no recording", std::nullopt);
  exec(fmt::format("DELETE FROM recordings WHERE id = {}", gone));

  testing::LogCapture log;
  const Rows removed = db->healOrphanedIndexRows();
  EXPECT_EQ(removed, (Rows{1, 2, 2, 1, 2, 2}));
  EXPECT_EQ(removed.total(), 10);
  EXPECT_TRUE(logged(log, "Orphaned index rows removed: 1 transcripts, 2 segments, 2 segment vectors, 1 recording "
                          "vectors, 2 search rows, 2 chat messages"));
  EXPECT_EQ(count("transcripts"), 1);
  EXPECT_EQ(count("transcript_segments"), 2);
  EXPECT_EQ(count("embeddings"), 2);
  EXPECT_EQ(count("recording_embeddings"), 1);
  EXPECT_EQ(count("segment_search"), 2);
  EXPECT_EQ(count("chat_history"), 3);  // the kept recording's two and the free one
  EXPECT_EQ(db->existingRecordingIds(), std::set<std::int64_t>{kept});

  log.clear();
  EXPECT_TRUE(db->healOrphanedIndexRows().isEmpty());
  EXPECT_FALSE(logged(log, "Orphaned index rows removed"));
}

TEST_F(IndexCleanupStoreTest, SearchRowsCompareTheirRecordingIdAsAnInteger) {
  const auto rec = addRecording();
  exec(fmt::format("INSERT INTO segment_search (text, recording_id, segment_id) VALUES"
                   " ('as text', '{0}', 1), ('as real', {0}.0, 2), ('gone', '{1}', 3), ('gone too', {1}, 4)",
                   rec, rec + 1));
  EXPECT_EQ(db->healOrphanedIndexRows(), (Rows{0, 0, 0, 0, 2, 0}));
  EXPECT_EQ(count("segment_search"), 2);
}

TEST_F(IndexCleanupStoreTest, AnEmptyLibraryIsNeverHealed) {
  const auto rec = addIndexedRecording("Only");
  exec(fmt::format("DELETE FROM recordings WHERE id = {}", rec));
  EXPECT_TRUE(db->existingRecordingIds().empty());
  EXPECT_EQ(db->healOrphanedIndexRows(), Rows{});
  EXPECT_EQ(count("transcripts"), 1);
  EXPECT_EQ(count("embeddings"), 2);
}

TEST_F(IndexCleanupStoreTest, ClosedConnection) {
  db->closeForTesting();
  testing::expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db->healOrphanedIndexRows(); });
  testing::expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db->existingRecordingIds(); });
}

}  // namespace
}  // namespace murmory::db::storetests
