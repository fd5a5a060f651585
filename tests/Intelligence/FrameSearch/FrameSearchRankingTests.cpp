#include <gtest/gtest.h>

#include <cmath>

#include "Intelligence/FrameSearch/FrameSearchRanking.h"

namespace murmory::ai {
namespace {

using R = FrameSearchRanking;

TEST(FrameSearchRankingTest, StopWordsAreTheFullSet) {
  EXPECT_EQ(R::stopwords().size(), 263u);
  for (const char* word : {"a", "yourselves", "don", "regarding", "thru"}) EXPECT_TRUE(R::stopwords().contains(word));
  EXPECT_FALSE(R::stopwords().contains("budget"));
}

TEST(FrameSearchRankingTest, MatchExpressionKeepsUsableWordsOnce) {
  struct Case {
    std::string query;
    std::optional<std::string> expression;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \n\t", std::nullopt},
      {"a I to", std::nullopt},
      {"don't", std::nullopt},
      {"The Quarterly revenue, Q3 revenue!", "\"quarterly\" OR \"revenue\" OR \"q3\""},
      {"café-menü", "\"café\" OR \"menü\""},
      {"x1", "\"x1\""},
      {"ÉTAT état", "\"état\""},
      {"\"quoted\" (paren) *star* OR AND NEAR", "\"quoted\" OR \"paren\" OR \"star\" OR \"near\""},
      // NUL, private-use markers and bidi controls separate words and never reach the expression.
      {std::string("ab\0cd", 5) + "\xEE\x80\x80" "ef\xE2\x80\xAEgh", "\"ab\" OR \"cd\" OR \"ef\" OR \"gh\""},
      {"\xff\xfe budget", "\"budget\""},
  };
  for (const auto& c : cases) EXPECT_EQ(R::ftsMatchExpression(c.query), c.expression) << c.query;
}

TEST(FrameSearchRankingTest, MatchExpressionReadsTheFirst256CharactersAndKeeps16Terms) {
  // 17 distinct terms: the 17th is dropped.
  std::string many;
  for (int i = 0; i < 17; ++i) many += "w" + std::to_string(i) + " ";
  const auto expression = R::ftsMatchExpression(many);
  ASSERT_TRUE(expression);
  EXPECT_NE(expression->find("\"w15\""), std::string::npos);
  EXPECT_EQ(expression->find("\"w16\""), std::string::npos);

  // A word that starts at the 257th character is never read; one ending at the 256th is.
  const std::string filler(254, ' ');
  EXPECT_EQ(R::ftsMatchExpression(filler + "ab"), "\"ab\"");
  EXPECT_EQ(R::ftsMatchExpression(filler + "  zz"), std::nullopt);
  EXPECT_EQ(R::ftsMatchExpression(filler + " abc"), std::nullopt);  // cut to "a"

  // Megabytes answer with the first words alone.
  std::string huge = "budget ";
  huge.append(8u << 20, ' ');
  huge += "later";
  EXPECT_EQ(R::ftsMatchExpression(huge), "\"budget\"");
}

TEST(FrameSearchRankingTest, CosineRankingSkipsUnusableVectors) {
  const std::vector<float> query{1, 2, 3};
  EXPECT_TRUE(R::cosineRanking({}, {{1, {1, 2, 3}}}).empty());
  EXPECT_TRUE(R::cosineRanking({0, 0, 0}, {{1, {1, 2, 3}}}).empty());
  EXPECT_TRUE(R::cosineRanking({NAN, 1, 1}, {{1, {1, 2, 3}}}).empty());
  const float inf = INFINITY;
  const auto ranked = R::cosineRanking(query, {{10, {1, 2}},           // one value short
                                               {20, {0, 0, 0}},        // zero norm
                                               {30, {-1, -2, -3}},     // opposite
                                               {40, {inf, 1, 1}},      // infinite norm
                                               {50, {1, 2, 3}},        // equal
                                               {5, {2, 4, 6}}});       // same direction, earlier
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].first, 5);
  EXPECT_NEAR(ranked[0].second, 1.0f, 1e-6);
  EXPECT_EQ(ranked[1].first, 50);
  EXPECT_EQ(ranked[2].first, 30);
  EXPECT_NEAR(ranked[2].second, -1.0f, 1e-6);
}

TEST(FrameSearchRankingTest, CosineRankingOfLongVectorsMatchesAPlainLoop) {
  std::vector<float> query(768);
  for (std::size_t i = 0; i < query.size(); ++i) query[i] = std::sin(static_cast<float>(i));
  std::vector<db::FrameVector> vectors;
  for (int v = 0; v < 20; ++v) {
    db::FrameVector vector{v * 1000, std::vector<float>(768)};
    for (std::size_t i = 0; i < 768; ++i) vector.values[i] = std::cos(static_cast<float>(i * (v + 1)));
    vectors.push_back(vector);
  }
  for (const auto& [time, score] : R::cosineRanking(query, vectors)) {
    const auto& values = vectors[static_cast<std::size_t>(time / 1000)].values;
    double dot = 0, qq = 0, vv = 0;
    for (std::size_t i = 0; i < 768; ++i) {
      dot += query[i] * values[i];
      qq += query[i] * query[i];
      vv += values[i] * values[i];
    }
    EXPECT_NEAR(score, dot / std::sqrt(qq * vv), 1e-4) << time;
  }
}

TEST(FrameSearchRankingTest, ReciprocalRankFusion) {
  using Fused = std::vector<std::pair<std::int64_t, double>>;
  EXPECT_EQ(R::reciprocalRankFusion({{1, 2}, {2, 3}}, 60),
            (Fused{{2, 1.0 / 61 + 1.0 / 62}, {1, 1.0 / 61}, {3, 1.0 / 62}}));
  EXPECT_EQ(R::reciprocalRankFusion({{5000}, {3000}}, 60), (Fused{{3000, 1.0 / 61}, {5000, 1.0 / 61}}));
  EXPECT_EQ(R::reciprocalRankFusion({{7, 7}}, 60), (Fused{{7, 1.0 / 61 + 1.0 / 62}}));
  EXPECT_TRUE(R::reciprocalRankFusion({}, 60).empty());
  EXPECT_TRUE(R::reciprocalRankFusion({{}, {}}, 60).empty());
}

TEST(FrameSearchRankingTest, CollapseKeepsTheBestOfEachNeighbourhood) {
  using Ranked = std::vector<std::pair<std::int64_t, double>>;
  auto times = [](const R::Collapsed& c) {
    std::vector<std::int64_t> out;
    for (const auto& [t, s] : c.kept) out.push_back(t);
    return out;
  };
  const Ranked base{{10000, 5}, {20000, 4}, {12000, 3}, {40000, 2}, {26000, 1}};
  auto collapsed = R::collapse(base, 15000, 2);
  EXPECT_EQ(times(collapsed), (std::vector<std::int64_t>{10000, 40000}));
  EXPECT_FALSE(collapsed.hasMore);
  Ranked more = base;
  more.push_back({60000, 0.5});
  collapsed = R::collapse(more, 15000, 2);
  EXPECT_EQ(times(collapsed), (std::vector<std::int64_t>{10000, 40000}));
  EXPECT_TRUE(collapsed.hasMore);

  EXPECT_EQ(times(R::collapse({{0, 2}, {15000, 1}}, 15000, 5)), (std::vector<std::int64_t>{0, 15000}));
  EXPECT_EQ(R::collapse({{1, 1}}, 15000, 0), (R::Collapsed{{}, true}));
  EXPECT_EQ(R::collapse({}, 15000, 0), (R::Collapsed{{}, false}));
  EXPECT_EQ(times(R::collapse({{5, 2}, {5, 1}}, 0, 5)), (std::vector<std::int64_t>{5, 5}));
  // Times at the ends of the range never overflow into neighbours.
  EXPECT_EQ(R::collapse({{INT64_MIN, 2}, {INT64_MAX, 1}}, 15000, 5).kept.size(), 2u);
}

}  // namespace
}  // namespace murmory::ai
