// The query model of visual search: loaded once for concurrent searches on the real query thread,
// remembered vectors, idle unload on a clock the test moves, close, model switch, failures.
#include <cmath>
#include <limits>

#include "FrameSearchEngineTestSupport.h"

namespace murmory::ai::testing {
namespace {

class QueryModelResidencyTest : public FrameSearchEngineTest {
 public:
  QueryModelResidencyTest() { indexWithModel(modelA); }
  void indexWithModel(const std::string& modelID) {
    index({{0, "budget", hashVector("red chart")}, {20000, "agenda", hashVector("people")}}, modelID);
  }
  int count(int QueryScript::*field) { return script->read([&] { return (*script).*field; }); }
  template <class C>
  bool scripted(C condition) {
    return until([&] { return script->read(condition); });
  }
  // No unload happened within a moment in which the timer's 1 ms polling would have seen the clock.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

TEST_F(QueryModelResidencyTest, ConcurrentSearchesShareOneLoad) {
  script->holdLoads = true;
  auto first = start("red chart");
  ASSERT_TRUE(scripted([&] { return script->loadsStarted == 1; }));
  auto second = start("people");
  ASSERT_TRUE(until([&] { return engine->loadsJoined() == 1; }));
  script->release();
  EXPECT_EQ(finish(first).mode, FrameSearchMode::textAndVisual);
  EXPECT_EQ(finish(second).mode, FrameSearchMode::textAndVisual);
  EXPECT_EQ(count(&QueryScript::made), 1);
  EXPECT_EQ(count(&QueryScript::loads), 1);
  EXPECT_EQ(count(&QueryScript::embeds), 2);
  EXPECT_EQ(residencyTold(), std::vector<bool>{true});
  EXPECT_EQ(lines("Query model loaded in "), 1u);
  EXPECT_TRUE(engine->isQueryModelLoaded());
}

TEST_F(QueryModelResidencyTest, RecentQueriesAreRememberedPerModelUpToEight) {
  search("red chart");
  ASSERT_TRUE(timerArmed(1));
  search("red chart");
  EXPECT_EQ(count(&QueryScript::embeds), 1) << "a remembered vector needs no model";
  settle();
  EXPECT_EQ(clock.asked().size(), 1u) << "and leaves the armed timer as it was";

  for (int i = 1; i <= 8; ++i) search("query " + std::to_string(i));
  EXPECT_EQ(count(&QueryScript::embeds), 9);
  search("red chart");  // pushed out by the eighth: embedded again, which pushes out "query 1"
  EXPECT_EQ(count(&QueryScript::embeds), 10);
  search("query 2");
  EXPECT_EQ(count(&QueryScript::embeds), 10);
  search("query 1");
  EXPECT_EQ(count(&QueryScript::embeds), 11);

  // The same text for another model is embedded anew.
  provider->setModel("eg2-test:v2:t70");
  indexWithModel("eg2-test:v2:t70");
  search("query 2");
  EXPECT_EQ(count(&QueryScript::embeds), 12);
  EXPECT_EQ(script->read([&] { return script->embedded.back(); }), "query 2");
}

TEST_F(QueryModelResidencyTest, AnUnusedModelIsUnloadedAfterTheIdleDelay) {
  search("red chart");
  ASSERT_TRUE(timerArmed(1));
  EXPECT_EQ(clock.asked(), std::vector<double>{60.0});
  clock.advance(30);
  search("people");  // stops the first timer; a new one runs from now
  ASSERT_TRUE(timerArmed(2));
  clock.advance(30);
  settle();
  EXPECT_TRUE(engine->isQueryModelLoaded()) << "60 s after the first search, 30 s after the second";
  EXPECT_EQ(count(&QueryScript::unloads), 0);
  clock.advance(30);
  ASSERT_TRUE(::murmory::testing::eventually([&] { return !engine->isQueryModelLoaded(); }));
  ASSERT_TRUE(::murmory::testing::eventually([&] { return residencyTold().size() == 2; }));
  EXPECT_EQ(residencyTold(), (std::vector<bool>{true, false}));
  EXPECT_EQ(count(&QueryScript::unloads), 1);
  EXPECT_TRUE(logs.contains("FrameSearch", "Query model unused for 60 s: unloading"));
  EXPECT_TRUE(logs.contains("FrameSearch", "Query model unloaded"));

  search("something new");  // loads again
  EXPECT_EQ(count(&QueryScript::loads), 2);
}

TEST_F(QueryModelResidencyTest, AClosedEngineLoadsNothingButLetsGoOfItsModelOnce) {
  engine->close();
  EXPECT_EQ(search("red chart").mode, FrameSearchMode::textOnly);
  EXPECT_EQ(count(&QueryScript::made), 0);
  EXPECT_TRUE(residencyTold().empty());

  engine = makeEngine();
  search("red chart");
  engine->close();
  EXPECT_EQ(search("people").mode, FrameSearchMode::textAndVisual) << "a resident model still serves";
  unloadQueryModel();
  unloadQueryModel();
  EXPECT_FALSE(engine->isQueryModelLoaded());
  EXPECT_EQ(count(&QueryScript::unloads), 1);
  EXPECT_EQ(residencyTold(), (std::vector<bool>{true, false}));
  EXPECT_EQ(search("new words").mode, FrameSearchMode::textOnly);
  EXPECT_EQ(count(&QueryScript::loads), 1);
}

TEST_F(QueryModelResidencyTest, LettingGoWaitsForAnEmbeddingAndCallsOffALoad) {
  search("red chart");
  script->holdEmbeds = true;
  auto running = start("people");
  ASSERT_TRUE(scripted([&] { return script->embedsStarted == 2; }));
  std::atomic<bool> unloaded{false};
  asio::co_spawn(platform::mainContext(), engine->unloadQueryModel(), [&](std::exception_ptr) { unloaded = true; });
  until([&] { return true; });
  settle();
  EXPECT_EQ(count(&QueryScript::unloads), 0) << "not from under the embedding";
  script->release();
  EXPECT_EQ(finish(running).mode, FrameSearchMode::textAndVisual);
  ASSERT_TRUE(until([&] { return unloaded.load(); }));
  EXPECT_EQ(count(&QueryScript::unloads), 1);

  // A load under way when asked to let go: the model it loads is let go as well.
  script->holdLoads = true;
  auto loading = start("another query");
  ASSERT_TRUE(scripted([&] { return script->loadsStarted == 2; }));
  unloaded = false;
  asio::co_spawn(platform::mainContext(), engine->unloadQueryModel(), [&](std::exception_ptr) { unloaded = true; });
  script->release();
  finish(loading);
  ASSERT_TRUE(until([&] { return unloaded.load(); }));
  EXPECT_FALSE(engine->isQueryModelLoaded());
  EXPECT_EQ(residencyTold(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(QueryModelResidencyTest, ASwitchedModelUnloadsTheOldBeforeLoadingTheNew) {
  search("red chart");
  provider->setModel("eg2-test:v2:t70");
  indexWithModel("eg2-test:v2:t70");
  EXPECT_EQ(search("red chart").mode, FrameSearchMode::textAndVisual);
  EXPECT_EQ(count(&QueryScript::made), 2);
  EXPECT_EQ(count(&QueryScript::unloads), 1);
  EXPECT_EQ(count(&QueryScript::loads), 2);
  EXPECT_EQ(residencyTold(), (std::vector<bool>{true, false, true}));
}

TEST_F(QueryModelResidencyTest, AFailedLoadFailsEveryJoinedSearchOverToTextAndIsTriedAgain) {
  script->loadError = std::make_exception_ptr(FrameEmbedderError::modelFolder("missing"));
  script->holdLoads = true;
  auto first = start("budget chart");
  ASSERT_TRUE(scripted([&] { return script->loadsStarted == 1; }));
  auto second = start("people");
  ASSERT_TRUE(until([&] { return engine->loadsJoined() == 1; }));
  script->release();
  const auto a = finish(first);
  const auto b = finish(second);
  EXPECT_EQ(a.mode, FrameSearchMode::textOnly);
  EXPECT_EQ(b.mode, FrameSearchMode::textOnly);
  EXPECT_EQ(a.results.size(), 1u) << "the on-screen text still answers";
  EXPECT_EQ(lines("The query model failed to load: FrameEmbedderError 0"), 1u);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) +
                  ": visual search failed, answering from on-screen text only: FrameEmbedderError 0"),
            2u);
  EXPECT_EQ(count(&QueryScript::unloads), 1) << "the half-loaded model is let go";
  EXPECT_EQ(residencyTold(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(engine->isQueryModelLoaded());

  script->loadError = nullptr;
  EXPECT_EQ(search("red chart").mode, FrameSearchMode::textAndVisual);
  EXPECT_EQ(count(&QueryScript::loadsStarted), 2);

  // Refused as called off (the model is being removed): no error line, no vector.
  unloadQueryModel();
  script->loadError = std::make_exception_ptr(platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "x"));
  EXPECT_EQ(search("new words").mode, FrameSearchMode::textOnly);
  EXPECT_EQ(lines("Query model load called off: the model is being removed"), 1u);
  EXPECT_EQ(lines("The query model failed to load"), 1u);
}

TEST_F(QueryModelResidencyTest, VectorsThatCantBeComparedAreRejectedAndNotRemembered) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> withNaN(768, 0.5f), withInf(768, 0.5f);
  withNaN[3] = nan;
  withInf[767] = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<float> vector;
    FrameEmbedderErrorCode code;
  } cases[] = {
      {"empty", {}, FrameEmbedderErrorCode::invalidEmbedding},
      {"NaN", withNaN, FrameEmbedderErrorCode::invalidEmbedding},
      {"infinity", withInf, FrameEmbedderErrorCode::invalidEmbedding},
      {"zeros", std::vector<float>(768, 0.0f), FrameEmbedderErrorCode::invalidEmbedding},
      {"zeros of another length", std::vector<float>(5, 0.0f), FrameEmbedderErrorCode::invalidEmbedding},
      {"another length", std::vector<float>(767, 0.5f), FrameEmbedderErrorCode::unexpectedDimension},
  };
  int embeds = 0;
  for (const auto& c : cases) {
    try {
      FrameSearchEngine::checkQueryVector(c.vector, 768);
      ADD_FAILURE() << c.name;
    } catch (const FrameEmbedderError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name;
    }
    script->answer = c.vector;
    EXPECT_EQ(search("red chart").mode, FrameSearchMode::textOnly) << c.name;
    EXPECT_EQ(count(&QueryScript::embeds), ++embeds) << c.name << ": nothing was remembered";
  }
  try {
    FrameSearchEngine::checkQueryVector(std::vector<float>(767, 0.5f), 768);
  } catch (const FrameEmbedderError& error) {
    EXPECT_EQ(error.expected(), 768);
    EXPECT_EQ(error.got(), 767);
  }
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": visual search failed"), std::size(cases));
  script->answer.reset();
  EXPECT_EQ(search("red chart").mode, FrameSearchMode::textAndVisual);
}

}  // namespace
}  // namespace murmory::ai::testing
