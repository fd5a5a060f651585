// Key details: replacement guarded by the source signature, tolerant reads, and the recordings
// whose key details are due.
#include "Database/KeyDetailStore.h"
#include "Database/SlideStore.h"
#include "MediaStoreTestSupport.h"

namespace murmory::db::testing {
namespace {

class KeyDetailStoreTest : public DatabaseTest {
 protected:
  static Manager::KeyDetailRecord detail(int ordinal, const std::string& value) {
    Manager::KeyDetailRecord record;
    record.ordinal = ordinal;
    record.category = "credential";
    record.name = "Password " + std::to_string(ordinal);
    record.why = "to sign in";
    record.value = value;
    record.kind = "secret";
    record.source = "screen";
    record.sourceId = 7;
    record.sourceOrdinal = 2;
    record.firstTimeMs = 1200;
    record.appearances = {{1200, 5400}, {9000, 9600}};
    record.aiNamed = true;
    record.needsCheck = ordinal == 2;
    return record;
  }

  // A recording with two key screens and one slide.
  std::int64_t recordingWithScreens() {
    const auto id = addRecording("Review");
    EXPECT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "deck")},
                                   {screenRecord(1, "login"), screenRecord(2, "token")}));
    return id;
  }
};

TEST_F(KeyDetailStoreTest, ReplaceWithCurrentSignatureStoresItemsAndStateAndNeverLogsValues) {
  const auto id = recordingWithScreens();
  const std::string signature = db().keyDetailSourceSignature(id);
  LogCapture logs;
  ASSERT_TRUE(db().replaceKeyDetails(id, 4, true, signature, {detail(2, "hunter2-secret"), detail(1, "s3cr3t-key")}));

  const auto details = db().keyDetails(id);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].record, detail(1, "s3cr3t-key"));  // by ordinal
  EXPECT_EQ(details[1].record, detail(2, "hunter2-secret"));
  EXPECT_EQ(details[0].recordingId, id);
  EXPECT_EQ(text("SELECT appearances_json FROM key_details LIMIT 1"), "[[1200,5400],[9000,9600]]");

  const auto state = db().keyDetailState(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 4);
  EXPECT_TRUE(state->aiNamed);
  EXPECT_EQ(state->itemCount, 2);
  EXPECT_EQ(state->sourceSignature, signature);

  EXPECT_TRUE(logs.contains("Slides", "Key details for recording " + std::to_string(id) +
                                          ": 2 saved, AI named true, written true"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
  }
}

TEST_F(KeyDetailStoreTest, ValuesOfTheGivenKindsComeFromEveryRecordingOnce) {
  const auto first = recordingWithScreens();
  const auto second = recordingWithScreens();
  auto of = [](int ordinal, const std::string& value, const std::string& kind) {
    auto record = detail(ordinal, value);
    record.kind = kind;
    return record;
  };
  ASSERT_TRUE(db().replaceKeyDetails(first, 1, true, db().keyDetailSourceSignature(first),
                                     {of(1, "hunter2-Zq9", "credential"), of(2, "ops@example.com", "email")}));
  ASSERT_TRUE(db().replaceKeyDetails(second, 1, true, db().keyDetailSourceSignature(second),
                                     {of(1, "tok-77", "secret"), of(2, "hunter2-Zq9", "secret")}));
  EXPECT_EQ(db().keyDetailValues({"credential", "secret"}), (std::vector<std::string>{"hunter2-Zq9", "tok-77"}));
  EXPECT_EQ(db().keyDetailValues({"email"}), (std::vector<std::string>{"ops@example.com"}));
  EXPECT_TRUE(db().keyDetailValues({}).empty());
}

TEST_F(KeyDetailStoreTest, EmptyListWithCurrentSignatureClearsItemsAndWritesZeroState) {
  const auto id = recordingWithScreens();
  ASSERT_TRUE(db().replaceKeyDetails(id, 1, true, db().keyDetailSourceSignature(id), {detail(1, "a")}));
  LogCapture logs;
  EXPECT_TRUE(db().replaceKeyDetails(id, 1, false, db().keyDetailSourceSignature(id), {}));
  EXPECT_TRUE(db().keyDetails(id).empty());
  ASSERT_TRUE(db().keyDetailState(id));
  EXPECT_EQ(db().keyDetailState(id)->itemCount, 0);
  EXPECT_TRUE(logs.contains("Slides", "Key details for recording " + std::to_string(id) +
                                          ": 0 saved, AI named false, written true"));
}

TEST_F(KeyDetailStoreTest, StaleSignatureOrGoneRecordingWritesNothing) {
  const auto id = recordingWithScreens();
  const std::string signature = db().keyDetailSourceSignature(id);
  ASSERT_TRUE(db().replaceKeyDetails(id, 1, true, signature, {detail(1, "kept")}));
  const auto before = db().keyDetailState(id);

  LogCapture logs;
  EXPECT_FALSE(db().replaceKeyDetails(id, 2, true, "s1:1|d0:0", {detail(1, "kept")}));
  EXPECT_EQ(db().keyDetailState(id), before);
  ASSERT_EQ(db().keyDetails(id).size(), 1u);
  EXPECT_EQ(db().keyDetails(id)[0].record.value, "kept");
  EXPECT_TRUE(logs.contains("Slides", "Key details for recording " + std::to_string(id) +
                                          ": 0 saved, AI named true, written false"));

  EXPECT_FALSE(db().replaceKeyDetails(999, 1, true, "s0:0|d0:0", {detail(1, "x")}));
  EXPECT_EQ(scalar("SELECT count(*) FROM key_details WHERE recording_id = 999"), 0);
}

TEST_F(KeyDetailStoreTest, SignatureCountsScreensAndSlidesAndFollowsReplacedRows) {
  const auto id = addRecording("Empty");
  EXPECT_EQ(db().keyDetailSourceSignature(id), "s0:0|d0:0");
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {}, {screenRecord(1, "a"), screenRecord(2, "b"), screenRecord(3, "c")}));
  const auto largest = scalar("SELECT max(id) FROM screen_captures");
  EXPECT_EQ(db().keyDetailSourceSignature(id), "s3:" + std::to_string(largest) + "|d0:0");
  // Same number of screens, newer rows: the signature moves on.
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {}, {screenRecord(1, "a"), screenRecord(2, "b"), screenRecord(3, "d")}));
  EXPECT_NE(db().keyDetailSourceSignature(id), "s3:" + std::to_string(largest) + "|d0:0");
}

TEST_F(KeyDetailStoreTest, NewExtractionResultClearsKeyDetails) {
  const auto id = recordingWithScreens();
  ASSERT_TRUE(db().replaceKeyDetails(id, 1, true, db().keyDetailSourceSignature(id), {detail(1, "a")}));
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {}, {screenRecord(1, "again")}));
  EXPECT_TRUE(db().keyDetails(id).empty());
  EXPECT_FALSE(db().keyDetailState(id));
}

TEST_F(KeyDetailStoreTest, ReadsSkipOrDefaultUnreadableValues) {
  const auto id = addRecording("Hand");
  const std::string r = std::to_string(id);
  exec("INSERT INTO key_details (recording_id, ordinal, category, name, why, value, kind, source, source_id,"
       " source_ordinal, first_t_ms, appearances_json, ai_named, created_at, needs_check) VALUES"
       " (" + r + ", 3, 'c', 'n', 'w', 'valid', 'k', 'slide', 1, 1, 5, 'not json', 2, 0, 0),"
       " (" + r + ", 1.7, x'00', x'00', x'00', 'real ordinal', x'00', x'00', 'x', 'y', 'z', x'00', 'no', 0, 1),"
       " (" + r + ", 2, 'c', 'n', 'w', x'00', 'k', 'screen', 1, 1, 5, '[]', 0, 0, 0),"
       " (" + r + ", 'two', 'c', 'n', 'w', 'text ordinal', 'k', 'screen', 1, 1, 5, '[]', 0, 0, 0),"
       " (" + r + ", 4, 'c', 'n', 'w', 'mixed', 'k', 'screen', 1, 1, 5, '[[1,2],[3],[4,5,6],[7,8]]', 0, 0, 0)");
  const auto details = db().keyDetails(id);
  ASSERT_EQ(details.size(), 3u);  // the blob value and the text ordinal are skipped
  const auto& real = details[0].record;
  EXPECT_EQ(real.ordinal, 1);
  EXPECT_EQ(real.value, "real ordinal");
  EXPECT_EQ(real.category, "other");
  EXPECT_EQ(real.name, "");
  EXPECT_EQ(real.kind, "other");
  EXPECT_EQ(real.source, "screen");
  EXPECT_EQ(real.sourceId, 0);
  EXPECT_TRUE(real.appearances.empty());
  EXPECT_FALSE(real.aiNamed);
  EXPECT_TRUE(real.needsCheck);
  EXPECT_TRUE(details[1].record.appearances.empty());  // invalid JSON
  EXPECT_TRUE(details[1].record.aiNamed);               // 2 is non-zero
  EXPECT_EQ(details[2].record.appearances,
            (std::vector<Manager::SlideAppearance>{{1, 2}, {7, 8}}));  // other lengths skipped
}

TEST_F(KeyDetailStoreTest, RecordingsNeedingKeyDetailsAreThoseWithSourcesAndStaleOrMissingState) {
  const auto none = addRecording("No sources");
  const auto missing = addRecording("Slides only");
  const auto oldVersion = addRecording("Old version");
  const auto unnamed = addRecording("Not model named");
  const auto current = addRecording("Current");
  ASSERT_TRUE(db().replaceSlides(missing, readyState(), {slideRecord(1, "a")}, {}));
  for (auto id : {oldVersion, unnamed, current}) ASSERT_TRUE(db().replaceSlides(id, readyState(), {}, {screenRecord(1, "s")}));
  ASSERT_TRUE(db().replaceKeyDetails(oldVersion, 1, true, db().keyDetailSourceSignature(oldVersion), {}));
  ASSERT_TRUE(db().replaceKeyDetails(unnamed, 2, false, db().keyDetailSourceSignature(unnamed), {}));
  ASSERT_TRUE(db().replaceKeyDetails(current, 2, true, db().keyDetailSourceSignature(current), {}));
  EXPECT_EQ(db().recordingIdsNeedingKeyDetails(2), (std::vector<std::int64_t>{unnamed, oldVersion, missing}));
  (void)none;
}

}  // namespace
}  // namespace murmory::db::testing
