// Transcripts and segments: save, reset and reads.
#include "DatabaseTestSupport.h"

#include <cmath>
#include <limits>

namespace murmory::db::testing {
namespace {

using TranscriptTest = DatabaseTest;

TEST_F(TranscriptTest, SaveStoresTheTranscriptSegmentsAndOneSearchRowEach) {
  const auto id = addRecording("a");
  auto full = segment(2, "second", "Bob");
  full.speakerId = "remote_1";
  full.channel = 1;
  full.rawSpeaker = "Speaker 2";
  full.nameSource = "voice";
  full.voiceProfileId = 7;
  full.fallbackSpeaker = "Robert";
  full.voiceScore = 0.75;
  LogCapture logs;
  const auto transcriptId = db().saveTranscript(id, "first second", std::string("en"), 4.5, {segment(1, "first"), full});

  auto transcript = db().getTranscript(id);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->id, transcriptId);
  EXPECT_EQ(transcript->fullText, "first second");
  EXPECT_EQ(transcript->language, std::optional<std::string>("en"));
  EXPECT_EQ(transcript->processingTime, 4.5);
  EXPECT_TRUE(db().getRecording(id).hasTranscript);

  auto segments = db().getSegments(transcriptId);
  ASSERT_EQ(segments.size(), 2u);
  auto expected = full;
  expected.id = segments[1].id;
  expected.transcriptId = transcriptId;
  EXPECT_EQ(segments[1], expected);
  EXPECT_FALSE(segments[0].speakerId);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search WHERE CAST(segment_id AS INTEGER) = " +
                   std::to_string(segments[1].id) + " AND CAST(recording_id AS INTEGER) = " + std::to_string(id) +
                   " AND text = 'second'"),
            1);
  EXPECT_TRUE(logs.contains("Database", "Transcript saved: 2 segments for recording " + std::to_string(id)));
}

TEST_F(TranscriptTest, SavingWithoutSegmentsStillMarksTheRecordingTranscribed) {
  const auto id = addRecording("a");
  const auto transcriptId = db().saveTranscript(id, "", std::nullopt, 0, {});
  EXPECT_TRUE(db().getRecording(id).hasTranscript);
  EXPECT_EQ(db().getSegmentCount(transcriptId), 0);
}

TEST_F(TranscriptTest, ARecordingDeletedDuringTranscriptionGetsNoRows) {
  const auto id = addRecording("a");
  db().deleteRecording(id);
  LogCapture logs;
  expectDatabaseError(DatabaseErrorCode::notFound,
                      [&] { db().saveTranscript(id, "late", std::nullopt, 1, {segment(0, "late")}); });
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcript_segments"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 0);
  EXPECT_TRUE(logs.contains("Database", "Transcript not saved: recording " + std::to_string(id) + " is gone"));
}

TEST_F(TranscriptTest, NonFiniteNumbersAreCleanedRatherThanFailingTheSave) {
  const auto id = addRecording("a");
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  auto first = segment(1, "first");
  first.endTime = 2;
  auto second = segment(3, "second");
  second.startTime = nan;
  second.endTime = inf;
  second.confidence = std::numeric_limits<float>::quiet_NaN();
  second.voiceScore = nan;
  const auto transcriptId = db().saveTranscript(id, "first second", std::nullopt, nan, {first, second});

  auto transcript = db().getTranscript(id);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->processingTime, 0);
  auto segments = db().getSegments(transcriptId);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].startTime, 2);  // the previous segment's end
  EXPECT_EQ(segments[1].endTime, 2);    // its own start
  EXPECT_EQ(segments[1].confidence, 0);
  EXPECT_FALSE(segments[1].voiceScore);
  EXPECT_EQ(segments[1].text, "second");
}

TEST_F(TranscriptTest, AFailureInTheMiddleLeavesNoTraceOfTheSave) {
  const auto id = addRecording("a");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON transcript_segments WHEN NEW.text = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<Manager::TranscriptSegment> segments;
  for (int i = 0; i < 99; ++i) segments.push_back(segment(i, "fine"));
  segments.push_back(segment(99, "boom"));
  LogCapture logs;
  expectDatabaseError(DatabaseErrorCode::insertFailed, [&] { db().saveTranscript(id, "x", std::nullopt, 1, segments); });
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcript_segments"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 0);
  EXPECT_FALSE(db().getRecording(id).hasTranscript);
  EXPECT_EQ(logs.countStartingWith("Database", "Failed to save transcript: "), 1u);
}

TEST_F(TranscriptTest, TheNewestOfTwoTranscriptsIsReadAndResetRemovesBoth) {
  const auto id = addRecording("a");
  const auto other = addRecording("b");
  db().saveTranscript(id, "first", std::nullopt, 1, {segment(0, "one")});
  const auto second = db().saveTranscript(id, "second", std::nullopt, 1, {segment(0, "two")});
  db().saveTranscript(other, "other", std::nullopt, 1, {segment(0, "three")});
  // Same creation time to the millisecond: the later row still wins.
  exec("UPDATE transcripts SET created_at = '2025-01-01T00:00:00.000'");
  EXPECT_EQ(db().getTranscript(id)->id, second);

  db().saveSummary(id, "S", std::string("t"));
  db().saveActionItems(id, "A");
  db().saveRecordingEmbedding(id, "text", {1}, "m");
  const std::string r = std::to_string(id);
  exec("INSERT INTO recording_topics (recording_id, ordinal, title, start_time, end_time) VALUES (" + r + ", 0, 'T', 0, 1)");
  exec("INSERT INTO voice_clusters (recording_id, cluster_key, track, embedding, speech_seconds, model_id, "
       "centroid_kind, updated_at) VALUES (" + r + ", 'remote_1', 'call', x'00', 1, 'm', 'spans', 1)");
  exec("INSERT INTO voice_relabel_log (run_id, recording_id, segment_id, old_speaker, new_speaker, at) VALUES ('r', " +
       r + ", 1, 'a', 'b', 1)");
  exec("INSERT INTO voice_rejections (recording_id, profile_id, created_at) VALUES (" + r + ", 1, 1)");

  LogCapture logs;
  db().resetTranscription(id);
  EXPECT_FALSE(db().getTranscript(id));
  auto recording = db().getRecording(id);
  EXPECT_FALSE(recording.hasTranscript);
  EXPECT_FALSE(recording.summary);
  EXPECT_FALSE(recording.summaryTemplateId);
  EXPECT_FALSE(recording.actionItems);
  for (const char* table : {"transcripts", "recording_embeddings", "recording_topics", "voice_clusters",
                            "voice_relabel_log"}) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table + " WHERE recording_id = " + r), 0) << table;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_rejections"), 1);  // the user's rejections outlive a reset
  EXPECT_EQ(scalar("SELECT count(*) FROM transcript_segments"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search"), 1);
  EXPECT_TRUE(db().getTranscript(other));
  EXPECT_TRUE(logs.contains("Database", "Transcription reset for recording " + r));

  // A reset without a transcript still clears the generated texts.
  db().saveSummary(id, "again", std::nullopt);
  db().resetTranscription(id);
  EXPECT_FALSE(db().getRecording(id).summary);
}

TEST_F(TranscriptTest, ReplacingSwapsTheTranscriptInOneStepAndKeepsTheGeneratedTexts) {
  const auto id = addRecording("a");
  const auto other = addRecording("b");
  db().saveTranscript(id, "old", std::nullopt, 1, {segment(0, "old words"), segment(1, "more old words")});
  db().saveTranscript(other, "other", std::nullopt, 1, {segment(0, "other words")});
  db().saveSummary(id, "S", std::nullopt);
  db().saveRecordingEmbedding(id, "text", {1}, "m");
  const std::string r = std::to_string(id);
  exec("INSERT INTO recording_topics (recording_id, ordinal, title, start_time, end_time) VALUES (" + r + ", 0, 'T', 0, 1)");

  const auto fresh = db().replaceTranscript(id, "new", std::string("en"), 2, {segment(0, "new words")});
  EXPECT_EQ(db().getTranscript(id)->id, fresh);
  EXPECT_EQ(db().getTranscript(id)->fullText, "new");
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts WHERE recording_id = " + r), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_search WHERE recording_id = " + r), 1);
  for (const char* table : {"recording_embeddings", "recording_topics"}) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table + " WHERE recording_id = " + r), 0) << table;
  }
  EXPECT_TRUE(db().getRecording(id).hasTranscript);
  EXPECT_EQ(db().getRecording(id).summary, std::optional<std::string>("S"));  // rewritten from the new transcript later
  EXPECT_EQ(db().getTranscript(other)->fullText, "other");

  // Replacing for a recording that is gone writes nothing and removes nothing of the others.
  EXPECT_THROW(db().replaceTranscript(9999, "x", std::nullopt, 1, {segment(0, "x")}), DatabaseError);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), 2);
}

TEST_F(TranscriptTest, SegmentsReadWholeByPageAsSpansAndAsACount) {
  const auto id = addRecording("a");
  const auto transcriptId =
      db().saveTranscript(id, "", std::nullopt, 1,
                          {segment(3, "three"), segment(1, "one"), segment(2, "   "), segment(1, "also one"),
                           segment(0, "")});
  exec("UPDATE transcript_segments SET speaker = x'00' WHERE text = 'three'");  // as only a hand edit could leave it

  EXPECT_EQ(db().getSegmentCount(transcriptId), 5);
  const auto all = db().getSegments(transcriptId);
  ASSERT_EQ(all.size(), 4u);  // the row without its speaker cannot be read as a segment
  EXPECT_EQ(all[0].text, "");
  EXPECT_EQ(all[1].text, "one");
  EXPECT_EQ(all[2].text, "also one");

  const auto page = db().getSegmentsPaginated(transcriptId, 2, 1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].text, "one");
  EXPECT_EQ(page[1].text, "also one");
  EXPECT_TRUE(db().getSegmentsPaginated(transcriptId, 10, 50).empty());
  EXPECT_TRUE(db().getSegmentsPaginated(transcriptId, 0, 0).empty());

  const std::vector<Manager::SegmentSpan> spans{{1, 2, "A"}, {1, 2, "A"}, {3, 4, ""}};
  EXPECT_EQ(db().segmentSpans(transcriptId), spans);
}

TEST_F(TranscriptTest, ARecordingWithoutTranscriptHasNone) {
  const auto id = addRecording("a");
  EXPECT_FALSE(db().getTranscript(id));
  EXPECT_TRUE(db().getSegments(12345).empty());
}

}  // namespace
}  // namespace murmory::db::testing
