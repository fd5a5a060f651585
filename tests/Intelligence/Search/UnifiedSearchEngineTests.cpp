#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "Database/FrameIndexStore.h"
#include "Database/MediaStoreTestSupport.h"
#include "Database/SearchStore.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"
#include "Platform/Concurrency.h"
#include "support/Eventually.h"

namespace murmory::ai {
namespace {

using db::testing::Manager;
using Strings = std::vector<std::string>;

// Answers with scripted moments, counting its calls; or fails, or waits for the search's cancel.
class ScriptedRetriever : public MomentRetriever {
 public:
  enum class Behaviour { answer, fail, tooLong, waitForCancel };
  ScriptedRetriever(MomentSource source, Behaviour behaviour) : source_(source), behaviour_(behaviour) {}
  MomentSource source() const override { return source_; }
  std::vector<RetrievedMoment> retrieve(const UnifiedSearchQuery&, const Cancelled& cancelled) const override {
    ++calls;
    if (behaviour_ == Behaviour::fail) throw db::DatabaseError(db::DatabaseErrorCode::queryFailed);
    if (behaviour_ == Behaviour::tooLong) throw db::DatabaseError(db::DatabaseErrorCode::tookTooLong);
    if (behaviour_ == Behaviour::waitForCancel) {
      waiting = true;
      testing::eventually([&] { return cancelled(); }, std::chrono::seconds(30));
      platform::throwCancelled();
    }
    return {};
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> waiting{false};

 private:
  MomentSource source_;
  Behaviour behaviour_;
};

class UnifiedSearchEngineTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    database = std::shared_ptr<Manager>(std::shared_ptr<void>(), &db());
  }
  void TearDown() override {
    pool.join();
    DatabaseTest::TearDown();
  }

  std::int64_t recordingWith(const std::string& title, const std::vector<Manager::TranscriptSegment>& segments) {
    const auto id = addRecording(title);
    db().saveTranscript(id, "text", std::nullopt, 1, segments);
    return id;
  }
  static Manager::TranscriptSegment line(double start, const std::string& text, const std::string& speaker) {
    auto s = segment(start, text, speaker);
    s.endTime = start + 8;
    return s;
  }
  void indexFrame(std::int64_t recordingId, std::int64_t timeMs, const std::string& text) {
    db().beginFrameIndex(recordingId, 1, 1000, 1.0, 600000, false);
    db().commitIndexedFrame({recordingId, timeMs, timeMs, timeMs + 5000, 0.2}, text, std::nullopt, timeMs, 1, 1);
    db().finishFrameIndex(recordingId, 600000, std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
  }
  std::unique_ptr<UnifiedSearchEngine> engine(std::vector<std::shared_ptr<const MomentRetriever>> retrievers = {}) {
    if (retrievers.empty()) {
      return std::make_unique<UnifiedSearchEngine>(database, UnifiedSearchConfiguration::standard,
                                                   FrameIndexingConfiguration::standard, center);
    }
    return std::make_unique<UnifiedSearchEngine>(database, UnifiedSearchConfiguration::standard,
                                                 FrameIndexingConfiguration::standard, std::move(retrievers), center);
  }

  std::shared_ptr<Manager> database;
  asio::io_context unused;
  platform::NotificationCenter center{unused.get_executor()};
  asio::thread_pool pool{2};
};

TEST_F(UnifiedSearchEngineTest, FindsMomentsOfEverySourceGroupedByRecording) {
  const auto deck = recordingWith("Deck", {line(10, "the quarterly budget review", "Ann")});
  db().setRecordingAudioLeadTime(deck, 2.0, false);
  ASSERT_TRUE(db().replaceSlides(deck, db::testing::readyState(),
                                 {db::testing::slideRecord(1, "budget totals", "Budget", {{100000, 110000}})},
                                 {db::testing::screenRecord(1, "budget sheet")}));
  indexFrame(deck, 300000, "budget chart");
  const auto other = recordingWith("Other", {line(0, "a budget aside", "Bob")});
  testing::LogCapture logs;

  const auto results = run(engine()->search("  budget\n"));
  EXPECT_FALSE(results.contentIsEmpty);
  EXPECT_FALSE(results.visualApplied);
  ASSERT_EQ(results.groups.size(), 2u);
  EXPECT_EQ(results.groups[0].recordingId, deck);
  EXPECT_EQ(results.groups[1].recordingId, other);
  std::map<MomentSource, MomentHit> bySource;
  for (const auto& moment : results.groups[0].moments) bySource.emplace(moment.source, moment);
  ASSERT_EQ(bySource.size(), 3u);  // three moments a recording: the best three of four
  EXPECT_TRUE(bySource.contains(MomentSource::slide));
  EXPECT_EQ(bySource.at(MomentSource::slide).audioTime, 102);  // video 100 s, audio 2 s ahead
  EXPECT_EQ(bySource.at(MomentSource::transcript).speaker, "Ann");
  EXPECT_EQ(bySource.at(MomentSource::transcript).snippet.text(), "the quarterly budget review");
  const auto summaries = logs.messages("UnifiedSearch");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].rfind("Search done in ", 0), 0u);
  const std::string tail = " ms: transcript=2 slide=1 frame=1 screen=1, 2 recordings, 1 terms, person false";
  EXPECT_EQ(summaries[0].substr(summaries[0].size() - tail.size()), tail);

  // A hint raises its source: the frame of the deck comes first when the query points at the screen.
  const auto hinted = run(engine()->search("budget on screen"));
  ASSERT_FALSE(hinted.groups.empty());
  EXPECT_EQ(hinted.groups[0].moments[0].source, MomentSource::screen);
}

// Chinese, Japanese and Thai are written without spaces between words: a word inside a sentence
// is found where it stands, and marked in the snippet; a sentence without it is not.
TEST_F(UnifiedSearchEngineTest, AWordInsideTextWrittenWithoutSpacesIsFound) {
  const auto chinese = recordingWith("Review", {line(5, "我们今天讨论预算审查会议", "Ann")});
  const auto japanese = recordingWith("Plan", {line(9, "来週の予算会議について", "Ken")});
  const auto thai = recordingWith("Thai", {line(3, "เราจะประชุมงบประมาณวันนี้", "Som")});
  recordingWith("Other", {line(1, "我们今天很忙", "Bo")});
  const struct {
    const char* query;
    std::int64_t recording;
    std::string marked;
  } rows[] = {
      {"预算", chinese, "预算"},
      {"预算审查", chinese, "预算审查"},
      {"会議", japanese, "会議"},
      {"งบประมาณ", thai, "งบประมาณ"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    const auto results = run(engine()->search(row.query));
    ASSERT_EQ(results.groups.size(), 1u);
    EXPECT_EQ(results.groups[0].recordingId, row.recording);
    ASSERT_EQ(results.groups[0].moments.size(), 1u);
    std::string marked;
    for (const auto& part : results.groups[0].moments[0].snippet.parts) {
      if (part.isMatch) marked += part.text;
    }
    EXPECT_EQ(marked, row.marked);
  }
}

// A query mixing a word of a script written without spaces with another word: where no line holds
// both, the lines holding either are found, as for any other query, those holding both first.
TEST_F(UnifiedSearchEngineTest, AQueryMixingScriptsFindsTheLinesHoldingAnyOfItsWords) {
  const auto chinese = recordingWith("Review", {line(5, "我们今天讨论预算审查会议", "Ann")});
  std::set<std::int64_t> zanzibar;
  for (int i = 0; i < 5; ++i) zanzibar.insert(recordingWith("Trip " + std::to_string(i), {line(2, "the zanzibar trip", "Bo")}));
  const auto both = recordingWith("Both", {line(7, "预算 for the zanzibar office", "Cy")});
  std::set<std::int64_t> found;
  const auto results = run(engine()->search("预算 zanzibar"));
  for (const auto& group : results.groups) found.insert(group.recordingId);
  ASSERT_FALSE(results.groups.empty());
  EXPECT_EQ(results.groups[0].recordingId, both);
  EXPECT_TRUE(found.contains(chinese));
  for (const auto id : zanzibar) EXPECT_TRUE(found.contains(id)) << id;
}

// A word shown on screen is found by the letters it begins with, though the stemmer of the screen
// indexes would end those letters as a word ("quarterly" as "quarterli").
TEST_F(UnifiedSearchEngineTest, ATypedPrefixFindsTheLongerWordsShownOnScreen) {
  const auto deck = recordingWith("Deck", {line(0, "nothing to see here", "Ann")});
  ASSERT_TRUE(db().replaceSlides(deck, db::testing::readyState(), {db::testing::slideRecord(1, "QuarterlyPlan 2027")},
                                 {db::testing::screenRecord(1, "QuarterlyPlan sheet")}));
  indexFrame(deck, 300000, "QuarterlyPlan draft");

  const auto results = run(engine()->search("Quarterly"));
  std::set<MomentSource> sources;
  for (const auto& moment : results.allMoments()) sources.insert(moment.source);
  EXPECT_EQ(sources, (std::set<MomentSource>{MomentSource::slide, MomentSource::frame, MomentSource::screen}));
}

// A prefix merges the list of every word it begins: one that begins more words than a term may
// is searched whole, and the log says so; a prefix within the bounds still finds its longer words.
TEST_F(UnifiedSearchEngineTest, APrefixThatBeginsTooManyWordsIsSearchedWholeAndTold) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "plann" + std::to_string(i) + " ";
  recordingWith("Wide", {line(0, many, "Ann")});
  const auto narrow = recordingWith("Narrow", {line(0, "the budgeting review", "Bob")});
  testing::LogCapture logs;

  const auto results = run(engine()->search("plann budget"));
  ASSERT_EQ(results.groups.size(), 1u);
  EXPECT_EQ(results.groups[0].recordingId, narrow);
  std::vector<std::string> told;
  for (const auto& message : logs.messages("UnifiedSearch")) {
    if (message.find("begins more than") != std::string::npos) told.push_back(message);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("A term of the transcript search begins more than 256 words or 100000 rows", 0), 0u);
}

TEST_F(UnifiedSearchEngineTest, ANamedPersonRaisesTheirMomentsAndLowersRecordingsWithoutThem) {
  const auto ann = recordingWith("Ann's", {line(0, "budget numbers", "Ann Lee")});
  const auto bob = recordingWith("Bob's", {line(0, "budget numbers budget", "Bob Hart")});
  const auto results = run(engine()->search("what did Ann say about the budget"));
  EXPECT_EQ(results.person, (PersonMatch{"Ann", {"Ann Lee"}}));
  ASSERT_EQ(results.groups.size(), 2u);
  EXPECT_EQ(results.groups[0].recordingId, ann);
  EXPECT_EQ(results.groups[0].moments[0].personLabel, "Ann Lee");
  EXPECT_EQ(results.groups[1].recordingId, bob);
  EXPECT_EQ(results.groups[1].moments[0].personLabel, std::nullopt);
  EXPECT_LT(results.groups[1].score, results.groups[0].score / 2);

  // Only a name: nothing is searched.
  const auto onlyName = run(engine()->search("Ann Lee"));
  EXPECT_TRUE(onlyName.groups.empty());
  EXPECT_TRUE(onlyName.contentIsEmpty);
  EXPECT_EQ(onlyName.person, (PersonMatch{"Ann Lee", {"Ann Lee"}}));
}

TEST_F(UnifiedSearchEngineTest, BlankQueriesAndQueriesWithoutTermsTouchNoRetriever) {
  auto counting = std::make_shared<ScriptedRetriever>(MomentSource::transcript, ScriptedRetriever::Behaviour::answer);
  auto search = engine({counting});
  testing::LogCapture logs;
  for (const char* query : {"", "  \n\t", "the and of", "when did"}) {
    const auto results = run(search->search(query));
    EXPECT_TRUE(results.groups.empty()) << query;
    EXPECT_TRUE(results.contentIsEmpty) << query;
  }
  EXPECT_EQ(counting->calls, 0);
  EXPECT_TRUE(logs.messages("UnifiedSearch").empty());
  // Terms that match nothing still retrieve, and log.
  const auto none = run(search->search("zebra"));
  EXPECT_TRUE(none.groups.empty());
  EXPECT_FALSE(none.contentIsEmpty);
  EXPECT_EQ(counting->calls, 1);
  EXPECT_EQ(logs.messages("UnifiedSearch").size(), 1u);
}

TEST_F(UnifiedSearchEngineTest, AFailingRetrieverCostsOnlyItsOwnMoments) {
  recordingWith("Call", {line(0, "budget review", "Ann")});
  auto retrievers = MomentRetriever::standard(database, UnifiedSearchConfiguration::standard,
                                              FrameIndexingConfiguration::standard);
  retrievers[1] = std::make_shared<ScriptedRetriever>(MomentSource::slide, ScriptedRetriever::Behaviour::fail);
  testing::LogCapture logs;
  const auto results = run(engine(retrievers)->search("budget"));
  ASSERT_EQ(results.groups.size(), 1u);
  EXPECT_EQ(results.groups[0].moments[0].source, MomentSource::transcript);
  EXPECT_EQ(logs.countStartingWith("UnifiedSearch", "Search of slide failed: DatabaseError"), 1u);
  EXPECT_EQ(logs.countStartingWith("UnifiedSearch", "Search done in "), 1u);
}

// A source stopped at the readers' limit is named in the results: its moments are missing, which
// an empty source would hide.
TEST_F(UnifiedSearchEngineTest, ASourceStoppedAtTheReadersLimitIsNamedBesideTheOthersMoments) {
  recordingWith("Call", {line(0, "budget review", "Ann")});
  auto retrievers = MomentRetriever::standard(database, UnifiedSearchConfiguration::standard,
                                              FrameIndexingConfiguration::standard);
  retrievers[2] = std::make_shared<ScriptedRetriever>(MomentSource::screen, ScriptedRetriever::Behaviour::tooLong);
  retrievers[1] = std::make_shared<ScriptedRetriever>(MomentSource::slide, ScriptedRetriever::Behaviour::fail);
  testing::LogCapture logs;
  const auto results = run(engine(retrievers)->search("budget"));
  ASSERT_EQ(results.groups.size(), 1u);
  EXPECT_EQ(results.groups[0].moments[0].source, MomentSource::transcript);
  EXPECT_EQ(results.tookTooLong, MomentSources{MomentSource::screen});
  EXPECT_EQ(logs.countStartingWith("UnifiedSearch", "Search of screen took too long and was stopped"), 1u);
  EXPECT_TRUE(run(engine()->search("budget")).tookTooLong.empty());
}

TEST_F(UnifiedSearchEngineTest, CancellingEndsTheSearchAfterItsRetrievers) {
  auto waiting = std::make_shared<ScriptedRetriever>(MomentSource::transcript, ScriptedRetriever::Behaviour::waitForCancel);
  auto search = engine({waiting});
  testing::LogCapture logs;
  asio::cancellation_signal signal;
  asio::io_context context;
  auto running = asio::co_spawn(context, search->search("budget"),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::thread loop([&] {
    auto guard = asio::make_work_guard(context);
    context.run_for(std::chrono::seconds(60));
  });
  ASSERT_TRUE(testing::eventually([&] { return waiting->waiting.load(); }));
  asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(running.get(), platform::ConcurrencyError);
  context.stop();
  loop.join();
  EXPECT_TRUE(logs.messages("UnifiedSearch").empty());
}

TEST_F(UnifiedSearchEngineTest, ALibraryChangeOrARenameMakesTheNextSearchReadThePeopleAgain) {
  const auto id = recordingWith("Call", {line(0, "budget talk", "Speaker 2")});
  auto search = engine();
  EXPECT_FALSE(run(search->search("Dana budget")).person);
  db().updateSpeakerName(id, "Speaker 2", "Dana Reyes");
  EXPECT_FALSE(run(search->search("Dana budget")).person);  // still the cached names
  center.post(std::string(db::DatabaseManager::transcriptSpeakersDidChange), {{"recordingId", id}});
  EXPECT_EQ(run(search->search("Dana budget")).person, (PersonMatch{"Dana", {"Dana Reyes"}}));

  for (const auto& name : UnifiedSearchEngine::libraryChangeNotifications()) {
    db().updateSpeakerName(id, db().getSegments(db().getTranscript(id)->id)[0].speaker, "Eli Moss " + name.substr(8, 3));
    center.post(name);
    const auto person = run(search->search("Eli budget")).person;
    ASSERT_TRUE(person) << name;
    EXPECT_EQ(person->matchedNames, Strings{"Eli Moss " + name.substr(8, 3)}) << name;
  }
}

TEST(KnownPeopleCacheTest, ALoadThatOverlapsAnInvalidationIsNotKept) {
  asio::io_context context;
  platform::NotificationCenter center(context.get_executor());
  auto cache = KnownPeopleCache::create({"Murmory.recordingDidSave"}, center);
  const auto before = cache->generation();
  center.post("Murmory.recordingDidSave");  // arrives while the load runs
  cache->store({"Ann"}, before);
  EXPECT_EQ(cache->cached(), std::nullopt);
  cache->store({"Ann"}, cache->generation());
  EXPECT_EQ(cache->cached(), Strings{"Ann"});
  cache->invalidate();
  EXPECT_EQ(cache->cached(), std::nullopt);
  cache.reset();
  center.post("Murmory.recordingDidSave");  // no cache: nothing to do
}

TEST_F(UnifiedSearchEngineTest, TheLookAlikeStepAsksAboutTheFirstTenRecordings) {
  UnifiedSearchResults results;
  for (std::int64_t id = 1; id <= 12; ++id) results.groups.push_back({id * 10, {}, 1.0});
  const std::vector<std::int64_t> first{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  EXPECT_EQ(engine()->visualRerankCandidates(results), first);
  EXPECT_TRUE(engine()->visualRerankCandidates({}).empty());
}

// Video search as the look-alike step sees it: a model state, and per recording a scripted answer
// of that many frames, a failure, or a cancellation.
class ScriptedFrameSearch : public UnavailableFrameSearchService {
 public:
  enum class Answer { frames, fails, cancels };
  FrameSearchModelState state = FrameSearchModelState::installed(100);
  std::map<std::int64_t, Answer> answers;
  int frames = 7;
  std::vector<std::tuple<std::string, std::int64_t, int>> calls;

  asio::awaitable<FrameSearchModelState> modelState() override { co_return state; }
  asio::awaitable<FrameSearchResponse> search(std::string query, std::int64_t recordingId, int limit) override {
    calls.emplace_back(query, recordingId, limit);
    const auto answer = answers.contains(recordingId) ? answers.at(recordingId) : Answer::frames;
    if (answer == Answer::fails) throw FrameSearchError(FrameSearchErrorCode::storageFailed, "failed");
    if (answer == Answer::cancels) platform::throwCancelled();
    FrameSearchResponse response{query, {}, false, FrameSearchMode::textAndVisual};
    for (int i = 0; i < frames; ++i) {
      FrameSearchResult result;
      result.recordingId = recordingId;
      result.timeMs = 10000 * (i + 1);
      result.endTimeMs = result.timeMs + 2000;
      result.reason = {FrameMatchReason::Kind::visual, std::nullopt};
      response.results.push_back(result);
    }
    co_return response;
  }
};

TEST_F(UnifiedSearchEngineTest, TheLookAlikeStepSearchesEachCandidatesFramesOnTheAudioClock) {
  const auto first = addRecording("First");
  const auto gone = addRecording("Gone");
  const auto failing = addRecording("Failing");
  const auto last = addRecording("Last");
  db().setRecordingAudioLeadTime(first, 1.5, false);
  db().deleteRecording(gone);
  auto frames = std::make_shared<ScriptedFrameSearch>();
  frames->answers[failing] = ScriptedFrameSearch::Answer::fails;
  auto e = engine();
  e->setFrameService([frames] { return frames; });
  UnifiedSearchResults results;
  for (auto id : {first, gone, failing, last}) results.groups.push_back({id, {}, 1.0});
  testing::LogCapture logs;

  const auto moments = run(e->visualMoments(results, "  red budget chart\n"));
  ASSERT_TRUE(moments);
  ASSERT_EQ(frames->calls.size(), 3u) << "the deleted recording is skipped";
  for (const auto& call : frames->calls) {
    EXPECT_EQ(std::get<0>(call), "red budget chart");
    EXPECT_EQ(std::get<2>(call), 5);
  }
  ASSERT_EQ(moments->size(), 10u) << "five frames of each recording searched";
  EXPECT_EQ((*moments)[0].recordingId, first);
  EXPECT_DOUBLE_EQ((*moments)[0].audioTime, 11.5);
  EXPECT_DOUBLE_EQ((*moments)[0].audioEndTime, 13.5);
  EXPECT_DOUBLE_EQ((*moments)[0].score, 0.8 / 61);
  EXPECT_DOUBLE_EQ((*moments)[1].score, 0.8 / 62);
  EXPECT_EQ((*moments)[5].recordingId, last);
  EXPECT_DOUBLE_EQ((*moments)[5].audioTime, 10);
  EXPECT_DOUBLE_EQ((*moments)[5].score, 0.8 / 61);
  const auto lines = logs.messages("UnifiedSearch");
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = " ms: 2 of 4 recordings searched, 10 frames";
  EXPECT_EQ(lines[0].rfind("Visual step done in ", 0), 0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);

  // A recording whose frame search reports cancellation ends the step.
  frames->answers[last] = ScriptedFrameSearch::Answer::cancels;
  EXPECT_THROW(run(e->visualMoments(results, "red chart")), platform::ConcurrencyError);
}

TEST_F(UnifiedSearchEngineTest, TheLookAlikeStepDoesNothingWithoutCandidatesWordsOrAnInstalledModel) {
  const auto id = addRecording("One");
  auto frames = std::make_shared<ScriptedFrameSearch>();
  auto e = engine();
  UnifiedSearchResults results;
  results.groups.push_back({id, {}, 1.0});
  EXPECT_EQ(run(e->visualMoments(results, "red chart")), std::nullopt) << "no video search";
  e->setFrameService([frames] { return frames; });
  EXPECT_EQ(run(e->visualMoments({}, "red chart")), std::nullopt) << "no groups";
  EXPECT_EQ(run(e->visualMoments(results, "   ")), std::nullopt) << "blank";
  EXPECT_EQ(run(e->visualMoments(results, "the of")), std::nullopt) << "no content terms";
  for (auto state : {FrameSearchModelState::notInstalled(100), FrameSearchModelState::downloading(5, 100),
                     FrameSearchModelState::unavailable()}) {
    frames->state = state;
    EXPECT_EQ(run(e->visualMoments(results, "red chart")), std::nullopt) << state.word();
  }
  EXPECT_TRUE(frames->calls.empty());
  frames->state = FrameSearchModelState::installed(100);
  frames->frames = 0;
  EXPECT_EQ(run(e->visualMoments(results, "red chart")), std::vector<MomentHit>{});
}

TEST(MomentRetrieverTest, AllTermsFirstThenAnyTermWhenTooFewWereFound) {
  auto moment = [](std::string key) {
    return RetrievedMoment{MomentSource::frame, 1, std::move(key), RetrievedMoment::VideoMs{}, "", {}, {}};
  };
  struct Case {
    const char* what;
    Strings terms;
    std::int64_t minimumHits;
    std::vector<RetrievedMoment> all, any;
    Strings keys;
    int fetches;
  };
  const std::vector<RetrievedMoment> four{moment("1"), moment("2"), moment("3"), moment("4")};
  auto five = four;
  five.push_back(moment("5"));
  const Case cases[] = {
      {"no terms", {}, 5, {}, {}, {}, 0},
      {"empty terms", {"", ""}, 5, {}, {}, {}, 0},
      {"one term", {"budget"}, 5, {moment("1")}, {moment("9")}, {"1"}, 1},
      {"too few", {"budget", "q3"}, 5, four, {moment("2"), moment("7"), moment("7"), moment("8")}, {"1", "2", "3", "4", "7", "8"}, 2},
      {"enough", {"budget", "q3"}, 5, five, {moment("9")}, {"1", "2", "3", "4", "5"}, 1},
      {"no fallback", {"budget", "q3"}, 0, {}, {moment("9")}, {}, 1},
  };
  for (const auto& c : cases) {
    Strings expressions;
    auto fetch = [&](const std::string& expression) {
      expressions.push_back(expression);
      return expressions.size() == 1 ? c.all : c.any;
    };
    const auto moments = MomentRetriever::allThenAny(c.terms, c.minimumHits, 3, fetch, [] { return false; });
    Strings keys;
    for (std::size_t i = 0; i < moments.size(); ++i) {
      keys.push_back(moments[i].key);
      // Those found when any term sufficed are told apart from those that hold every term.
      EXPECT_EQ(moments[i].holdsEveryTerm, i < c.all.size()) << c.what << " " << moments[i].key;
    }
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ(static_cast<int>(expressions.size()), c.fetches) << c.what;
  }
  int fetches = 0;
  auto fetch = [&](const std::string&) {
    ++fetches;
    return std::vector<RetrievedMoment>{};
  };
  EXPECT_THROW(MomentRetriever::allThenAny({"budget", "q3"}, 5, 3, fetch, [] { return true; }), platform::ConcurrencyError);
  EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace murmory::ai
