// The library-wide searches: per-recording caps inside the statement, marked snippets, tolerant
// rows, and the people questions.
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <thread>
#include <tuple>

#include "Database/Internal/StoreValues.h"
#include "Database/FrameIndexStore.h"
#include "Database/MeetingRosterStore.h"
#include "Database/SearchStore.h"

#include "MediaStoreTestSupport.h"
#include "Platform/Sqlite.h"

namespace murmory::db {
void PrintTo(const PrefixReach& reach, std::ostream* out) {
  *out << reach.words << " words, " << reach.rows << " rows" << (reach.beyondBound ? ", beyond the bound" : "");
}
}  // namespace murmory::db

namespace murmory::db::testing {
namespace {

using platform::sqlite::quoteFtsToken;
constexpr const char* kOpen = "\xEE\x80\x80";
constexpr const char* kClose = "\xEE\x80\x81";

class UnifiedSearchStoreTest : public DatabaseTest {
 protected:
  std::int64_t transcript(std::int64_t recordingId, const std::vector<Manager::TranscriptSegment>& segments) {
    return db().saveTranscript(recordingId, "text", std::nullopt, 1, segments);
  }
};

TEST_F(UnifiedSearchStoreTest, NothingRunsForEmptyLimitsOrBlankExpressions) {
  const auto id = addRecording("Call");
  transcript(id, {segment(0, "budget")});
  for (auto [limit, perRecording, expression] : {std::tuple{0, 5, "\"budget\""}, std::tuple{5, 0, "\"budget\""},
                                                 std::tuple{5, 5, "  \n "}, std::tuple{-3, 5, "\"budget\""}}) {
    EXPECT_TRUE(db().searchSegmentMoments(expression, limit, perRecording).empty());
    EXPECT_TRUE(db().searchSlideText(expression, limit, perRecording, 2).empty());
    EXPECT_TRUE(db().searchScreenCaptureText(expression, limit, perRecording, 2).empty());
    EXPECT_TRUE(db().searchFrameTextAcrossLibrary(expression, limit, perRecording).empty());
  }
  // A malformed expression is the connection's error, not an empty list.
  expectDatabaseError(DatabaseErrorCode::queryFailed, [&] { db().searchSegmentMoments("budget AND", 5, 5); });
}

TEST_F(UnifiedSearchStoreTest, SegmentMomentsAreCappedPerRecordingAndCarryMarkedSnippets) {
  const auto busy = addRecording("Busy");
  const auto quiet = addRecording("Quiet");
  const auto gone = addRecording("Gone");
  std::vector<Manager::TranscriptSegment> many;
  for (int i = 0; i < 10; ++i) many.push_back(segment(i * 10, i == 3 ? "budget budget budget review" : "the budget", "Ann"));
  transcript(busy, many);
  auto odd = segment(5, "budget for the quiet call", "Bob");
  transcript(quiet, {odd});
  transcript(gone, {segment(0, "budget budget budget budget")});
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));  // its index rows stay behind

  const auto hits = db().searchSegmentMoments(quoteFtsToken("budget"), 50, 2);
  ASSERT_EQ(hits.size(), 3u);
  int fromBusy = 0;
  for (const auto& hit : hits) {
    EXPECT_NE(hit.recordingId, gone);
    fromBusy += hit.recordingId == busy;
  }
  EXPECT_EQ(fromBusy, 2);
  EXPECT_EQ(hits[0].recordingId, busy);  // the line with three matches ranks best
  EXPECT_EQ(hits[0].startTime, 30);
  EXPECT_EQ(hits[0].speaker, "Ann");
  EXPECT_EQ(hits[0].markedSnippet, std::string(kOpen) + "budget" + kClose + " " + kOpen + "budget" + kClose + " " +
                                       kOpen + "budget" + kClose + " review");
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].rank, hits[i].rank);
  EXPECT_EQ(db().searchSegmentMoments(quoteFtsToken("budget"), 1, 5).size(), 1u);
}

TEST_F(UnifiedSearchStoreTest, SegmentEndsNeverComeBeforeTheirStarts) {
  const auto id = addRecording("Call");
  auto backwards = segment(10, "alpha backwards");
  backwards.endTime = 4;
  transcript(id, {backwards, segment(20, "alpha missing")});
  exec("UPDATE transcript_segments SET end_time = 'n/a' WHERE text = 'alpha missing'");
  exec("UPDATE segment_search SET segment_id = '+' || segment_id WHERE text = 'alpha missing'");  // text id
  auto hits = db().searchSegmentMoments("\"alpha\"", 10, 10);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) EXPECT_EQ(hit.endTime, hit.startTime);
}

TEST_F(UnifiedSearchStoreTest, SlideAndScreenHitsCarryAppearancesAndWeighTitles) {
  const auto id = addRecording("Deck");
  auto titled = slideRecord(1, "numbers", "Revenue", {{9000, 9500}, {1000, 1200}});
  auto bodied = slideRecord(2, "revenue revenue in the body");
  auto featured = screenRecord(1, "revenue table", "Sheet", true);
  featured.appearances = {{300, 400}};
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {titled, bodied}, {screenRecord(2, "revenue table", "Sheet"), featured}));

  const auto weighted = db().searchSlideText(quoteFtsToken("revenue"), 10, 10, 50);
  ASSERT_EQ(weighted.size(), 2u);
  EXPECT_EQ(weighted[0].ordinal, 1);
  EXPECT_EQ(weighted[0].title, std::optional<std::string>("Revenue"));
  EXPECT_EQ(weighted[0].appearances, (std::vector<Manager::SlideAppearance>{{1000, 1200}, {9000, 9500}}));
  EXPECT_NE(weighted[0].markedSnippet.find(kOpen), std::string::npos);
  EXPECT_TRUE(weighted[1].appearances.empty());
  EXPECT_FALSE(weighted[1].title);

  // Weights that are not positive and finite count as 1.
  const auto plain = db().searchSlideText(quoteFtsToken("revenue"), 10, 10, 1);
  for (double weight : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(db().searchSlideText(quoteFtsToken("revenue"), 10, 10, weight), plain) << weight;
  }

  // Equally ranked captures: the per-recording cap keeps the featured one.
  const auto screens = db().searchScreenCaptureText(quoteFtsToken("revenue"), 10, 1, 1);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_TRUE(screens[0].featured);
  EXPECT_EQ(screens[0].appearances, (std::vector<Manager::SlideAppearance>{{300, 400}}));
}

// A row that the reader skips, or whose order key is not a plain number, still takes its place
// under the per-recording cap, as it does when every match is ranked in one statement.
TEST_F(UnifiedSearchStoreTest, OddRowsTakeTheirPlaceUnderThePerRecordingCap) {
  const auto id = addRecording("Odd");
  const auto other = addRecording("Other");
  transcript(id, {segment(0, "budget budget budget"), segment(5, "budget talk here")});
  transcript(other, {segment(0, "unrelated words"), segment(1, "more unrelated words"), segment(2, "and more")});
  exec("UPDATE transcript_segments SET start_time = 'soon' WHERE text = 'budget budget budget'");
  EXPECT_TRUE(db().searchSegmentMoments(quoteFtsToken("budget"), 10, 1).empty());
  EXPECT_EQ(db().searchSegmentMoments(quoteFtsToken("budget"), 10, 2).size(), 1u);

  // Equal ranks: a slide ordinal of 1.5 comes after 1; a featured flag held as text sorts above
  // every number.
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(2, "ledger"), slideRecord(1, "ledger")},
                                 {screenRecord(1, "ledger"), screenRecord(2, "ledger")}));
  ASSERT_TRUE(db().replaceSlides(other, readyState(), {slideRecord(1, "unrelated"), slideRecord(2, "words")},
                                 {screenRecord(1, "unrelated"), screenRecord(2, "words")}));
  exec("UPDATE slides SET ordinal = 1.5 WHERE recording_id = " + std::to_string(id) + " AND ordinal = 2");
  exec("UPDATE screen_captures SET featured = 'yes' WHERE recording_id = " + std::to_string(id) + " AND ordinal = 2");
  const auto slides = db().searchSlideText(quoteFtsToken("ledger"), 10, 1, 1);
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_EQ(slides[0].ordinal, 1);
  EXPECT_EQ(slides[0].firstTimeMs, 1000);
  const auto screens = db().searchScreenCaptureText(quoteFtsToken("ledger"), 10, 1, 1);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].ordinal, 2);
  EXPECT_FALSE(screens[0].featured);
}

TEST_F(UnifiedSearchStoreTest, FrameHitsComeOnlyFromReadyIndexesWithSaneEnds) {
  const auto ready = addRecording("Ready");
  const auto busy = addRecording("Indexing");
  for (auto id : {ready, busy}) {
    ASSERT_EQ(db().beginFrameIndex(id, 1, 1, 1, 20000, false), Manager::FrameWriteResult::written);
    for (std::int64_t t : {0, 4000, 8000}) {
      db().commitIndexedFrame({id, t, t, t, 0.1}, "diagram " + std::to_string(t), std::nullopt, t, 1, 1);
    }
  }
  ASSERT_EQ(db().finishFrameIndex(ready, 6000, std::nullopt), Manager::FrameWriteResult::written);
  exec("DELETE FROM frame_index_frames WHERE t_ms = 4000");
  const auto hits = db().searchFrameTextAcrossLibrary(quoteFtsToken("diagram"), 10, 10);
  ASSERT_EQ(hits.size(), 3u);
  std::map<std::int64_t, std::int64_t> ends;
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.recordingId, ready);
    ends[hit.timeMs] = hit.endTimeMs;
    EXPECT_NE(hit.markedSnippet.find(kOpen), std::string::npos);
  }
  EXPECT_EQ(ends, (std::map<std::int64_t, std::int64_t>{{0, 4000}, {4000, 4000}, {8000, 8000}}));
}

// The stemming indexes stem a prefix as a word ("quarterly" becomes "quarterli"), which alone
// would miss the longer words that begin with the letters typed: a prefix matches both ways.
TEST_F(UnifiedSearchStoreTest, AStemmedIndexMatchesAPrefixAsTypedAndAsItsStem) {
  const auto id = addRecording("Review");
  const std::vector<std::string> texts{"QuarterlyPlan draft", "the quarterly numbers", "all quarterlies", "quartet"};
  ASSERT_EQ(db().beginFrameIndex(id, 1, 1, 1, 20000, false), Manager::FrameWriteResult::written);
  std::vector<Manager::SlideRecord> slides;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto t = static_cast<std::int64_t>(i) * 1000;
    db().commitIndexedFrame({id, t, t, t, 0.1}, texts[i], std::nullopt, t, 1, 1);
    slides.push_back(slideRecord(static_cast<int>(i) + 1, texts[i]));
  }
  ASSERT_EQ(db().finishFrameIndex(id, 20000, std::nullopt), Manager::FrameWriteResult::written);
  ASSERT_TRUE(db().replaceSlides(id, readyState(), slides, {screenRecord(1, texts[0])}));
  const struct {
    std::string expression;
    std::set<std::int64_t> frames;  // the texts found, by their position
  } cases[] = {
      {"\"quarterly\"*", {0, 1, 2}},
      {"\"Quarterly\"*", {0, 1, 2}},
      {"\"quarterly\"", {1, 2}},  // a whole word is matched by its stem alone, as before
      {"\"quarterlyp\"*", {0}},
      {"\"quart\"*", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::set<std::int64_t> frames, ordinals;
    for (const auto& hit : db().searchFrameTextAcrossLibrary(c.expression, 10, 10)) frames.insert(hit.timeMs / 1000);
    for (const auto& hit : db().searchSlideText(c.expression, 10, 10, 1)) ordinals.insert(hit.ordinal - 1);
    EXPECT_EQ(frames, c.frames) << c.expression;
    EXPECT_EQ(ordinals, c.frames) << c.expression;
  }
  EXPECT_EQ(db().searchScreenCaptureText("\"quarterly\"*", 10, 10, 1).size(), 1u);
}

// What a prefix reaches is counted in the index's own words, as its tokenizer writes them: the
// transcript index's folded words, a stemming index's stems and the letters as typed.
TEST_F(UnifiedSearchStoreTest, APrefixReachCountsTheWordsAndRowsItBeginsWithinItsBounds) {
  const auto id = addRecording("Plans");
  transcript(id, {segment(0, "plan planned"), segment(1, "planner planning"), segment(2, "Planning again"),
                  segment(3, "plant")});
  ASSERT_EQ(db().beginFrameIndex(id, 1, 1, 1, 20000, false), Manager::FrameWriteResult::written);
  db().commitIndexedFrame({id, 0, 0, 0, 0.1}, "QuarterlyPlan and quarterly figures", std::nullopt, 0, 1, 1);
  ASSERT_EQ(db().finishFrameIndex(id, 20000, std::nullopt), Manager::FrameWriteResult::written);
  using Index = Manager::MomentIndex;
  const struct {
    Index index;
    std::string term;
    std::int64_t mostWords, mostRows;
    PrefixReach expected;
  } cases[] = {
      {Index::transcripts, "plann", 10, 10, {3, 4, false}},  // planned, planner, planning (two rows)
      {Index::transcripts, "PLANN", 10, 10, {3, 4, false}},
      {Index::transcripts, "plan", 10, 10, {5, 6, false}},
      {Index::transcripts, "plann", 2, 10, {3, 4, true}},  // stopped at the third word
      {Index::transcripts, "plann", 10, 3, {3, 4, true}},
      {Index::transcripts, "budget", 10, 10, {0, 0, false}},
      {Index::frames, "quarterly", 10, 10, {2, 2, false}},  // the stem "quarterli", and "quarterlyplan"
      {Index::slides, "quarterly", 10, 10, {0, 0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db().prefixReach(c.index, c.term, c.mostWords, c.mostRows), c.expected) << c.term;
  }
  EXPECT_EQ(Manager::indexedPrefixLengths(Index::transcripts), (std::vector<std::int64_t>{3, 4}));
  EXPECT_TRUE(Manager::indexedPrefixLengths(Index::frames).empty());
}

TEST_F(UnifiedSearchStoreTest, PeopleAreFoundBySpeechSpansAndRosters) {
  const auto first = addRecording("First");
  const auto second = addRecording("Second");
  const auto gone = addRecording("Gone");
  transcript(first, {segment(5, "hi", "Ann"), segment(1, "yo", "Bob"), segment(9, "ok", "ann")});
  Manager::MeetingRosterRecord roster;
  roster.platform = "zoom";
  roster.source = "accessibility";
  roster.participants = {{"Cleo", "host", false, false, 0, 10}, {"  ", "guest", false, false, 0, 1}};
  roster.speakingIntervals = {{"Ann", 3, 4}, {"Ann", 8, 7}, {"Ann", 6, 6}};
  ASSERT_TRUE(db().saveMeetingRoster(second, roster, false));
  transcript(gone, {segment(0, "x", "Ghost")});
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));

  auto names = db().knownPersonNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob", "Cleo", "ann"}));

  const auto spans = db().speechSpans({"Ann"}, {first, second});
  EXPECT_EQ(spans, (std::vector<Manager::SpeechSpan>{{first, "Ann", 5, 6}, {second, "Ann", 3, 4}, {second, "Ann", 6, 6}}));
  EXPECT_TRUE(db().speechSpans({}, {first}).empty());
  EXPECT_TRUE(db().speechSpans({"Ann"}, {}).empty());
  EXPECT_EQ(db().recordingsWithPeople({"Cleo", "Bob"}, {first, second, gone}), (std::set<std::int64_t>{first, second}));
}

TEST_F(UnifiedSearchStoreTest, LongIdListsAndLeadTimesWork) {
  const auto withLead = addRecording("Lead");
  const auto without = addRecording("No lead");
  db().setRecordingAudioLeadTime(withLead, 1.25, false);
  std::vector<std::int64_t> ids(40000);
  std::iota(ids.begin(), ids.end(), 100000);  // far more than a statement could take as parameters
  ids.push_back(withLead);
  ids.push_back(without);
  const auto leads = db().audioLeadTimes(ids);
  EXPECT_EQ(leads, (std::map<std::int64_t, std::optional<double>>{{withLead, 1.25}, {without, std::nullopt}}));
  EXPECT_TRUE(db().audioLeadTimes({}).empty());
  transcript(without, {segment(0, "x", "Ann")});
  EXPECT_EQ(db().recordingsWithPeople({"Ann", "Nobody \"quoted\" ', --"}, ids), (std::set<std::int64_t>{without}));
}

// Searches read on connections of their own: more at once than there are readers, beside saves.
TEST_F(UnifiedSearchStoreTest, ManySearchesBesideSavesSeeOnlyWholeSaves) {
  auto save = [&](int n) {
    const auto id = addRecording("Call " + std::to_string(n));
    transcript(id, {segment(0, "budget"), segment(10, "the budget")});  // one save, two matches
  };
  save(0);
  std::atomic<bool> saving{true};
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 8; ++t) {
    searchers.emplace_back([&] {
      do {
        try {
          const auto hits = db().searchSegmentMoments(quoteFtsToken("budget"), 1000, 1000);
          if (hits.empty() || hits.size() % 2 != 0) ++torn;
          db().searchFrameTextAcrossLibrary(quoteFtsToken("budget"), 10, 10);
        } catch (...) {
          ++failed;
        }
      } while (saving);
    });
  }
  for (int n = 1; n <= 30; ++n) save(n);
  saving = false;
  for (auto& searcher : searchers) searcher.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(db().searchSegmentMoments(quoteFtsToken("budget"), 1000, 1000).size(), 62u);
}

TEST(ColumnInteger, ReadsIntegersRealsAndSignedDecimalText) {
  auto db = platform::sqlite::Connection::openInMemory();
  struct Case {
    const char* sql;
    std::optional<std::int64_t> expected;
  };
  for (const auto& c : {Case{"42", 42}, Case{"'42'", 42}, Case{"'+42'", 42}, Case{"'-7'", -7}, Case{"41.9", 41},
                        Case{"-41.9", -41}, Case{"'4 2'", std::nullopt}, Case{"'+-4'", std::nullopt},
                        Case{"'42x'", std::nullopt}, Case{"''", std::nullopt}, Case{"NULL", std::nullopt},
                        Case{"x'2A'", std::nullopt}, Case{"1e300", std::nullopt}}) {
    auto stmt = db.prepare(std::string("SELECT ") + c.sql);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(column::integer(stmt, 0), c.expected) << c.sql;
  }
}

}  // namespace
}  // namespace murmory::db::testing

namespace murmory::db::testing {
namespace {

// The searches look at their best matches first and widen only when needed. Whatever path they
// take, they must give exactly what ranking every match in one statement gives.
class UnifiedSearchRankingTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto& db = inspector();
    auto recording = db.prepare("INSERT INTO recordings (id, title, date, duration, file_url, file_size) VALUES (?, 't', 'd', 1, 'f', 1)");
    auto transcript = db.prepare("INSERT INTO transcripts (id, recording_id, full_text, processing_time, created_at) VALUES (?, ?, '', 1, 'd')");
    auto frameState = db.prepare("INSERT INTO frame_index_state (recording_id, phase, pipeline_version, video_size, video_mtime, updated_at)"
                                 " VALUES (?, ?, 1, 1, 1, 1)");
    auto segmentRow = db.prepare("INSERT INTO transcript_segments (id, transcript_id, start_time, end_time, text, speaker, confidence)"
                   " VALUES (?, ?, ?, ?, ?, 'S', 1)");
    auto segmentText = db.prepare("INSERT INTO segment_search (text, recording_id, segment_id) VALUES (?, ?, ?)");
    auto frame = db.prepare("INSERT INTO frame_index_frames (recording_id, t_ms, sample_ms, t_end_ms, changed_frac) VALUES (?, ?, ?, ?, 0)");
    auto frameText = db.prepare("INSERT INTO frame_index_text (rowid, text, recording_id, t_ms) VALUES (?, ?, ?, ?)");
    auto slide = db.prepare("INSERT INTO slides (id, recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y,"
                   " crop_w, crop_h, dhash, confidence, kind, title, ocr_text)"
                   " VALUES (?, ?, ?, 0, 'a.png', 1, 1, 0, 0, 1, 1, 0, 1, 'slides', ?, ?)");
    auto slideText = db.prepare("INSERT INTO slide_text (rowid, title, ocr_text, recording_id) VALUES (?, ?, ?, ?)");
    auto screen = db.prepare("INSERT INTO screen_captures (id, recording_id, ordinal, first_t_ms, image_file, width, height, crop_x,"
                   " crop_y, crop_w, crop_h, dhash, title, ocr_text, featured)"
                   " VALUES (?, ?, ?, 0, 'a.png', 1, 1, 0, 0, 1, 1, 0, ?, ?, ?)");
    auto screenText = db.prepare("INSERT INTO screen_capture_text (rowid, title, ocr_text, recording_id) VALUES (?, ?, ?, ?)");
    auto insert = [](platform::sqlite::Statement& stmt, const auto&... values) {
      stmt.reset();
      stmt.bindAll(values...);
      stmt.run();
    };
    db.exec("BEGIN");
    std::int64_t segmentId = 0, pictureId = 0;
    for (std::int64_t r = 1; r <= 30; ++r) {
      insert(recording, r);
      insert(transcript, r, r);
      insert(frameState, r, r % 5 == 0 ? "indexing" : "ready");
      // Recording 7 says "alpha" far more than any other, so that its lines fill the best ranks, and
      // "omega" in more lines than the widened first look takes, so that only ranking every match helps.
      const int lines = r == 7 ? 1200 : 41;
      for (int i = 0; i < lines; ++i) {
        ++segmentId;
        std::string text = (r == 7 || (i + r) % 3 == 0) ? "alpha alpha beta" : "alpha gamma delta words";
        if ((i * 7 + r) % 11 == 0) text += " padding padding padding";
        if (r == 7 && i >= 100) text = "omega omega";
        if (r != 7 && i == 40) text = "omega and other words";
        insert(segmentRow, segmentId, r, i * 2.0, i * 2.0 + 1, text);
        insert(segmentText, text, r, segmentId);
        const std::int64_t t = i * 1000;
        insert(frame, r, t, t, t + (i % 4 == 0 ? 0 : 1000));
        insert(frameText, r * Manager::frameTextRowsPerRecording + t, text, r, t);
      }
      for (int i = 1; i <= (r == 7 ? 1200 : 7); ++i) {
        ++pictureId;
        const std::string title = i % 2 ? "alpha" : "other";
        std::string text = i % 3 ? "alpha beta" : "gamma alpha alpha";
        if ((r == 7 && i > 60) || (r != 7 && i == 7)) text = r == 7 ? "omega omega" : "omega and other words";
        insert(slide, pictureId, r, i, title, text);
        insert(slideText, pictureId, title, text, r);
        insert(screen, pictureId, r, i, title, text, i % 4 == 0);
        insert(screenText, pictureId, title, text, r);
      }
    }
    db.exec("DELETE FROM recordings WHERE id = 13");  // its rows stay in the indexes
    db.exec("COMMIT");
  }

  // Runs one of the single-statement rankings and gives (id, rank) per row, in order.
  std::vector<std::pair<std::int64_t, double>> ranking(const std::string& sql, const std::string& match, int limit,
                                                       int perRecording, std::optional<double> fourth) {
    auto stmt = inspector().prepare(sql);
    stmt.bind(1, match).bind(2, perRecording).bind(3, limit);
    if (fourth) stmt.bind(4, *fourth);
    std::vector<std::pair<std::int64_t, double>> rows;
    while (stmt.step()) rows.emplace_back(stmt.columnInt64(0), stmt.columnDouble(1));
    return rows;
  }
};

TEST_F(UnifiedSearchRankingTest, EveryPathGivesWhatOneRankingStatementGives) {
  const std::string segments =
      "WITH matches AS (SELECT rowid AS fts_rowid, CAST(segment_id AS INTEGER) AS segment_id,"
      " CAST(recording_id AS INTEGER) AS recording_id, bm25(segment_search) AS rank FROM segment_search"
      " WHERE segment_search MATCH ?1), ranked AS (SELECT m.segment_id, m.recording_id, m.rank, s.start_time,"
      " ROW_NUMBER() OVER (PARTITION BY m.recording_id ORDER BY m.rank, s.start_time, m.segment_id) AS n"
      " FROM matches m JOIN transcript_segments s ON s.id = m.segment_id JOIN recordings r ON r.id = m.recording_id)"
      " SELECT segment_id, rank FROM ranked WHERE n <= ?2 ORDER BY rank, recording_id, start_time LIMIT ?3";
  const std::string slides =
      "WITH matches AS (SELECT rowid AS slide_id, bm25(slide_text, ?4, 1.0) AS rank FROM slide_text"
      " WHERE slide_text MATCH ?1), ranked AS (SELECT m.slide_id, m.rank, s.recording_id, s.ordinal,"
      " ROW_NUMBER() OVER (PARTITION BY s.recording_id ORDER BY m.rank, s.ordinal) AS n FROM matches m"
      " JOIN slides s ON s.id = m.slide_id JOIN recordings r ON r.id = s.recording_id)"
      " SELECT slide_id, rank FROM ranked WHERE n <= ?2 ORDER BY rank, recording_id, ordinal LIMIT ?3";
  const std::string screens =
      "WITH matches AS (SELECT rowid AS capture_id, bm25(screen_capture_text, ?4, 1.0) AS rank FROM screen_capture_text"
      " WHERE screen_capture_text MATCH ?1), ranked AS (SELECT m.capture_id, m.rank, c.recording_id, c.ordinal,"
      " ROW_NUMBER() OVER (PARTITION BY c.recording_id ORDER BY m.rank, c.featured DESC, c.ordinal) AS n"
      " FROM matches m JOIN screen_captures c ON c.id = m.capture_id JOIN recordings r ON r.id = c.recording_id)"
      " SELECT capture_id, rank FROM ranked WHERE n <= ?2 ORDER BY rank, recording_id, ordinal LIMIT ?3";
  const std::string frames =
      "WITH matches AS (SELECT rowid AS fts_rowid, rowid / 100000000 AS recording_id, rowid % 100000000 AS t_ms,"
      " bm25(frame_index_text) AS rank FROM frame_index_text WHERE frame_index_text MATCH ?1), ranked AS ("
      " SELECT m.fts_rowid, m.recording_id, m.t_ms, m.rank, ROW_NUMBER() OVER (PARTITION BY m.recording_id"
      " ORDER BY m.rank, m.t_ms) AS n FROM matches m JOIN frame_index_state st ON st.recording_id = m.recording_id"
      " AND st.phase = 'ready' JOIN recordings r ON r.id = m.recording_id)"
      " SELECT fts_rowid, rank FROM ranked WHERE n <= ?2 ORDER BY rank, recording_id, t_ms LIMIT ?3";

  std::vector<std::string> matches;
  for (const char* term : {"alpha", "beta", "gamma", "padding", "omega"}) matches.push_back(platform::sqlite::quoteFtsToken(term));
  // Alternatives are ranked in parts of the row ids, side by side.
  matches.push_back("\"omega\" OR \"padding\"");
  matches.push_back("\"beta\" OR \"gamma\" OR \"delta\"");
  for (const auto& match : matches) {
    const std::string& term = match;
    for (auto [limit, perRecording] : {std::pair{5, 1}, std::pair{20, 2}, std::pair{40, 3}, std::pair{100, 100},
                                       std::pair{3, 50}, std::pair{1000, 1}}) {
      SCOPED_TRACE(term + " " + std::to_string(limit) + "/" + std::to_string(perRecording));
      std::vector<std::pair<std::int64_t, double>> got;
      for (const auto& hit : db().searchSegmentMoments(match, limit, perRecording)) got.emplace_back(hit.segmentId, hit.rank);
      EXPECT_EQ(got, ranking(segments, match, limit, perRecording, std::nullopt));
      got.clear();
      for (const auto& hit : db().searchSlideText(match, limit, perRecording, 3)) got.emplace_back(hit.slideId, hit.rank);
      EXPECT_EQ(got, ranking(slides, match, limit, perRecording, 3.0));
      got.clear();
      for (const auto& hit : db().searchScreenCaptureText(match, limit, perRecording, 0.5)) {
        got.emplace_back(hit.captureId, hit.rank);
      }
      EXPECT_EQ(got, ranking(screens, match, limit, perRecording, 0.5));
      got.clear();
      for (const auto& hit : db().searchFrameTextAcrossLibrary(match, limit, perRecording)) {
        got.emplace_back(hit.recordingId * Manager::frameTextRowsPerRecording + hit.timeMs, hit.rank);
        EXPECT_GE(hit.endTimeMs, hit.timeMs);
      }
      EXPECT_EQ(got, ranking(frames, match, limit, perRecording, std::nullopt));
    }
  }
}

}  // namespace
}  // namespace murmory::db::testing
