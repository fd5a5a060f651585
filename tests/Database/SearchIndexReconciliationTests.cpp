// The check of the full-text indexes against their source tables at every open.
#include <functional>

#include "DatabaseTestSupport.h"
#include "Database/SearchStore.h"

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

// Whatever was written since the last open, and by whom, the next open finds a row taken out of
// the transcript index by hand and puts it back; the open after it has nothing to repair.
TEST_F(ReconciliationTest, EveryOpenFindsAnIndexOutOfStepWhoeverWroteLast) {
  const auto id = addRecording("Budget review");
  const auto transcriptId = db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "alpha"), segment(1, "beta")});
  const auto probe = std::to_string(db().getSegments(transcriptId).front().id);
  const auto takeOutProbe = [&] { exec("DELETE FROM segment_search WHERE CAST(segment_id AS INTEGER) = " + probe); };
  const auto probeIsBack = [&] {
    return scalar("SELECT count(*) FROM segment_search WHERE CAST(segment_id AS INTEGER) = " + probe) == 1;
  };
  const auto other = addRecording("Planning");
  const struct {
    const char* cause;
    std::function<void()> write;
  } cases[] = {
      {"nothing happened since the last open", [] {}},
      {"the library's own saves",
       [&] {
         addRecording("Retro");
         db().replaceTranscript(other, "", std::nullopt, 1, {segment(0, "gamma")});
         db().updateTitle(other, "Planning again");
       }},
      {"a recording's index rows deleted alone", [&] { db().deleteSegmentSearchEntries(id); }},
      {"a trigger that keeps an index was dropped", [&] { exec("DROP TRIGGER title_substring_insert"); }},
      {"a library whose counts are not known yet", [&] { exec("DELETE FROM library_upkeep WHERE name LIKE 'rows_%'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    takeOutProbe();
    c.write();
    open();
    EXPECT_TRUE(probeIsBack());
    LogCapture logs;
    open();
    EXPECT_TRUE(logs.messages("UnifiedSearch").empty());
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 3);
  EXPECT_EQ(db().searchTranscriptSegments("gamma", std::nullopt, 5).size(), 1u);
}

// A library written while the application was down, by a second connection as the sqlite3 shell
// or an older build writes it: the next open indexes what it added and forgets what it removed.
TEST_F(ReconciliationTest, RowsAnotherWriterChangedWhileTheLibraryWasClosedAreIndexedAtTheNextOpen) {
  const auto kept = addRecording("Planning");
  db().saveTranscript(kept, "", std::nullopt, 1, {segment(0, "alpha"), segment(1, "beta")});
  const auto gone = addRecording("Retro");
  db().saveTranscript(gone, "", std::nullopt, 1, {segment(0, "delta")});
  manager_.reset();
  exec("INSERT INTO recordings (title, date, duration, file_url, file_size) "
       "VALUES ('Launch', '2026-01-01T00:00:00.000', 60, '/nowhere/launch.m4a', 1)");
  const auto added = scalar("SELECT last_insert_rowid()");
  exec("INSERT INTO transcripts (recording_id, full_text, processing_time, created_at) "
       "VALUES (" + std::to_string(added) + ", '', 1, '2026-01-01T00:00:00.000')");
  const auto transcript = std::to_string(scalar("SELECT last_insert_rowid()"));
  for (const char* text : {"When is the Heron launch?", "The Heron launch is on the ninth of May"}) {
    exec("INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence) "
         "VALUES (" + transcript + ", 0, 1, '" + text + "', 'A', 1)");
  }
  exec("INSERT INTO slides (recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, crop_w, "
       "crop_h, dhash, confidence, kind, title, ocr_text) VALUES (" + std::to_string(added) + ", 1, 0, 's.png', 1, 1, "
       "0, 0, 1, 1, 0, 1, 'slides', 'Heron', 'launch dates')");
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));  // its segments left behind

  LogCapture logs;
  open();
  EXPECT_TRUE(logs.contains("UnifiedSearch", "Transcript search index reconciled: 4 segments, was 3"));
  EXPECT_TRUE(logs.contains("UnifiedSearch", "Slide text index rebuilt: 1 slides, was 0"));
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search WHERE recording_id = " + std::to_string(added)), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search WHERE recording_id = " + std::to_string(gone)), 0);
  const auto hits = db().keywordSearchRecordings("Heron", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].recordingId, added);
  EXPECT_EQ(db().searchSegmentMoments("\"heron\" AND \"launch\"", 10, 10).size(), 2u);
  logs.clear();
  open();
  EXPECT_TRUE(logs.messages("UnifiedSearch").empty());
}

// Segments appended by another writer are indexed alone; when the index's last row is not the last
// segment it holds (a row written again for an older segment), indexing the segments after it
// would double rows, and the full check repairs the index instead.
TEST_F(ReconciliationTest, SegmentsAnotherWriterAppendedAreIndexedOnceEachWhateverTheIndexsLastRow) {
  for (const bool olderRowLast : {false, true}) {
    SCOPED_TRACE(olderRowLast ? "an older segment's row last" : "rows in segment order");
    const auto id = addRecording(olderRowLast ? "b" : "a");
    const auto transcriptId =
        db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "alpha"), segment(1, "beta"), segment(2, "gamma")});
    const auto segments = db().getSegments(transcriptId);
    if (olderRowLast) {
      const auto first = std::to_string(segments.front().id);
      exec("DELETE FROM segment_search WHERE CAST(segment_id AS INTEGER) = " + first);
      exec("INSERT INTO segment_search (text, recording_id, segment_id) VALUES ('alpha', " + std::to_string(id) + ", " +
           first + ")");
    }
    manager_.reset();
    for (const char* text : {"delta", "epsilon"}) {
      exec("INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence) "
           "VALUES (" + std::to_string(transcriptId) + ", 9, 10, '" + text + "', 'A', 1)");
    }
    open();
    EXPECT_EQ(scalar("SELECT count(*) FROM segment_search WHERE recording_id = " + std::to_string(id)), 5);
    EXPECT_EQ(scalar("SELECT count(DISTINCT segment_id) FROM segment_search WHERE recording_id = " + std::to_string(id)), 5);
    EXPECT_EQ(db().searchSegmentMoments("\"epsilon\"", 10, 10).size(), olderRowLast ? 2u : 1u);
  }
}

TEST_F(ReconciliationTest, ACheckThatFailedIsTakenAgainAtTheNextOpen) {
  exec("DROP TABLE slide_text");
  exec("CREATE TABLE slide_text (x)");  // no longer the index: its rebuild fails
  exec("INSERT INTO slide_text VALUES (1)");
  for (int opening = 0; opening < 2; ++opening) {
    LogCapture logs;
    open();
    EXPECT_EQ(logs.countStartingWith("UnifiedSearch", "Couldn't rebuild the slide text index: "), 1u) << opening;
  }
}

}  // namespace
}  // namespace murmory::db::testing
