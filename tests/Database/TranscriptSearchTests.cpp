#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseTestSupport.h"
#include "Database/SearchStore.h"

namespace murmory::db::testing {
namespace {

using Tokens = std::vector<std::string>;

TEST(TranscriptSearchTokens, QueriesBecomeLowerCasedWordsWithoutStopWords) {
  const struct {
    const char* query;
    Tokens expected;
  } cases[] = {
      {"The meeting about the budget", {"budget"}},
      {"the of and", {"the", "of", "and"}},  // only stop words: all of them stay
      {"don't", {"don"}},
      {"R&D / Q3", {"q3"}},
      {"a", {}},
      {"", {}},
      {"Budget\tbudget\nBUDGET", {"budget", "budget", "budget"}},  // duplicates stay
      {"CAFÉ déjà-vu", {"café", "déjà", "vu"}},
      {"e\u0301t", {"e\u0301t"}},        // a combining mark is part of the word
      {"\u00E9 x", {}},                  // one character each, even when two bytes
      {"x\u00B2 \u2167", {"x\u00B2"}},  // other numbers count as digits; a lone Roman numeral is one character
      {"\"NEAR(budget plan)\" AND text:review*", {"near", "budget", "plan", "text", "review"}},
      {"Find what we discussed about hiring", {"hiring"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatabaseManager::extractSearchTokens(c.query), c.expected) << c.query;
  }
}

class TranscriptSearchTest : public DatabaseTest {
 protected:
  // A recording with one transcript whose segments are the given texts, one second apart.
  std::int64_t recordingWith(const std::string& title, const std::vector<std::string>& texts,
                             double dateSeconds = 1'700'000'000) {
    const auto id = addRecording(title, dateSeconds);
    std::vector<Manager::TranscriptSegment> segments;
    for (std::size_t i = 0; i < texts.size(); ++i) segments.push_back(segment(static_cast<double>(i), texts[i]));
    db().saveTranscript(id, "", std::nullopt, 1, segments);
    return id;
  }
  // Unrelated segments, so that the searched words are rare and their relevance is not clamped.
  void addFiller() { recordingWith("Filler", std::vector<std::string>(200, "unrelated filler words")); }
  static std::set<std::string> texts(const std::vector<Manager::SegmentSearchHit>& hits) {
    std::set<std::string> result;
    for (const auto& hit : hits) result.insert(hit.text);
    return result;
  }
  static std::set<std::int64_t> ids(const std::vector<Manager::Recording>& recordings) {
    std::set<std::int64_t> result;
    for (const auto& r : recordings) result.insert(r.id);
    return result;
  }
};

TEST_F(TranscriptSearchTest, SegmentSearchFindsAnyWordBestFirst) {
  const auto a = recordingWith("A", {"budget plan for the budget year budget", "nothing here", "a plan"});
  const auto b = recordingWith("B", {"the budget"});
  addFiller();
  auto hits = db().searchTranscriptSegments("budget", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(texts(hits), (std::set<std::string>{"budget plan for the budget year budget", "the budget"}));
  // More occurrences in a segment of similar length rank first.
  EXPECT_EQ(hits[0].recordingId, a);
  EXPECT_EQ(hits[0].text, "budget plan for the budget year budget");
  EXPECT_EQ(hits[0].speaker, "A");
  EXPECT_EQ(hits[0].startTime, 0);
  EXPECT_EQ(hits[0].endTime, 1);

  EXPECT_EQ(texts(db().searchTranscriptSegments("budget plan", std::nullopt, 10)).size(), 3u);
  EXPECT_EQ(db().searchTranscriptSegments("budget", std::nullopt, 1).size(), 1u);
  EXPECT_TRUE(db().searchTranscriptSegments("budget", std::nullopt, 0).empty());
  EXPECT_TRUE(db().searchTranscriptSegments("!", std::nullopt, 10).empty());

  // A recording id limits the search; 0 or a negative id searches everything.
  auto onlyB = db().searchTranscriptSegments("budget", b, 10);
  ASSERT_EQ(onlyB.size(), 1u);
  EXPECT_EQ(onlyB[0].recordingId, b);
  EXPECT_EQ(db().searchTranscriptSegments("budget", 0, 10).size(), 2u);
  EXPECT_EQ(db().searchTranscriptSegments("budget", -5, 10).size(), 2u);
}

TEST_F(TranscriptSearchTest, SegmentSearchSkipsIndexRowsOfGoneRecordingsAndSegments) {
  const auto gone = recordingWith("Gone", {"budget one"});
  const auto kept = recordingWith("Kept", {"budget two"});
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));
  db().insertSegmentSearchEntry(999999, kept, "budget orphan");  // no such segment
  auto hits = db().searchTranscriptSegments("budget", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "budget two");
}

TEST_F(TranscriptSearchTest, SegmentHitWithoutSpeakerTextHasNoSpeaker) {
  recordingWith("A", {"budget"});
  exec("UPDATE transcript_segments SET speaker = x'00'");  // a blob: TEXT affinity keeps it
  auto hits = db().searchTranscriptSegments("budget", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].speaker.has_value());
}

// Whatever a user types, only its words are searched: no FTS5 operator, column filter, prefix
// query or SQL takes effect, and no query fails.
TEST_F(TranscriptSearchTest, HostileQueriesSearchOnlyTheirWords) {
  recordingWith("A", {"budget review", "plan only", "budgets grow", "text of notes", "near the end"});
  const struct {
    const char* query;
    std::set<std::string> expected;
  } cases[] = {
      {"budget NOT plan", {"budget review", "plan only"}},   // NOT is no operator
      {"budget AND plan", {"budget review", "plan only"}},   // nor is AND
      {"budget*", {"budget review"}},                        // no prefix query
      {"text:plan", {"plan only", "text of notes"}},         // no column filter
      {"NEAR(budget review, 2)", {"budget review", "near the end"}},
      {"\"budget", {"budget review"}},
      {"budget\"\" OR \"\"plan", {"budget review", "plan only"}},
      {"(budget", {"budget review"}},
      {"^budget", {"budget review"}},
      {"budget + -review", {"budget review"}},
      {"recording_id:1 segment_id:1", {}},
      {"'; DROP TABLE recordings; --", {}},
      {"*", {}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(texts(db().searchTranscriptSegments(c.query, std::nullopt, 50)), c.expected) << c.query;
    EXPECT_EQ(db().keywordSearchRecordings(c.query, 10).size(), c.expected.empty() ? 0u : 1u) << c.query;
    EXPECT_NO_THROW(db().searchTranscriptSegmentsUnindexed(c.query, std::nullopt, 50)) << c.query;
    EXPECT_NO_THROW(db().unindexedRecordingMatchCounts(c.query, 5)) << c.query;
    EXPECT_NO_THROW(db().searchTranscripts(c.query)) << c.query;
  }
  EXPECT_EQ(log.countStartingWith("Database", "FTS5 keyword search failed"), 0u);
  EXPECT_EQ(db().getAllRecordings().size(), 1u);
}

TEST_F(TranscriptSearchTest, KeywordSearchRanksRecordingsWithCappedSegmentBoost) {
  const std::vector<std::string> ten(10, "budget review");
  const std::vector<std::string> twenty(20, "budget review");
  const std::vector<std::string> forty(40, "budget review");
  const auto r10 = recordingWith("ten", ten);
  const auto r20 = recordingWith("twenty", twenty);
  const auto r40 = recordingWith("forty", forty);
  addFiller();

  auto hits = db().keywordSearchRecordings("budget", 10);
  ASSERT_EQ(hits.size(), 3u);
  std::map<std::int64_t, int> counts;
  for (const auto& hit : hits) counts[hit.recordingId] = hit.matchCount;
  EXPECT_EQ(counts[r20], counts[r40]);  // the boost stops at 20 segments
  EXPECT_LT(counts[r10], counts[r20]);
  EXPECT_EQ(hits.back().recordingId, r10);
  EXPECT_GE(hits.back().matchCount, 1);
  EXPECT_EQ(db().keywordSearchRecordings("budget", 1).size(), 1u);
  EXPECT_TRUE(db().keywordSearchRecordings("the", 10).empty());
}

TEST_F(TranscriptSearchTest, KeywordSearchIgnoresRowsOfDeletedRecordingsAndNeverThrows) {
  const auto gone = recordingWith("Gone", {"budget"});
  const auto kept = recordingWith("Kept", {"budget"});
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));
  auto hits = db().keywordSearchRecordings("budget", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].recordingId, kept);

  // A broken index is logged, not thrown.
  LogCapture log;
  exec("DROP TABLE segment_search");
  exec("CREATE TABLE segment_search (text, recording_id, segment_id)");
  EXPECT_TRUE(db().keywordSearchRecordings("budget", 10).empty());
  EXPECT_EQ(log.countStartingWith("Database", "FTS5 keyword search failed for query '<private>'"), 1u);
}

// The ranking is limited before the rows are checked against the recordings, so rows of deleted
// recordings that rank first must not take the places of the ones that follow.
TEST_F(TranscriptSearchTest, KeywordSearchFillsItsLimitPastRowsOfDeletedRecordings) {
  std::vector<std::int64_t> gone, kept;
  for (int i = 0; i < 3; ++i) gone.push_back(recordingWith("Gone", std::vector<std::string>(10 - i, "budget")));
  for (int i = 0; i < 3; ++i) kept.push_back(recordingWith("Kept", std::vector<std::string>(3 - i, "budget")));
  addFiller();
  for (const auto id : gone) exec("DELETE FROM recordings WHERE id = " + std::to_string(id));
  const auto hits = db().keywordSearchRecordings("budget", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].recordingId, kept[0]);
  EXPECT_EQ(hits[1].recordingId, kept[1]);
  EXPECT_EQ(db().keywordSearchRecordings("budget", 3).size(), 3u);
  EXPECT_EQ(db().keywordSearchRecordings("budget", 50).size(), 3u);
  EXPECT_TRUE(db().keywordSearchRecordings("budget", 0).empty());
}

TEST_F(TranscriptSearchTest, UnindexedSearchCoversOnlyRecordingsWithoutIndexRows) {
  const auto indexed = recordingWith("Indexed", {"budget indexed", "budget missing from index"}, 1'700'000'300);
  const auto older = recordingWith("Older", {"BUDGET older", "nothing"}, 1'700'000'100);
  const auto newer = recordingWith("Newer", {"second", "budget newer"}, 1'700'000'200);
  db().deleteSegmentSearchEntries(older);
  db().deleteSegmentSearchEntries(newer);
  exec("DELETE FROM segment_search WHERE text = 'budget missing from index'");

  auto hits = db().searchTranscriptSegmentsUnindexed("budget", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].recordingId, newer);  // newest recording first
  EXPECT_EQ(hits[0].text, "budget newer");
  EXPECT_EQ(hits[0].startTime, 1);
  EXPECT_EQ(hits[1].recordingId, older);

  auto one = db().searchTranscriptSegmentsUnindexed("budget", older, 10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].recordingId, older);
  EXPECT_TRUE(db().searchTranscriptSegmentsUnindexed("budget", indexed, 10).empty());
  EXPECT_EQ(db().searchTranscriptSegmentsUnindexed("budget", std::nullopt, 1).size(), 1u);
  EXPECT_TRUE(db().searchTranscriptSegmentsUnindexed("budget", std::nullopt, 0).empty());
}

TEST_F(TranscriptSearchTest, UnindexedSearchFoldsCaseAndAccents) {
  const auto id = recordingWith("Cafe", {"Le CAFÉ est fermé", "cafe open", "Cafe", "coffee shop", "naïve café"});
  db().deleteSegmentSearchEntries(id);
  EXPECT_EQ(texts(db().searchTranscriptSegmentsUnindexed("café", std::nullopt, 10)),
            (std::set<std::string>{"Le CAFÉ est fermé", "cafe open", "Cafe", "naïve café"}));
  EXPECT_EQ(texts(db().searchTranscriptSegmentsUnindexed("FERME", std::nullopt, 10)),
            (std::set<std::string>{"Le CAFÉ est fermé"}));
  EXPECT_EQ(texts(db().searchTranscriptSegmentsUnindexed("naive shop", std::nullopt, 10)),
            (std::set<std::string>{"coffee shop", "naïve café"}));
}

TEST_F(TranscriptSearchTest, LongQueriesSearchTheirFirstDistinctWordsWithoutFailing) {
  const auto indexed = recordingWith("Indexed", {"budget indexed", "outlier indexed"}, 1'700'000'100);
  const auto unindexed = recordingWith("Unindexed", {"budget unindexed", "outlier unindexed"}, 1'700'000'200);
  db().deleteSegmentSearchEntries(unindexed);
  // "budget" first, then 1,000 distinct words, a NUL inside one of them, then "outlier" past the bound.
  std::string query = "budget";
  for (int i = 0; i < 1000; ++i) query += " zz" + std::to_string(i) + (i == 5 ? std::string("a\0b", 3) : "");
  query += " budget outlier";
  ASSERT_GT(Manager::extractSearchTokens(query).size(), Manager::maxQueryTerms);

  std::vector<Manager::SegmentSearchHit> hits;
  ASSERT_NO_THROW(hits = db().searchTranscriptSegmentsUnindexed(query, std::nullopt, 10));
  EXPECT_EQ(texts(hits), (std::set<std::string>{"budget unindexed"}));
  std::vector<Manager::RecordingSearchHit> counts;
  ASSERT_NO_THROW(counts = db().unindexedRecordingMatchCounts(query, 5));
  EXPECT_EQ(counts, (std::vector<Manager::RecordingSearchHit>{{unindexed, 1}}));
  ASSERT_NO_THROW(hits = db().searchTranscriptSegments(query, std::nullopt, 10));
  EXPECT_EQ(texts(hits), (std::set<std::string>{"budget indexed"}));
  LogCapture log;
  ASSERT_EQ(db().keywordSearchRecordings(query, 10).size(), 1u);
  EXPECT_EQ(db().keywordSearchRecordings(query, 10).front().recordingId, indexed);
  EXPECT_EQ(log.countStartingWith("Database", "FTS5 keyword search failed"), 0u);
}

TEST_F(TranscriptSearchTest, UnindexedMatchCountsAreCappedPerRecording) {
  const auto many = recordingWith("Many", std::vector<std::string>(10, "budget line"), 1'700'000'100);
  const auto few = recordingWith("Few", {"budget", "other"}, 1'700'000'200);
  recordingWith("None", {"other"}, 1'700'000'300);
  db().deleteSegmentSearchEntries(many);
  db().deleteSegmentSearchEntries(few);
  auto hits = db().unindexedRecordingMatchCounts("budget", 3);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (Manager::RecordingSearchHit{few, 1}));
  EXPECT_EQ(hits[1], (Manager::RecordingSearchHit{many, 3}));
  EXPECT_TRUE(db().unindexedRecordingMatchCounts("budget", 0).empty());
  EXPECT_TRUE(db().unindexedRecordingMatchCounts("x", 3).empty());
}

TEST_F(TranscriptSearchTest, MetadataSearchScoresTitleAppAndSummary) {
  const auto review = addRecording("Budget review, Q3", 1'700'000'100);
  const auto standup = addRecording("Standup", 1'700'000'200);
  const auto planning = addRecording("Planning", 1'700'000'300);
  db().saveSummary(standup, "We agreed on the budget.", std::nullopt);
  db().saveSummary(planning, "Budget talk", std::nullopt);

  auto byReview = db().searchRecordingsMetadata("review", 10);
  ASSERT_EQ(byReview.size(), 1u);
  EXPECT_EQ(byReview[0].recording.id, review);
  EXPECT_EQ(byReview[0].score, 5.0f);  // "review," is the title's word, not "review"

  auto byBudget = db().searchRecordingsMetadata("budget", 10);
  ASSERT_EQ(byBudget.size(), 3u);
  EXPECT_EQ(byBudget[0].recording.id, review);
  EXPECT_EQ(byBudget[0].score, 8.0f);
  // Equal scores keep the newest-first order.
  EXPECT_EQ(byBudget[1].recording.id, planning);
  EXPECT_EQ(byBudget[2].recording.id, standup);
  EXPECT_EQ(byBudget[2].score, 2.0f);
  EXPECT_EQ(db().searchRecordingsMetadata("budget", 2).size(), 2u);
  EXPECT_TRUE(db().searchRecordingsMetadata("budget", 0).empty());
  EXPECT_TRUE(db().searchRecordingsMetadata("zebra", 10).empty());
}

TEST_F(TranscriptSearchTest, SubstringSearchUsesLikeOverSegmentsAndTitles) {
  const auto people = recordingWith("Headcount", {"We expect 500 people"});
  const auto title = recordingWith("Budget 50% cut", {"nothing"});
  const auto twice = recordingWith("Twice", {"cost cost", "COST again"});
  recordingWith("None", {"other"});

  EXPECT_EQ(ids(db().searchTranscripts("50%")), (std::set<std::int64_t>{people, title}));
  EXPECT_EQ(ids(db().searchTranscripts("cost")), (std::set<std::int64_t>{twice}));
  EXPECT_EQ(db().searchTranscripts("cost").size(), 1u);
  EXPECT_EQ(ids(db().searchTranscripts("p_ople")), (std::set<std::int64_t>{people}));
  EXPECT_TRUE(db().searchTranscripts("' OR 1=1 --").empty());
  EXPECT_EQ(db().searchTranscripts("").size(), 4u);
}

TEST_F(TranscriptSearchTest, SubstringSearchSkipsGoneAndUnreadableRecordings) {
  const auto gone = recordingWith("Gone", {"budget"});
  const auto unreadable = recordingWith("Unreadable", {"budget"});
  const auto kept = recordingWith("Kept", {"budget"});
  exec("DELETE FROM recordings WHERE id = " + std::to_string(gone));
  exec("UPDATE recordings SET date = 'not a date' WHERE id = " + std::to_string(unreadable));
  EXPECT_EQ(ids(db().searchTranscripts("budget")), (std::set<std::int64_t>{kept}));
}

// The substring search narrows by the trigram index, but its result must stay exactly that of the
// plain LIKE scan over segments and titles.
class SubstringSearchTest : public TranscriptSearchTest {
 protected:
  std::set<std::int64_t> likeScan(const std::string& query) {
    auto stmt = inspector().prepare(
        "SELECT t.recording_id FROM transcript_segments s\n"
        "JOIN transcripts t ON t.id = s.transcript_id JOIN recordings r ON r.id = t.recording_id\n"
        "WHERE s.text LIKE ?1\n"
        "UNION SELECT id FROM recordings WHERE title LIKE ?1");
    stmt.bind(1, "%" + query + "%");
    std::set<std::int64_t> result;
    while (stmt.step()) result.insert(stmt.columnInt64(0));
    return result;
  }
  void expectSameAsScan(const std::string& query) {
    EXPECT_EQ(ids(db().searchTranscripts(query)), likeScan(query)) << query;
  }
  // FTS5's own check of the index against the segments it reads.
  void expectIndexConsistent() {
    EXPECT_NO_THROW(exec("INSERT INTO segment_substring (segment_substring, rank) VALUES ('integrity-check', 1)"));
  }
};

TEST_F(SubstringSearchTest, ResultsAreExactlyThoseOfTheLikeScan) {
  const auto people = recordingWith("Headcount", {"We expect 500 people", "100% sure"});
  const auto cut = recordingWith("Budget 50% cut", {"nothing"});
  const auto cost = recordingWith("Costs", {"cost cost", "COST again"});
  const auto cafe = recordingWith("Cafe", {"Le CAFÉ est fermé", "naïve café"});
  const auto greek = recordingWith("Greek", {"ΣΟΦΙΑ", "Straße"});
  const auto hostile = recordingWith("Hostile", {"say \"hello\" AND goodbye", "NEAR(alpha beta) col:value",
                                                  "prefix* ^caret", "under_score a_b%c"});
  const auto party = recordingWith("Party", {"🎉 party 🎉"});
  const auto none = recordingWith("None", {"other"});
  // Trigrams that cover "zebra" and "lamps" are here, but not in those words.
  const auto pieces = recordingWith("Pieces", {"zebu bra", "lam mps"});
  const std::set<std::int64_t> all{people, cut, cost, cafe, greek, hostile, party, none, pieces};

  const struct {
    std::string query;
    std::set<std::int64_t> expected;
  } cases[] = {
      {"50%", {people, cut}},  // "%" is a wildcard: "500 people" matches
      {"500", {people}},
      {"PEOPLE", {people}},
      {"p_ople", {people}},
      {"e_pect 5", {people}},
      {"pe%le", {people}},
      {"expect%peo", {people}},
      {"people%expect", {}},  // runs must come in order
      {"cost", {cost}},  // one recording however many segments match
      {"CoSt AGAIN", {cost}},
      {"café", {cafe}},   // only the lower-case é: LIKE folds ASCII alone
      {"CAFÉ", {cafe}},
      {"Café", {cafe}},
      {"FERMÉ", {}},
      {"fermé", {cafe}},
      {"σοφια", {}},  // the index folds Greek, LIKE does not
      {"ΣΟΦΙΑ", {greek}},
      {"straße", {greek}},
      {"STRASSE", {}},
      {"\"hello\"", {hostile}},
      {"hello\" AND \"goodbye", {}},
      {"\" AND goodbye", {hostile}},
      {"NEAR(", {hostile}},
      {"col:value", {hostile}},
      {"prefix*", {hostile}},
      {"^caret", {hostile}},
      {"under_score", {hostile}},
      {"a_b%c", {hostile}},
      {"'; DROP TABLE recordings; --", {}},
      {"🎉 p", {party}},
      {"🎉🎉🎉", {}},
      {std::string("people\0zzz", 10), {people}},  // LIKE stops reading its pattern at a NUL
      {"xyz%abc", {}},
      {"zebra", {}},
      {"lamps", {}},
      {"lam mps", {pieces}},
      // Shorter than the index's three characters: the scan answers.
      {"co", {people, cost, hostile}},  // "Headcount", "col:value"
      {"é", {cafe}},
      {"🎉", {party}},
      {"%", all},
      {"___", all},
      {"", all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(db().searchTranscripts(c.query)), c.expected) << c.query;
    expectSameAsScan(c.query);
  }
}

// Many matches are read in one pass over the library, few one by one; both give each once.
// Zeroed blocks of the substring index answer nothing and raise no error of SQLite's: the search
// tells the index damaged where the segments hold the text, and stays quiet where none does.
TEST_F(SubstringSearchTest, ZeroedBlocksOfTheIndexAreToldAsDamage) {
  recordingWith("Review", {"\u6211\u4EEC\u4ECA\u5929\u8BA8\u8BBA\u9884\u7B97\u5BA1\u67E5\u4F1A\u8BAE"});
  const std::vector<std::string> held{"\u5BA1\u67E5\u4F1A\u8BAE"};
  ASSERT_EQ(db().searchSegmentSubstringMoments(held, 10, 10).size(), 1u);
  exec("UPDATE segment_substring_data SET block = zeroblob(length(block)) WHERE id > 10");
  try {
    db().searchSegmentSubstringMoments(held, 10, 10);
    ADD_FAILURE() << "the damage went untold";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(error.foundDamage());
  }
  EXPECT_TRUE(db().searchSegmentSubstringMoments({"\u4E0D\u5B58\u5728\u7684"}, 10, 10).empty());
}

// Zeroed blocks of the index where the text lies beyond the newest segments a search reads itself:
// the check of every index at open tells them, a search that then finds nothing says the index is
// damaged, and the next open rebuilds it.
TEST_F(SubstringSearchTest, ZeroedBlocksAnywhereInTheIndexAreToldAfterAnOpenAndRebuilt) {
  recordingWith("Review", {"\u6211\u4EEC\u4ECA\u5929\u8BA8\u8BBA\u9884\u7B97\u5BA1\u67E5\u4F1A\u8BAE"});
  recordingWith("Later", std::vector<std::string>(20'001, "\u65E0\u5173\u7684\u8BDD"));
  const std::vector<std::string> held{"\u5BA1\u67E5\u4F1A\u8BAE"};
  ASSERT_EQ(db().searchSegmentSubstringMoments(held, 10, 10).size(), 1u);
  exec("UPDATE segment_substring_data SET block = zeroblob(length(block)) WHERE id > 10");
  open();
  std::filesystem::path note = databaseFile();
  note += ".search-index-damaged";
  // The check reads on a thread of its own: its note is awaited, however slow the machine.
  for (int i = 0; i < 1200 && !std::filesystem::exists(note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  try {
    db().searchSegmentSubstringMoments(held, 10, 10);
    ADD_FAILURE() << "the damage went untold";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(error.foundDamage());
  }
  open();
  EXPECT_EQ(db().searchSegmentSubstringMoments(held, 10, 10).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(note));
  expectIndexConsistent();
}

// Each full-text index the same: its zeroed blocks are told by the check at open and rebuilt at
// the next.
TEST_F(SubstringSearchTest, TheCheckAtOpenFindsZeroedBlocksOfEachIndex) {
  recordingWith("Quarterly budget review", {"the budget review", "\u9884\u7B97\u5BA1\u67E5\u4F1A\u8BAE"});
  std::filesystem::path note = databaseFile();
  note += ".search-index-damaged";
  for (const char* index : {"segment_search", "segment_substring", "title_substring"}) {
    // With the library closed: the check the last open started would otherwise find the damage
    // itself, and the open below rebuild the index before its own check could.
    manager_.reset();
    exec(std::string("UPDATE ") + index + "_data SET block = zeroblob(length(block)) WHERE id > 10");
    open();
    for (int i = 0; i < 1200 && !std::filesystem::exists(note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(note)) << index;
    open();
    EXPECT_FALSE(std::filesystem::exists(note)) << index;
    EXPECT_NO_THROW(exec(std::string("INSERT INTO ") + index + " (" + index + ", rank) VALUES ('integrity-check', 1)")) << index;
  }
  EXPECT_EQ(db().searchSegmentSubstringMoments({"\u5BA1\u67E5\u4F1A\u8BAE"}, 10, 10).size(), 1u);
}

TEST_F(SubstringSearchTest, ManyMatchesComeBackOnceEach) {
  std::set<std::int64_t> matching;
  for (int i = 0; i < 70; ++i) matching.insert(recordingWith("m" + std::to_string(i), {"budget line", "budget"}));
  const auto other = recordingWith("Other", {"nothing"});
  const auto found = db().searchTranscripts("budget");
  EXPECT_EQ(found.size(), 70u);
  EXPECT_EQ(ids(found), matching);
  auto all = matching;
  all.insert(other);
  EXPECT_EQ(ids(db().searchTranscripts("")), all);
}

TEST_F(SubstringSearchTest, IndexFollowsEveryChangeOfTheSegments) {
  const auto a = recordingWith("A", {"alpha budget", "beta plan"});
  const auto b = recordingWith("B", {"gamma budget", "delta review"});
  const std::string queries[] = {"budget", "plan", "review", "omega", "zeta"};
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const auto& q : queries) expectSameAsScan(q);
    expectIndexConsistent();
  };
  check("saved");

  exec("UPDATE transcript_segments SET text = 'omega review' WHERE text = 'beta plan'");
  EXPECT_EQ(ids(db().searchTranscripts("omega")), (std::set<std::int64_t>{a}));
  EXPECT_TRUE(db().searchTranscripts("plan").empty());
  check("text updated");

  exec("UPDATE transcript_segments SET speaker = 'Someone else'");
  check("other column updated");

  exec("DELETE FROM transcript_segments WHERE text = 'gamma budget'");
  EXPECT_EQ(ids(db().searchTranscripts("budget")), (std::set<std::int64_t>{a}));
  check("segment deleted");

  db().resetTranscription(b);
  EXPECT_EQ(ids(db().searchTranscripts("review")), (std::set<std::int64_t>{a}));
  check("transcription reset");
  db().saveTranscript(b, "", std::nullopt, 1, {segment(0, "zeta budget")});
  EXPECT_EQ(ids(db().searchTranscripts("budget")), (std::set<std::int64_t>{a, b}));
  check("transcript saved again");

  db().deleteRecording(a);
  EXPECT_EQ(ids(db().searchTranscripts("budget")), (std::set<std::int64_t>{b}));
  EXPECT_EQ(scalar("SELECT count(*) FROM segment_substring_docsize"), scalar("SELECT count(*) FROM transcript_segments"));
  check("recording deleted");
}

TEST_F(SubstringSearchTest, TitleIndexFollowsRenamesAndDeletions) {
  const auto a = recordingWith("Quarterly planning", {"nothing"});
  const auto b = recordingWith("Weekly sync", {"nothing"});
  const std::string queries[] = {"planning", "budget rev", "weekly", "sync", "Quarter%ning"};
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const auto& q : queries) expectSameAsScan(q);
    EXPECT_NO_THROW(exec("INSERT INTO title_substring (title_substring, rank) VALUES ('integrity-check', 1)"));
  };
  check("saved");
  EXPECT_EQ(ids(db().searchTranscripts("planning")), (std::set<std::int64_t>{a}));

  db().updateTitle(a, "Budget review");
  EXPECT_TRUE(db().searchTranscripts("planning").empty());
  EXPECT_EQ(ids(db().searchTranscripts("budget rev")), (std::set<std::int64_t>{a}));
  check("renamed");

  db().deleteRecording(b);
  EXPECT_TRUE(db().searchTranscripts("weekly").empty());
  check("deleted");
}

TEST_F(SubstringSearchTest, LibraryFromBeforeTheIndexGetsItFilledAtOpen) {
  const auto a = recordingWith("A", {"alpha budget", "beta plan"});
  const auto b = recordingWith("B", {"gamma budget"});
  exec(
      "DROP TRIGGER segment_substring_insert; DROP TRIGGER segment_substring_delete;\n"
      "DROP TRIGGER segment_substring_update; DROP TABLE segment_substring;\n"
      "DROP TRIGGER title_substring_insert; DROP TRIGGER title_substring_delete;\n"
      "DROP TRIGGER title_substring_update; DROP TABLE title_substring");
  LogCapture log;
  open();
  EXPECT_TRUE(log.contains("Database", "Migration: Created segment_substring index over 3 segments"));
  EXPECT_TRUE(log.contains("Database", "Migration: Created title_substring index over 2 recordings"));
  EXPECT_EQ(log.countStartingWith("UnifiedSearch", "Substring search index rebuilt"), 0u);
  EXPECT_EQ(log.countStartingWith("UnifiedSearch", "Title search index rebuilt"), 0u);
  expectIndexConsistent();
  EXPECT_NO_THROW(exec("INSERT INTO title_substring (title_substring, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(ids(db().searchTranscripts("budget")), (std::set<std::int64_t>{a, b}));
  EXPECT_EQ(ids(db().searchTranscripts("eta pl")), (std::set<std::int64_t>{a}));
  const auto c = recordingWith("Gamma retro", {"nothing"});
  EXPECT_EQ(ids(db().searchTranscripts("ma ret")), (std::set<std::int64_t>{c}));

  // The next open finds them in place and leaves them alone.
  log.clear();
  open();
  EXPECT_EQ(log.countStartingWith("Database", "Migration: Created"), 0u);
  EXPECT_EQ(log.countStartingWith("UnifiedSearch", "Substring search index rebuilt"), 0u);
  EXPECT_EQ(log.countStartingWith("UnifiedSearch", "Title search index rebuilt"), 0u);
}

TEST_F(SubstringSearchTest, IndexThatLostRowsIsRebuiltAtOpen) {
  const auto a = recordingWith("A", {"alpha budget", "beta plan"});
  const auto b = recordingWith("B", {"gamma budget"});
  // Rows written past the triggers, as by a tool that dropped them for a while.
  exec("DROP TRIGGER segment_substring_insert");
  exec(
      "INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence)\n"
      "SELECT id, 9, 10, 'late budget note', 'A', 1 FROM transcripts WHERE recording_id = " +
      std::to_string(b));
  exec("INSERT INTO segment_substring (segment_substring, rowid, text) SELECT 'delete', id, text FROM "
       "transcript_segments WHERE text = 'alpha budget'");
  // The search trusts the index for its candidates, so what it lost is missed until the repair.
  EXPECT_TRUE(db().searchTranscripts("alpha").empty());
  EXPECT_TRUE(db().searchTranscripts("late budget").empty());

  LogCapture log;
  open();
  EXPECT_TRUE(log.contains("UnifiedSearch", "Substring search index rebuilt: 4 segments, was 2"));
  expectIndexConsistent();
  EXPECT_EQ(ids(db().searchTranscripts("alpha")), (std::set<std::int64_t>{a}));
  EXPECT_EQ(ids(db().searchTranscripts("late budget")), (std::set<std::int64_t>{b}));
  // The triggers are back, so rows written from now on are found at once.
  exec(
      "INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence)\n"
      "SELECT id, 11, 12, 'later still', 'A', 1 FROM transcripts WHERE recording_id = " +
      std::to_string(a));
  EXPECT_EQ(ids(db().searchTranscripts("later still")), (std::set<std::int64_t>{a}));
}

TEST_F(SubstringSearchTest, TitleIndexThatLostRowsIsRebuiltAtOpen) {
  const auto a = recordingWith("Alpha planning", {"nothing"});
  exec("DROP TRIGGER title_substring_insert");
  const auto b = recordingWith("Beta review", {"nothing"});
  EXPECT_TRUE(db().searchTranscripts("beta rev").empty());  // the index gives the candidates
  LogCapture log;
  open();
  EXPECT_TRUE(log.contains("UnifiedSearch", "Title search index rebuilt: 2 recordings, was 1"));
  EXPECT_EQ(ids(db().searchTranscripts("beta rev")), (std::set<std::int64_t>{b}));
  const auto c = recordingWith("Gamma retro", {"nothing"});
  EXPECT_EQ(ids(db().searchTranscripts("ma ret")), (std::set<std::int64_t>{c}));
  EXPECT_EQ(ids(db().searchTranscripts("planning")), (std::set<std::int64_t>{a}));
}

TEST_F(SubstringSearchTest, WithoutTheIndexesTheScanAnswers) {
  const auto a = recordingWith("A", {"alpha budget"});
  const auto titled = recordingWith("Budget review", {"nothing"});
  for (const char* index : {"title_substring", "segment_substring"}) {
    SCOPED_TRACE(index);
    const std::string name(index);
    exec("DROP TRIGGER " + name + "_insert; DROP TRIGGER " + name + "_delete; DROP TRIGGER " + name +
         "_update; DROP TABLE " + name);
    LogCapture log;
    EXPECT_EQ(ids(db().searchTranscripts("budget")), (std::set<std::int64_t>{a, titled}));
    EXPECT_EQ(log.countStartingWith("Database", "Substring search index unavailable, scanning instead"), 1u);
    EXPECT_EQ(ids(db().searchTranscripts("al")), (std::set<std::int64_t>{a}));  // too short to try the index
    EXPECT_EQ(log.countStartingWith("Database", "Substring search index unavailable"), 1u);
  }
}

// SQLite's LIKE refuses patterns over 50,000 bytes; a query that long (a pasted page) is matched
// by LIKE's rules in our code instead, with or without the indexes.
TEST_F(SubstringSearchTest, QueriesLongerThanLikeTakesAreMatchedByItsRules) {
  std::string page;
  for (int i = 0; page.size() < 60'000; ++i) page += "word" + std::to_string(i * 7919 % 10007) + " ";
  std::string shouted = page;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto pasted = recordingWith("Pasted", {"short one", "Notes: " + page + " end"});
  const auto titled = recordingWith("Title " + page.substr(10'000, 52'000), {"nothing"});
  const auto other = recordingWith("Other", {"nothing like it"});
  const std::set<std::int64_t> all{pasted, titled, other};
  const struct {
    std::string query;
    std::set<std::int64_t> expected;
  } cases[] = {
      {page.substr(0, 50'000), {pasted}},
      {shouted.substr(0, 50'000), {pasted}},  // ASCII letters without regard to case
      {page.substr(12'000, 50'000), {pasted, titled}},
      {page.substr(0, 25'000) + "%" + page.substr(30'000, 25'000), {pasted}},
      {page.substr(30'000, 25'000) + "%" + page.substr(0, 25'000), {}},  // pieces come in order
      {page.substr(0, 25'000) + "_" + page.substr(25'001, 25'000), {pasted}},
      {page.substr(0, 25'000) + "__" + page.substr(25'001, 25'000), {}},
      {page.substr(0, 50'000) + std::string("\0tail", 5), {pasted}},  // the pattern ends at a NUL
      {std::string(50'000, 'q'), {}},
      {std::string(50'001, '_'), {pasted, titled}},  // any texts of that many characters
      {std::string(50'001, '%'), all},
  };
  for (const bool indexed : {true, false}) {
    if (!indexed) {
      exec("DROP TRIGGER segment_substring_insert; DROP TRIGGER segment_substring_delete;\n"
           "DROP TRIGGER segment_substring_update; DROP TABLE segment_substring;\n"
           "DROP TRIGGER title_substring_insert; DROP TRIGGER title_substring_delete;\n"
           "DROP TRIGGER title_substring_update; DROP TABLE title_substring");
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::vector<Manager::Recording> found;
      EXPECT_NO_THROW(found = db().searchTranscripts(cases[i].query)) << i << (indexed ? " indexed" : " scanned");
      EXPECT_EQ(ids(found), cases[i].expected) << i << (indexed ? " indexed" : " scanned");
    }
  }
}

TEST_F(TranscriptSearchTest, IndexRowsAreAddedCountedAndDeletedPerRecording) {
  const auto a = recordingWith("A", {"one", "two"});
  const auto b = recordingWith("B", {"three"});
  EXPECT_EQ(db().segmentSearchCount(), 3);
  db().insertSegmentSearchEntry(77, a, "extra budget");
  EXPECT_EQ(db().segmentSearchCount(), 4);
  LogCapture log;
  db().deleteSegmentSearchEntries(a);
  EXPECT_EQ(db().segmentSearchCount(), 1);
  EXPECT_TRUE(log.contains("Database", "Segment search entries deleted for recording " + std::to_string(a)));
  EXPECT_EQ(scalar("SELECT CAST(recording_id AS INTEGER) FROM segment_search"), b);
}

TEST_F(TranscriptSearchTest, ClosedDatabaseFailsEverySearchButTokenlessOnes) {
  recordingWith("A", {"budget"});
  EXPECT_EQ(db().searchTranscriptSegments("budget", std::nullopt, 5).size(), 1u);  // statements now prepared
  EXPECT_EQ(db().keywordSearchRecordings("budget", 5).size(), 1u);
  db().closeForTesting();
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().keywordSearchRecordings("budget", 5); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed,
                      [&] { db().searchTranscriptSegments("budget", std::nullopt, 5); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed,
                      [&] { db().searchTranscriptSegmentsUnindexed("budget", std::nullopt, 5); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().unindexedRecordingMatchCounts("budget", 5); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().searchRecordingsMetadata("budget", 5); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().searchTranscripts("budget"); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().segmentSearchCount(); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().insertSegmentSearchEntry(1, 1, "x"); });
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().deleteSegmentSearchEntries(1); });
  // Without a word to search the metadata search does not touch the database.
  EXPECT_TRUE(db().searchRecordingsMetadata("a ?", 5).empty());
}

}  // namespace
}  // namespace murmory::db::testing
