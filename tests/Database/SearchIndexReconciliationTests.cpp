// The check of the full-text indexes against their source tables at every open.
#include "DatabaseTestSupport.h"

namespace murmory::db::testing {
namespace {

using ReconciliationTest = DatabaseTest;

TEST_F(ReconciliationTest, MatchingIndexesAreLeftAlone) {
  const auto id = addRecording("a");
  db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "a"), segment(1, "b")});
  LogCapture logs;
  open();
  EXPECT_TRUE(logs.messages("UnifiedSearch").empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 2);
}

TEST_F(ReconciliationTest, TranscriptIndexIsRepairedRowByRow) {
  const auto kept = addRecording("kept");
  const auto gone = addRecording("gone");
  const auto transcriptId = db().saveTranscript(kept, "", std::nullopt, 1, {segment(0, "alpha"), segment(1, "beta"), segment(2, "gamma")});
  db().saveTranscript(gone, "", std::nullopt, 1, {segment(0, "delta")});
  const auto segments = db().getSegments(transcriptId);
  const auto a = segments[0].id, b = segments[1].id, c = segments[2].id;
  // A twice, B, none for C, and a row of a recording removed by hand: 4 rows for 3 segments.
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));
  exec("DELETE FROM segment_search WHERE CAST(segment_id AS INTEGER) = " + std::to_string(c));
  exec("INSERT INTO segment_search (text, recording_id, segment_id) VALUES ('alpha', " + std::to_string(kept) + ", " +
       std::to_string(a) + ")");
  ASSERT_EQ(scalar("SELECT count(*) FROM segment_search"), 4);

  LogCapture logs;
  open();
  for (auto segmentId : {a, b, c}) {
    EXPECT_EQ(scalar("SELECT count(*) FROM segment_search WHERE CAST(segment_id AS INTEGER) = " + std::to_string(segmentId)), 1);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 3);
  EXPECT_TRUE(logs.contains("UnifiedSearch", "Transcript search index reconciled: 3 segments, was 4"));

  // Three rows for three segments, one of them doubled: counts agree, so nothing changes.
  exec("DELETE FROM segment_search WHERE CAST(segment_id AS INTEGER) = " + std::to_string(c));
  exec("INSERT INTO segment_search (text, recording_id, segment_id) VALUES ('alpha', " + std::to_string(kept) + ", " +
       std::to_string(a) + ")");
  logs.clear();
  open();
  EXPECT_TRUE(logs.messages("UnifiedSearch").empty());
}

TEST_F(ReconciliationTest, SlideTextIsRebuiltFromTheSlides) {
  const auto id = addRecording("a");
  const std::string r = std::to_string(id);
  for (const char* title : {"'Roadmap'", "NULL"}) {
    exec("INSERT INTO slides (recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, crop_w, "
         "crop_h, dhash, confidence, kind, title, ocr_text) VALUES (" + r + ", 1, 0, 's.png', 1, 1, 0, 0, 1, 1, 0, 1, "
         "'slides', " + title + ", 'quarterly numbers')");
  }
  LogCapture logs;
  open();
  EXPECT_EQ(scalar("SELECT count(*) FROM slide_text WHERE slide_text MATCH 'quarterly'"), 2);
  EXPECT_EQ(text("SELECT title FROM slide_text WHERE rowid = (SELECT max(id) FROM slides)"), "");
  EXPECT_EQ(scalar("SELECT rowid FROM slide_text WHERE slide_text MATCH 'roadmap'"), scalar("SELECT min(id) FROM slides"));
  EXPECT_TRUE(logs.contains("UnifiedSearch", "Slide text index rebuilt: 2 slides, was 0"));
}

TEST_F(ReconciliationTest, AFailingCheckIsLoggedAndTheOthersStillRun) {
  const auto id = addRecording("a");
  db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "alpha")});
  exec("DELETE FROM segment_search");
  exec("DROP TABLE slide_text");
  exec("CREATE TABLE slide_text (x)");  // no longer the index: the slide rebuild fails
  exec("INSERT INTO slide_text VALUES (1)");
  exec("INSERT INTO screen_captures (recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, "
       "crop_w, crop_h, dhash) VALUES (" + std::to_string(id) + ", 1, 0, 'c.png', 1, 1, 0, 0, 1, 1, 0)");
  LogCapture logs;
  open();
  EXPECT_EQ(logs.countStartingWith("UnifiedSearch", "Couldn't rebuild the slide text index: "), 1u);
  EXPECT_TRUE(logs.contains("UnifiedSearch", "Screen text index rebuilt: 1 captures, was 0"));
  EXPECT_TRUE(logs.contains("UnifiedSearch", "Transcript search index reconciled: 1 segments, was 0"));
}

}  // namespace
}  // namespace murmory::db::testing
