// Segment and recording embeddings, and chat history.
#include <limits>

#include "Database/EmbeddingBlob.h"
#include "DatabaseTestSupport.h"

namespace murmory::db::testing {
namespace {

TEST(EmbeddingBlob, EncodesLittleEndianFloatsAndIgnoresTrailingBytes) {
  const std::vector<float> vector{1.0f, -2.5f};
  const auto bytes = encodeEmbedding(vector);
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[3], std::byte{0x3F});  // 1.0f = 0x3F800000, least significant byte first
  EXPECT_EQ(bytes[2], std::byte{0x80});
  EXPECT_EQ(decodeEmbedding(bytes), vector);
  std::vector<std::byte> ten(bytes.begin(), bytes.end());
  ten.push_back(std::byte{1});
  ten.push_back(std::byte{2});
  EXPECT_EQ(decodeEmbedding(ten), vector);
  EXPECT_TRUE(decodeEmbedding(std::vector<std::byte>(3)).empty());
}

class EmbeddingTest : public DatabaseTest {
 protected:
  std::int64_t firstSegment(std::int64_t recordingId) {
    const auto transcriptId = db().saveTranscript(recordingId, "", std::nullopt, 1, {segment(0, "a"), segment(1, "b")});
    return db().getSegments(transcriptId).at(0).id;
  }
};

TEST_F(EmbeddingTest, ASegmentKeepsOneEmbeddingWhateverItsModel) {
  const auto id = addRecording("a");
  const auto segmentId = firstSegment(id);
  EXPECT_FALSE(db().hasEmbedding(segmentId));
  const auto first = db().saveEmbedding(segmentId, {1, 2}, "A");
  EXPECT_GT(first, 0);
  LogCapture logs;
  const auto second = db().saveEmbedding(segmentId, {3, 4, 5}, "B");
  EXPECT_GT(second, first);
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), 1);
  auto embedding = db().getEmbedding(segmentId);
  ASSERT_TRUE(embedding);
  EXPECT_EQ(embedding->id, second);
  EXPECT_EQ(embedding->model, "B");
  EXPECT_EQ(embedding->vector, (std::vector<float>{3, 4, 5}));
  EXPECT_TRUE(db().hasEmbedding(segmentId));
  EXPECT_EQ(db().getAllEmbeddings(db().getTranscript(id)->id).size(), 1u);
  EXPECT_TRUE(logs.contains("Database", "Embedding saved for segment " + std::to_string(segmentId) + " (ID: " + std::to_string(second) + ")"));
}

TEST_F(EmbeddingTest, NothingIsStoredForASegmentOrRecordingThatIsGone) {
  const auto id = addRecording("a");
  const auto segmentId = firstSegment(id);
  exec("DELETE FROM recordings");  // the segment rows remain, their recording does not
  LogCapture logs;
  EXPECT_EQ(db().saveEmbedding(segmentId, {1}, "m"), 0);
  EXPECT_EQ(db().saveChatMessage("s", id, "user", "hi", std::nullopt), 0);
  db().saveRecordingEmbedding(id, "t", {1}, "m");
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_history"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_embeddings"), 0);
  EXPECT_TRUE(logs.contains("Database", "Embedding for segment " + std::to_string(segmentId) + " not saved: its recording is gone"));
  EXPECT_TRUE(logs.contains("Database", "Chat message not saved (session: <private>): its recording is gone"));
  EXPECT_TRUE(
      logs.contains("Database", "Recording embedding for recording " + std::to_string(id) + " not saved: the recording is gone"));
  // A message tied to no recording is always stored.
  EXPECT_GT(db().saveChatMessage("s", std::nullopt, "user", "hi", std::nullopt), 0);
}

TEST_F(EmbeddingTest, RecordingEmbeddingIsReplacedBySavingAgain) {
  const auto a = addRecording("a");
  const auto b = addRecording("b");
  db().saveRecordingEmbedding(a, "first", {1}, "m1");
  db().saveRecordingEmbedding(a, "second", {2, 3}, "m2");
  db().saveRecordingEmbedding(b, "other", {4}, "m1");
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_embeddings"), 2);
  auto stored = db().getRecordingEmbedding(a);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "second");
  EXPECT_EQ(stored->vector, (std::vector<float>{2, 3}));
  EXPECT_EQ(text("SELECT embedding_model FROM recording_embeddings WHERE recording_id = " + std::to_string(a)), "m2");
  EXPECT_FALSE(db().getRecordingEmbedding(b + 1));
  const auto all = db().getAllRecordingEmbeddings();
  ASSERT_EQ(all.size(), 2u);
  // Each vector says which model made it: vectors of another model are not comparable.
  for (const auto& row : all) EXPECT_EQ(row.model, row.recordingId == a ? "m2" : "m1");
}

TEST_F(EmbeddingTest, ChatHistoryKeepsCitationsAndOrder) {
  const auto id = addRecording("a");
  const auto first = db().saveChatMessage("s", id, "user", "question", std::vector<std::int64_t>{12, 40, 41});
  const auto second = db().saveChatMessage("s", std::nullopt, "assistant", "answer", std::vector<std::int64_t>{});
  db().saveChatMessage("other", std::nullopt, "user", "elsewhere", std::nullopt);
  EXPECT_EQ(text("SELECT citations FROM chat_history WHERE id = " + std::to_string(first)), "[12,40,41]");
  EXPECT_EQ(text("SELECT citations FROM chat_history WHERE id = " + std::to_string(second)), "[]");

  exec("UPDATE chat_history SET timestamp = '2025-01-01T00:00:00.000'");  // equal times keep their order
  exec("INSERT INTO chat_history (chat_session_id, role, content, citations, timestamp) VALUES "
       "('s', 'user', 'broken', '{not json', '2024-01-01T00:00:00.000')");
  const auto history = db().getChatHistory("s");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].content, "broken");
  EXPECT_FALSE(history[0].citations);
  EXPECT_EQ(history[1].id, first);
  EXPECT_EQ(history[1].recordingId, std::optional<std::int64_t>(id));
  EXPECT_EQ(history[1].citations, (std::optional<std::vector<std::int64_t>>{{12, 40, 41}}));
  EXPECT_EQ(history[2].id, second);
  EXPECT_EQ(history[2].citations, (std::optional<std::vector<std::int64_t>>{std::vector<std::int64_t>{}}));
  EXPECT_FALSE(history[2].recordingId);
}

TEST_F(EmbeddingTest, StoredCitationsReadBackOnlyWhenTheyAreAListOfIds) {
  struct Case {
    const char* stored;
    std::optional<std::vector<std::int64_t>> expected;
  };
  const Case cases[] = {
      {"[12,40,41]", std::vector<std::int64_t>{12, 40, 41}},
      {"[]", std::vector<std::int64_t>{}},
      {"[-9223372036854775808,9223372036854775807]",
       std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
      {"[9223372036854775808]", std::nullopt},   // one past the largest id
      {"[18446744073709551615]", std::nullopt},  // would read as -1
      {"[1.5]", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"7", std::nullopt},
      {"[1,", std::nullopt},
  };
  exec("BEGIN");
  for (const auto& c : cases) {
    inspector()
        .prepare("INSERT INTO chat_history (chat_session_id, role, content, citations, timestamp) "
                 "VALUES (?, 'user', 'q', ?, '2025-01-01T00:00:00.000')")
        .bindAll(std::string(c.stored), std::string(c.stored))
        .run();
  }
  exec("COMMIT");
  for (const auto& c : cases) {
    const auto history = db().getChatHistory(c.stored);
    ASSERT_EQ(history.size(), 1u) << c.stored;
    EXPECT_EQ(history[0].citations, c.expected) << c.stored;
  }
}

}  // namespace
}  // namespace murmory::db::testing
