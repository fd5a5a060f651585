// Searching one recording's video by on-screen text and by look, over a real database.
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "Platform/RecordingFiles.h"
#include "FrameSearchEngineTestSupport.h"

namespace murmory::ai::testing {
namespace {

using Kind = FrameMatchReason::Kind;

std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b, float weight) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = weight * a[i] + (1 - weight) * b[i];
  return out;
}
std::vector<float> negated(std::vector<float> v) {
  for (auto& x : v) x = -x;
  return v;
}

class FrameSearchEngineSearchTest : public FrameSearchEngineTest {
 public:
  // Twelve frames 20 s apart. "budget" is on screen at 0, 20 s and 220 s; by look, 0 s is the query
  // "budget chart" itself, 20 s close to it, 220 s its opposite (the twelfth of the visual ranking).
  void indexTwelve(std::optional<std::string> modelID = modelA) {
    const auto query = hashVector("budget chart");
    std::vector<Frame> frames;
    for (int i = 0; i < 12; ++i) {
      Frame frame{i * 20000, "slide " + std::to_string(i) + " agenda", hashVector("frame " + std::to_string(i))};
      if (i == 0) frame = {0, "Quarterly budget review", query};
      if (i == 1) frame = {20000, "budget forecast", mix(query, hashVector("other"), 0.6f)};
      if (i == 5) frame.text = "team photo";
      if (i == 11) frame = {220000, "budget totals", negated(query)};
      frames.push_back(frame);
    }
    index(frames, modelID);
  }
  static std::vector<std::int64_t> times(const FrameSearchResponse& response) {
    std::vector<std::int64_t> out;
    for (const auto& result : response.results) out.push_back(result.timeMs);
    return out;
  }
  static std::vector<Kind> kinds(const FrameSearchResponse& response) {
    std::vector<Kind> out;
    for (const auto& result : response.results) out.push_back(result.reason.kind);
    return out;
  }
};

TEST_F(FrameSearchEngineSearchTest, OnScreenTextAloneScoresByPositionWithEndTimesAndTheVideo) {
  indexTwelve();
  const auto response = search("  budget  ", 20, false);
  EXPECT_EQ(response.query, "  budget  ");
  EXPECT_EQ(response.mode, FrameSearchMode::textOnly);
  EXPECT_FALSE(response.hasMore);
  ASSERT_EQ(response.results.size(), 3u);
  std::map<std::int64_t, std::int64_t> ends;
  for (const auto& frame : database->indexedFrames(recordingId)) ends[frame.timeMs] = frame.endTimeMs;
  std::vector<double> scores;
  for (const auto& result : response.results) {
    scores.push_back(result.score);
    EXPECT_EQ(result.reason.kind, Kind::onScreenText);
    ASSERT_TRUE(result.reason.snippet);
    EXPECT_NE(result.reason.snippet->text().find("budget"), std::string::npos);
    EXPECT_EQ(result.endTimeMs, ends.at(result.timeMs));
    EXPECT_GT(result.endTimeMs, result.timeMs);
    EXPECT_EQ(result.videoURL, platform::recordingVideoFile(folder.path() / "call.m4a"));
    EXPECT_EQ(result.recordingId, recordingId);
  }
  EXPECT_EQ(scores, (std::vector<double>{1.0, 0.5, 1.0 / 3}));
  EXPECT_EQ(script->read([&] { return script->made; }), 0) << "no query model without visual ranking";
}

TEST_F(FrameSearchEngineSearchTest, LimitsAreRaisedToOneAndCutToTheConfiguredMost) {
  configuration.maxResultLimit = 2;
  engine = makeEngine();
  indexTwelve();
  const struct {
    int limit;
    std::size_t results;
    bool hasMore;
  } cases[] = {{0, 1, true}, {-5, 1, true}, {1, 1, true}, {2, 2, true}, {50, 2, true}};
  for (const auto& c : cases) {
    const auto response = search("budget", c.limit, false);
    EXPECT_EQ(response.results.size(), c.results) << c.limit;
    EXPECT_EQ(response.hasMore, c.hasMore) << c.limit;
  }
}

TEST_F(FrameSearchEngineSearchTest, ShortQueriesAndRecordingsWithoutAReadyIndexAreRefused) {
  auto code = [&](const std::string& query) -> std::optional<FrameSearchErrorCode> {
    try {
      search(query);
    } catch (const FrameSearchError& error) {
      return error.code();
    }
    return std::nullopt;
  };
  EXPECT_EQ(code("budget"), FrameSearchErrorCode::notIndexed) << "never indexed";
  indexTwelve();
  EXPECT_EQ(code(" a \n"), FrameSearchErrorCode::queryTooShort);
  EXPECT_EQ(code(""), FrameSearchErrorCode::queryTooShort);
  EXPECT_EQ(code("ab"), std::nullopt);
  for (auto phase : {db::FrameIndexPhase::pending, db::FrameIndexPhase::indexing, db::FrameIndexPhase::failed,
                     db::FrameIndexPhase::cancelled}) {
    database->setFrameIndexPhase(recordingId, phase, std::nullopt, false);
    EXPECT_EQ(code("budget"), FrameSearchErrorCode::notIndexed) << static_cast<int>(phase);
  }
  EXPECT_EQ(code("budget"), FrameSearchErrorCode::notIndexed);
  EXPECT_EQ(lines("Search could not read"), 0u);
}

TEST_F(FrameSearchEngineSearchTest, ByLookFusesTheRankingsAndNamesWhatMatched) {
  indexTwelve();
  const auto response = search("budget chart");
  EXPECT_EQ(response.mode, FrameSearchMode::textAndVisual);
  ASSERT_GE(response.results.size(), 3u);
  // 0 s and 20 s lead both lists; 220 s is a text hit but the last of the visual ranking.
  EXPECT_EQ(std::set<std::int64_t>({response.results[0].timeMs, response.results[1].timeMs}),
            (std::set<std::int64_t>{0, 20000}));
  EXPECT_EQ(response.results[2].timeMs, 220000);
  EXPECT_EQ(response.results[0].reason.kind, Kind::onScreenTextAndVisual);
  EXPECT_EQ(response.results[1].reason.kind, Kind::onScreenTextAndVisual);
  for (std::size_t i = 1; i < response.results.size(); ++i)
    EXPECT_GE(response.results[i - 1].score, response.results[i].score);
  for (const auto& result : response.results) {
    if (result.timeMs == 220000) {
      EXPECT_EQ(result.reason.kind, Kind::onScreenText) << "eleventh or later by look";
    } else if (result.timeMs > 20000) {
      EXPECT_EQ(result.reason.kind, Kind::visual);
    }
  }
  EXPECT_TRUE(engine->isQueryModelLoaded());
  EXPECT_EQ(script->read([&] { return script->embedded; }), std::vector<std::string>{"budget chart"});
  for (const auto& thread : script->read([&] { return script->threads; })) EXPECT_EQ(thread, "fs-query-test");
}

TEST_F(FrameSearchEngineSearchTest, OnlyStopWordsFindFramesByLookAlone) {
  indexTwelve();
  script->answer = hashVector("budget chart");
  const auto response = search("what is this");
  EXPECT_EQ(response.mode, FrameSearchMode::textAndVisual);
  ASSERT_FALSE(response.results.empty());
  EXPECT_EQ(response.results[0].timeMs, 0);
  for (auto kind : kinds(response)) EXPECT_EQ(kind, Kind::visual);

  const auto textOnly = search("what is this", 20, false);
  EXPECT_TRUE(textOnly.results.empty());
  EXPECT_EQ(textOnly.mode, FrameSearchMode::textOnly);
  EXPECT_FALSE(textOnly.hasMore);
}

TEST_F(FrameSearchEngineSearchTest, VisualRankingNeedsTheIndexOfTheInstalledModel) {
  const struct {
    const char* name;
    std::optional<std::string> indexModel;
    std::optional<std::string> installed;
  } cases[] = {
      {"other model", "eg2-test:v0:t70", modelA},
      {"index without vectors", std::nullopt, modelA},
      {"nothing installed", modelA, std::nullopt},
  };
  for (const auto& c : cases) {
    indexTwelve(c.indexModel);
    provider->setModel(c.installed);
    const auto response = search("budget chart");
    EXPECT_EQ(response.mode, FrameSearchMode::textOnly) << c.name;
    auto found = times(response);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::int64_t>{0, 20000, 220000})) << c.name;
  }
  EXPECT_EQ(script->read([&] { return script->made; }), 0);
}

TEST_F(FrameSearchEngineSearchTest, FrameVectorsThatCantBeComparedAreLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> withNaN = hashVector("a"), withInf = hashVector("b");
  withNaN[7] = nan;
  withInf[0] = -inf;
  index({{0, "budget", std::vector<float>(768, 0.0f)},
         {20000, "budget", std::vector<float>(767, 0.5f)},
         {40000, "budget", withNaN},
         {60000, "budget", withInf}});
  const auto response = search("budget chart");
  EXPECT_EQ(response.mode, FrameSearchMode::textOnly);
  EXPECT_EQ(response.results.size(), 4u);
  EXPECT_TRUE(logs.contains("FrameSearch",
                            "Recording " + std::to_string(recordingId) +
                                ": left out 4 of 4 frame vectors that can't be compared"));
  EXPECT_EQ(script->read([&] { return script->made; }), 0);

  index({{0, "budget", hashVector("budget chart")}, {20000, "budget", withNaN}});
  const auto some = search("budget chart");
  EXPECT_EQ(some.mode, FrameSearchMode::textAndVisual);
  EXPECT_TRUE(logs.contains("FrameSearch", "Recording " + std::to_string(recordingId) +
                                               ": left out 1 of 2 frame vectors that can't be compared"));
}

TEST_F(FrameSearchEngineSearchTest, QueriesAreReadToTheir256thCharacterAndSixteenthTerm) {
  index({{0, "budget", std::nullopt}, {20000, "slides", std::nullopt}});
  // "budget" ends on the 256th character, or one further.
  const std::string pad250(250, '.');
  const std::string pad251(251, '.');
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "zz" + std::string(1, static_cast<char>('a' + i)) + " ";
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "zz" + std::string(1, static_cast<char>('a' + i)) + " ";
  const struct {
    const char* name;
    std::string query;
    std::size_t results;
  } cases[] = {
      {"256th character", pad250 + "budget", 1},
      {"257th character", pad251 + "budget", 0},
      {"16th term", fifteen + "budget", 1},
      {"17th term", sixteen + "budget", 0},
      {"NUL, markers, bidi, bad UTF-8", std::string(1, '\0') + "\xEE\x80\x80\xE2\x80\x8F\xFF budget \xEE\x80\x81", 1},
      {"a megabyte", "budget " + std::string(1 << 20, 'x'), 1},
  };
  for (const auto& c : cases) {
    const auto response = search(c.query, 20, false);
    EXPECT_EQ(response.results.size(), c.results) << c.name;
    EXPECT_EQ(response.query, c.query) << c.name;
  }
}

// Runs `onAsk` on the engine's strand whenever the installed model is looked up.
class ObservedProvider final : public FrameEmbedderProviding {
 public:
  explicit ObservedProvider(std::shared_ptr<FrameEmbedderProviding> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> currentModelID() const override {
    if (onAsk) onAsk();
    return inner_->currentModelID();
  }
  std::shared_ptr<FrameEmbedder> make(FrameEmbedderRole role) const override { return inner_->make(role); }
  std::function<void()> onAsk;

 private:
  std::shared_ptr<FrameEmbedderProviding> inner_;
};

TEST_F(FrameSearchEngineSearchTest, ACancelledSearchEndsBeforeItsQueryVectorIsMadeAndNoSooner) {
  indexTwelve();
  auto observed = std::make_shared<ObservedProvider>(provider);
  asio::cancellation_signal signal;
  // Cancelled after its text hits were read, before its frame vectors are: the read still runs.
  observed->onAsk = [&] { signal.emit(asio::cancellation_type::terminal); };
  engine = makeEngine(observed);
  std::atomic<bool> done{false};
  std::exception_ptr error;
  asio::co_spawn(platform::mainContext(), engine->search("budget chart", recordingId, 20, true),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, FrameSearchResponse) {
                   error = e;
                   done = true;
                 }));
  ASSERT_TRUE(until([&] { return done.load(); }));
  ASSERT_TRUE(error);
  EXPECT_TRUE(platform::isCancellation(error));
  EXPECT_THROW(std::rethrow_exception(error), platform::ConcurrencyError);
  EXPECT_EQ(script->read([&] { return script->made; }), 0);
}

}  // namespace
}  // namespace murmory::ai::testing
