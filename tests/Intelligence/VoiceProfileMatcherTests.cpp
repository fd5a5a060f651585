#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileMatcher.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::at;
using testing::e0;
using Track = VoiceSampleTrack;
using Opt = std::optional<std::size_t>;
const auto& standard = VoiceProfileConfiguration::standard;
const std::string model = "model-a";

// The assignment exactly as written: an N x N cost matrix with padding rows and columns, solved
// row by row with potentials.
std::vector<Opt> literalAssign(const std::vector<std::vector<double>>& weights) {
  const std::size_t n = weights.size();
  if (n == 0) return {};
  const std::size_t m = weights[0].size();
  std::vector<Opt> result(n);
  if (m == 0) return result;
  const std::size_t N = std::max(n, m);
  double maxW = 0;
  bool any = false;
  for (const auto& row : weights)
    for (std::size_t j = 0; j < m; ++j)
      if (!any || row[j] > maxW) maxW = row[j], any = true;
  std::vector<std::vector<double>> cost(N + 1, std::vector<double>(N + 1, maxW));
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) cost[i][j] = maxW - weights[i - 1][j - 1];
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(N + 1), v(N + 1);
  std::vector<std::size_t> p(N + 1), way(N + 1);
  for (std::size_t i = 1; i <= N; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::vector<double> minv(N + 1, inf);
    std::vector<bool> used(N + 1, false);
    do {
      used[j0] = true;
      std::size_t i0 = p[j0], j1 = 0;
      double delta = inf;
      for (std::size_t j = 1; j <= N; ++j)
        if (!used[j]) {
          double cur = cost[i0][j] - u[i0] - v[j];
          if (cur < minv[j]) minv[j] = cur, way[j] = j0;
          if (minv[j] < delta) delta = minv[j], j1 = j;
        }
      for (std::size_t j = 0; j <= N; ++j)
        if (used[j]) u[p[j]] += delta, v[j] -= delta;
        else minv[j] -= delta;
      j0 = j1;
    } while (p[j0] != 0);
    do {
      std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0);
  }
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] >= 1 && p[j] <= n) result[p[j] - 1] = j - 1;
  return result;
}

TEST(HungarianMaximizer, ExamplesOfTheRules) {
  struct Case {
    std::vector<std::vector<double>> weights;
    std::vector<Opt> expected;
  };
  const Case cases[] = {
      {{{0.7, 0.7}}, {0}},
      {{{0.7}, {0.7}}, {0, std::nullopt}},
      {{{0.9}, {0.8}, {0.7}}, {0, std::nullopt, std::nullopt}},
      {{{0.6}, {0.9}}, {std::nullopt, 0}},
      {{{0, 0}}, {0}},
      {{}, {}},
      {{{}, {}}, {std::nullopt, std::nullopt}},
      {{{0.90, 0.80}, {0.85, 0.50}}, {1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(HungarianMaximizer::assign(c.weights), c.expected);
}

// A short row used to be read past its end, and a NaN row kept the search from ending: both
// count as weight 0 now.
TEST(HungarianMaximizer, ShortRowsAndNonFiniteWeightsCountAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(HungarianMaximizer::assign({{0.5, 0.9}, {0.8}}), HungarianMaximizer::assign({{0.5, 0.9}, {0.8, 0}}));
  EXPECT_EQ(HungarianMaximizer::assign({{nan, nan}, {0.8, 0.3}}), HungarianMaximizer::assign({{0, 0}, {0.8, 0.3}}));
  EXPECT_EQ(HungarianMaximizer::assign({{inf, 0.2}, {-inf, 0.9}}), HungarianMaximizer::assign({{0, 0.2}, {0, 0.9}}));
  EXPECT_EQ(HungarianMaximizer::assign({{0.4, 0.6, 1.0}, {0.5}}), HungarianMaximizer::assign({{0.4, 0.6, 1.0}, {0.5, 0, 0}}));
}

TEST(HungarianMaximizer, AgreesWithTheLiteralSquareFormOnTieHeavyMatrices) {
  std::mt19937 random(20261217);
  const double values[] = {0, 0, 0.5, 0.55, 0.6, 0.6, 0.7, 0.7, 0.9, 1.0 / 3};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1);
  auto matrix = [&](std::size_t rows, std::size_t columns) {
    std::vector<std::vector<double>> w(rows, std::vector<double>(columns));
    for (auto& row : w)
      for (auto& x : row) x = values[pick(random)];
    return w;
  };
  std::uniform_int_distribution<std::size_t> small(1, 10);
  for (int trial = 0; trial < 3000; ++trial) {
    auto w = matrix(small(random), small(random));
    ASSERT_EQ(HungarianMaximizer::assign(w), literalAssign(w)) << "trial " << trial;
  }
  for (std::size_t columns : {50u, 200u, 1000u}) {
    auto w = matrix(10, columns);
    ASSERT_EQ(HungarianMaximizer::assign(w), literalAssign(w)) << columns << " columns";
  }
  for (std::size_t rows : {50u, 200u}) {
    auto w = matrix(rows, 10);
    ASSERT_EQ(HungarianMaximizer::assign(w), literalAssign(w)) << rows << " rows";
  }
}

VoiceProfileMatcher::Profile profile(std::int64_t id, std::string nameKey, std::vector<std::vector<float>> embeddings,
                                     Track track = Track::call, std::string modelId = model) {
  VoiceProfileMatcher::Profile p{id, nameKey + " name", nameKey, {}, false};
  for (auto& e : embeddings) p.samples.push_back({std::move(e), modelId, track});
  return p;
}
VoiceProfileMatcher::Cluster cluster(std::int64_t key, std::vector<float> centroid = e0(), double seconds = 30,
                                     Track track = Track::call) {
  return {key, std::move(centroid), seconds, track};
}
std::map<std::int64_t, VoiceProfileMatcher::Match> match(const std::vector<VoiceProfileMatcher::Cluster>& clusters,
                                                         const std::vector<VoiceProfileMatcher::Profile>& profiles,
                                                         std::set<std::string> excluded = {},
                                                         std::map<std::int64_t, std::set<std::int64_t>> blocked = {}) {
  return VoiceProfileMatcher::match(clusters, profiles, model, excluded, {}, blocked, standard);
}

TEST(VoiceProfileMatcher, EffectiveScoreRules) {
  EXPECT_EQ(VoiceProfileMatcher::effectiveScore(cluster(0), {}, standard), (VoiceProfileMatcher::EffectiveScore{-1, false}));
  VoiceProfileMatcher::Sample shortCall{{1, 0}, model, Track::call}, shortMic{{1, 0}, model, Track::mic};
  EXPECT_EQ(VoiceProfileMatcher::effectiveScore(cluster(0), {shortCall}, standard).score, 0.0f);
  EXPECT_NEAR(VoiceProfileMatcher::effectiveScore(cluster(0), {shortMic}, standard).score, -0.1f, 1e-7f);
  // Raw cosine exactly 0.6 on the other track lands exactly on the accept level.
  VoiceProfileMatcher::Sample exact{{3, 4, 0, 0}, model, Track::mic};
  auto s = VoiceProfileMatcher::effectiveScore(cluster(0), {exact}, standard);
  EXPECT_EQ(s.score, standard.acceptSimilarity);
  EXPECT_TRUE(s.crossTrack);
}

TEST(VoiceProfileMatcher, ExamplesOfTheGates) {
  // Speech at the limit takes part; just under does not.
  EXPECT_TRUE(match({cluster(1, e0(), 5.0)}, {profile(7, "a", {at(0.9)})}).contains(1));
  EXPECT_TRUE(match({cluster(1, e0(), 4.9)}, {profile(7, "a", {at(0.9)})}).empty());
  EXPECT_TRUE(match({cluster(1, e0(), std::nan(""))}, {profile(7, "a", {at(0.9)})}).empty());
  // Self, empty key, excluded key: never returned, even alone.
  auto self = profile(7, "a", {at(0.9)});
  self.isSelf = true;
  EXPECT_TRUE(match({cluster(1)}, {self}).empty());
  EXPECT_TRUE(match({cluster(1)}, {profile(7, "", {at(0.9)})}).empty());
  EXPECT_TRUE(match({cluster(1)}, {profile(7, "a", {at(0.9)})}, {"a"}).empty());
  // Only samples of the given model count.
  EXPECT_TRUE(match({cluster(1)}, {profile(7, "a", {at(0.9)}, Track::call, "model-b")}).empty());
  auto mixed = profile(7, "a", {at(0.6)});
  mixed.samples.push_back({e0(), "model-b", Track::call});
  EXPECT_FLOAT_EQ(match({cluster(1)}, {mixed}).at(1).score, VoiceEmbedding::cosine(e0(), at(0.6)));
  // Cross track: 0.58 misses, 0.62 is accepted at 0.52.
  EXPECT_TRUE(match({cluster(1)}, {profile(7, "a", {at(0.58)}, Track::mic)}).empty());
  auto cross = match({cluster(1)}, {profile(7, "a", {at(0.62)}, Track::mic)});
  ASSERT_TRUE(cross.contains(1));
  EXPECT_NEAR(cross.at(1).score, 0.52f, 1e-6f);
  // Runner-up margin.
  EXPECT_TRUE(match({cluster(1)}, {profile(7, "a", {at(0.70)}), profile(8, "b", {at(0.65)})}).empty());
  auto clear = match({cluster(1)}, {profile(7, "a", {at(0.70)}), profile(8, "b", {at(0.55)})});
  EXPECT_EQ(clear.at(1).profileId, 7);
  EXPECT_EQ(clear.at(1).name, "a name");
  // A lone profile needs no lead.
  EXPECT_EQ(match({cluster(1)}, {profile(7, "a", {at(0.51)})}).at(1).profileId, 7);
  // A blocked profile still counts as the runner-up.
  EXPECT_TRUE(match({cluster(1)}, {profile(7, "a", {at(0.90)}), profile(8, "b", {at(0.70)})}, {}, {{1, {7}}}).empty());
}

// A-X 0.90, A-Y 0.80, B-X 0.85, B-Y 0.50: the best sum pairs A-Y and B-X; A then loses on its
// runner-up, B keeps X.
TEST(VoiceProfileMatcher, AssignsOneToOneThenChecksTheLead) {
  // X = e0, Y = (0.8, 0.6); A and B solved for the table's cosines.
  const double a1 = (0.8 - 0.9 * 0.8) / 0.6, b1 = (0.5 - 0.85 * 0.8) / 0.6;
  std::vector<float> A{0.9f, float(a1), float(std::sqrt(1 - 0.81 - a1 * a1)), 0};
  std::vector<float> B{0.85f, float(b1), 0, float(std::sqrt(1 - 0.7225 - b1 * b1))};
  auto result = match({cluster(1, A), cluster(2, B)},
                      {profile(10, "x", {{1, 0, 0, 0}}), profile(20, "y", {{0.8f, 0.6f, 0, 0}})});
  ASSERT_EQ(result.size(), 1u);
  ASSERT_TRUE(result.contains(2));
  EXPECT_EQ(result.at(2).profileId, 10);
  EXPECT_NEAR(result.at(2).score, 0.85f, 1e-6f);
}

TEST(VoiceProfileMatcher, TiedClustersGiveTheProfileToTheEarlierOne) {
  auto result = match({cluster(5), cluster(3)}, {profile(7, "a", {at(0.8)})});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result.contains(5));
}

TEST(VoiceProfileMatcher, TwoVoicesOneProfileAtMostOneNamed) {
  auto result = match({cluster(0, at(0.95)), cluster(1, at(0.9))}, {profile(7, "a", {e0()})});
  EXPECT_EQ(result.size(), 1u);
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

// The batched scoring inside match must give each pair exactly the one-pair effective score:
// random voices of mixed lengths and tracks, more clusters than one block holds, scores checked
// to the bit through the matches and through a lone profile per cluster.
TEST(VoiceProfileMatcher, BatchedScoresEqualTheOnePairScoresBitForBit) {
  std::mt19937 random(99);
  std::normal_distribution<float> gaussian;
  auto vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = gaussian(random);
    return v;
  };
  // Near a centroid (when the lengths agree), so that the pair is accepted.
  auto near = [&](const std::vector<float>& centroid, std::size_t n) {
    auto v = vector(n);
    if (n == centroid.size())
      for (std::size_t i = 0; i < n; ++i) v[i] = centroid[i] + 0.2f * v[i];
    return v;
  };
  auto configuration = standard;
  configuration.runnerUpMargin = -10;  // every assigned pair is kept, so its score is visible
  configuration.crossTrackRunnerUpMargin = -10;
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<VoiceProfileMatcher::Cluster> clusters;
    for (int c = 0; c < 19; ++c)
      clusters.push_back({c, vector(c % 5 == 4 ? 7 : 24), 30, c % 3 == 0 ? VoiceSampleTrack::mic : VoiceSampleTrack::call});
    for (int c = 0; c < 19; ++c) {
      // One profile alone: the match's score for the cluster is its effective score.
      VoiceProfileMatcher::Profile p{100 + c, "p", "p", {}, false};
      for (int s = 0; s < 7; ++s)
        p.samples.push_back({near(clusters[c].centroid, s == 3 ? 7 : clusters[c].centroid.size()), model,
                             s % 2 ? VoiceSampleTrack::mic : VoiceSampleTrack::call});
      auto expected = VoiceProfileMatcher::effectiveScore(clusters[c], p.samples, configuration);
      auto result = VoiceProfileMatcher::match({clusters[c]}, {p}, model, {}, {}, {}, configuration);
      ASSERT_TRUE(result.contains(c));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(result.at(c).score), std::bit_cast<std::uint32_t>(expected.score));
    }
    // Many clusters against many profiles at once.
    std::vector<VoiceProfileMatcher::Profile> profiles;
    for (int j = 0; j < 25; ++j) {
      VoiceProfileMatcher::Profile p{j, "p" + std::to_string(j), "k" + std::to_string(j), {}, false};
      const auto& centroid = clusters[j % clusters.size()].centroid;
      for (int s = 0; s < 5; ++s) p.samples.push_back({near(centroid, s == 2 ? 7 : centroid.size()), model, VoiceSampleTrack::call});
      profiles.push_back(std::move(p));
    }
    auto result = VoiceProfileMatcher::match(clusters, profiles, model, {}, {}, {}, configuration);
    for (const auto& [key, m] : result) {
      auto expected = VoiceProfileMatcher::effectiveScore(clusters[key], profiles[m.profileId].samples, configuration);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(m.score), std::bit_cast<std::uint32_t>(expected.score));
    }
    EXPECT_GE(result.size(), 15u);
  }
}

}  // namespace
}  // namespace murmory::ai
