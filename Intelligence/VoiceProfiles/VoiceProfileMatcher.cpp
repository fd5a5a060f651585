#include "Intelligence/VoiceProfiles/VoiceProfileMatcher.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"

// Products and sums must be rounded one by one, as the one-pair cosine rounds them.
#pragma GCC optimize("fp-contract=off")

namespace murmory::ai {

std::vector<std::optional<std::size_t>> HungarianMaximizer::assign(const std::vector<std::vector<double>>& weights) {
  const std::size_t n = weights.size();
  if (n == 0) return {};
  const std::size_t m = weights.front().size();
  std::vector<std::optional<std::size_t>> result(n);
  if (m == 0) return result;
  // A short row or a NaN weight would read past the row or keep the search from ever ending:
  // both count as weight 0.
  auto weight = [&](std::size_t i, std::size_t j) -> double {
    const auto& row = weights[i];
    if (j >= row.size()) return 0;
    double w = row[j];
    return std::isfinite(w) ? w : 0;
  };
  const std::size_t N = std::max(n, m);
  double maxW = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      double w = weight(i, j);
      if (!any || w > maxW) maxW = w;
      any = true;
    }
  // Only real rows and columns are stored; every padding cell costs maxW.
  auto cost = [&](std::size_t i, std::size_t j) -> double {  // 1-based
    if (i > n || j > m) return maxW;
    return maxW - weight(i - 1, j - 1);
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(N + 1, 0), v(N + 1, 0), minv(N + 1);
  std::vector<std::size_t> p(N + 1, 0), way(N + 1, 0);
  std::vector<char> used(N + 1);
  // Rows past n are padding that costs maxW everywhere. A padding row ends its search on a free
  // column reached straight from its own row (a free column's reduced cost is never undercut), so
  // it never moves a real row: the real rows' columns are final once row n is placed, and the
  // padding rows, cubic in m, need not run.
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      std::size_t i0 = p[j0];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= N; ++j) {
        if (used[j]) continue;
        double cur = cost(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= N; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] >= 1 && p[j] <= n) result[p[j] - 1] = j - 1;
  return result;
}

VoiceProfileMatcher::EffectiveScore VoiceProfileMatcher::effectiveScore(const Cluster& cluster,
                                                                        const std::vector<Sample>& samples,
                                                                        const VoiceProfileConfiguration& configuration) {
  float penalty = configuration.crossTrackAcceptSimilarity - configuration.acceptSimilarity;
  if (penalty < 0) penalty = 0;
  EffectiveScore best;
  for (const auto& sample : samples) {
    float s = VoiceEmbedding::cosine(cluster.centroid, sample.embedding);
    bool cross = sample.track != cluster.track;
    if (cross) s = s - penalty;
    if (s > best.score) {
      best.score = s;
      best.crossTrack = cross;
    }
  }
  return best;
}

namespace {

// Only as aligned as a float: the default allocator need not give these the 32 bytes a vector asks.
using V8 = float __attribute__((vector_size(32), aligned(4)));

// The cosine of several centroids (one per lane) against one sample, computed exactly as
// VoiceEmbedding::cosine computes each pair: every lane adds its products in index order, one
// rounding per product and per sum, so the results agree to the bit. Only the order of work
// across pairs differs, which is what makes it fast.
struct CentroidBlock {
  std::size_t dimension = 0;
  std::vector<std::size_t> rows;  // eligible cluster rows, up to 16
  std::vector<float> lanes;       // dimension x 16 values, centroid values transposed
  std::vector<float> roots;       // sqrt of each centroid's sum of squares
};

float sumOfSquaresRoot(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) {
    float q = x * x;
    sum = sum + q;
  }
  return std::sqrt(sum);
}

constexpr int samplesPerPass = 4;

// Dot products of every lane's centroid with up to four samples at once, and each sample's sum of
// squares, all in index order.
// Built twice, for AVX2 and for the baseline, and chosen once at load: the same lane-by-lane
// operations either way (no fused multiply-add), so the results do not depend on the processor.
template <int NV>
__attribute__((target_clones("avx2", "default"))) void dotProducts(const CentroidBlock& block,
                                                                   const float* const* samples,
                                                                   float (*dots)[16], float* squares) {
  V8 acc[samplesPerPass][NV] = {};
  float sum[samplesPerPass] = {};
  const float* lanes = block.lanes.data();
  // Unrolled so that every accumulator lives in a register.
  for (std::size_t k = 0; k < block.dimension; ++k) {
#pragma GCC unroll 4
    for (int s = 0; s < samplesPerPass; ++s) {
      const float x = samples[s][k];
      const V8 broadcast = {x, x, x, x, x, x, x, x};
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) {
        V8 lane;
        std::memcpy(&lane, lanes + (k * 2 + v) * 8, sizeof lane);
        V8 product = lane * broadcast;
        acc[s][v] = acc[s][v] + product;
      }
      float q = x * x;
      sum[s] = sum[s] + q;
    }
  }
  for (int s = 0; s < samplesPerPass; ++s) {
    squares[s] = sum[s];
    for (int v = 0; v < NV; ++v)
      for (int l = 0; l < 8; ++l) dots[s][v * 8 + l] = acc[s][v][l];
  }
}

void dotProducts(const CentroidBlock& block, const float* const* samples, float (*dots)[16], float* squares) {
  if (block.rows.size() <= 8) return dotProducts<1>(block, samples, dots, squares);
  return dotProducts<2>(block, samples, dots, squares);
}

float finishCosine(float dot, float rootA, float rootB) {
  float denominator = rootA * rootB;
  if (denominator > 0 && std::isfinite(denominator)) return dot / denominator;
  return 0;
}

}  // namespace

std::map<std::int64_t, VoiceProfileMatcher::Match> VoiceProfileMatcher::match(
    const std::vector<Cluster>& clusters, const std::vector<Profile>& profiles, const std::string& modelId,
    const std::set<std::string>& excludedNameKeys, const std::set<std::string>& rosterParticipantKeys,
    const std::map<std::int64_t, std::set<std::int64_t>>& blockedProfiles,
    const VoiceProfileConfiguration& configuration) {
  std::vector<const Cluster*> eligibleClusters;
  for (const auto& c : clusters)
    if (c.speechSeconds >= configuration.minMatchSpeechSeconds && !c.centroid.empty()) eligibleClusters.push_back(&c);
  // Samples of every eligible profile in one list; a profile holds its range of it.
  struct EligibleProfile {
    const Profile* profile;
    std::size_t first, count;
  };
  std::vector<EligibleProfile> eligibleProfiles;
  std::vector<const Sample*> eligibleSamples;
  for (const auto& p : profiles) {
    if (p.isSelf || p.nameKey.empty() || excludedNameKeys.contains(p.nameKey)) continue;
    const std::size_t first = eligibleSamples.size();
    for (const auto& s : p.samples)
      if (s.modelId == modelId) eligibleSamples.push_back(&s);
    if (eligibleSamples.size() > first) eligibleProfiles.push_back({&p, first, eligibleSamples.size() - first});
  }
  std::map<std::int64_t, Match> result;
  if (eligibleClusters.empty() || eligibleProfiles.empty()) return result;

  const std::size_t rows = eligibleClusters.size(), columns = eligibleProfiles.size();
  float penalty = configuration.crossTrackAcceptSimilarity - configuration.acceptSimilarity;
  if (penalty < 0) penalty = 0;

  // Centroids grouped by length into blocks of up to 16 lanes.
  std::vector<CentroidBlock> blocks;
  {
    std::map<std::size_t, std::vector<std::size_t>> byDimension;
    for (std::size_t i = 0; i < rows; ++i) byDimension[eligibleClusters[i]->centroid.size()].push_back(i);
    for (const auto& [dimension, members] : byDimension)
      for (std::size_t first = 0; first < members.size(); first += 16) {
        CentroidBlock block;
        block.dimension = dimension;
        block.rows.assign(members.begin() + first, members.begin() + std::min(members.size(), first + 16));
        block.lanes.assign(dimension * 16, 0.0f);
        for (std::size_t lane = 0; lane < block.rows.size(); ++lane) {
          const auto& centroid = eligibleClusters[block.rows[lane]]->centroid;
          for (std::size_t k = 0; k < dimension; ++k) block.lanes[k * 16 + lane] = centroid[k];
          block.roots.push_back(sumOfSquaresRoot(centroid));
        }
        blocks.push_back(std::move(block));
      }
  }

  // Effective scores: the best (cosine, less the penalty across tracks) over each profile's
  // samples in their order, exactly as effectiveScore gives them.
  std::vector<std::vector<EffectiveScore>> effective(rows, std::vector<EffectiveScore>(columns));
  // cosines[s][i]: sample s of the pass against eligible cluster i.
  std::vector<std::vector<float>> cosines(samplesPerPass, std::vector<float>(rows));
  float dots[samplesPerPass][16];
  float squares[samplesPerPass];
  for (std::size_t j = 0; j < columns; ++j) {
    const Sample* const* samples = eligibleSamples.data() + eligibleProfiles[j].first;
    const std::size_t sampleCount = eligibleProfiles[j].count;
    for (std::size_t first = 0; first < sampleCount; first += samplesPerPass) {
      const std::size_t count = std::min<std::size_t>(samplesPerPass, sampleCount - first);
      // A sample whose length differs from a centroid's scores 0 against it.
      for (auto& row : cosines) std::fill(row.begin(), row.end(), 0.0f);
      for (const auto& block : blocks) {
        const float* data[samplesPerPass];
        bool fits[samplesPerPass] = {};
        const float* filler = nullptr;
        for (std::size_t s = 0; s < count; ++s) {
          fits[s] = samples[first + s]->embedding.size() == block.dimension;
          if (fits[s] && !filler) filler = samples[first + s]->embedding.data();
        }
        if (!filler) continue;
        for (std::size_t s = 0; s < samplesPerPass; ++s)
          data[s] = s < count && fits[s] ? samples[first + s]->embedding.data() : filler;
        dotProducts(block, data, dots, squares);
        for (std::size_t s = 0; s < count; ++s) {
          if (!fits[s]) continue;
          const float rootB = std::sqrt(squares[s]);
          for (std::size_t lane = 0; lane < block.rows.size(); ++lane)
            cosines[s][block.rows[lane]] = finishCosine(dots[s][lane], block.roots[lane], rootB);
        }
      }
      for (std::size_t s = 0; s < count; ++s) {
        const Sample& sample = *samples[first + s];
        for (std::size_t i = 0; i < rows; ++i) {
          float c = cosines[s][i];
          bool crossTrack = sample.track != eligibleClusters[i]->track;
          if (crossTrack) c = c - penalty;
          auto& best = effective[i][j];
          if (c > best.score) best = {c, crossTrack};
        }
      }
    }
  }

  std::vector<std::vector<float>> score(rows, std::vector<float>(columns));
  std::vector<std::vector<double>> weights(rows, std::vector<double>(columns, 0));
  for (std::size_t i = 0; i < rows; ++i) {
    const Cluster& cluster = *eligibleClusters[i];
    auto blocked = blockedProfiles.find(cluster.key);
    for (std::size_t j = 0; j < columns; ++j) {
      const Profile& profile = *eligibleProfiles[j].profile;
      float s = effective[i][j].score;
      if (rosterParticipantKeys.contains(profile.nameKey)) s = s + configuration.rosterParticipantBonus;
      score[i][j] = s;
      bool isBlocked = blocked != blockedProfiles.end() && blocked->second.contains(profile.id);
      if (s >= configuration.acceptSimilarity && !isBlocked) weights[i][j] = static_cast<double>(s);
    }
  }
  auto assignment = HungarianMaximizer::assign(weights);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!assignment[i]) continue;
    std::size_t j = *assignment[i];
    if (!(weights[i][j] > 0)) continue;
    std::optional<float> runnerUp;
    for (std::size_t k = 0; k < columns; ++k)
      if (k != j && (!runnerUp || score[i][k] > *runnerUp)) runnerUp = score[i][k];
    if (runnerUp) {
      float margin = effective[i][j].crossTrack ? configuration.crossTrackRunnerUpMargin : configuration.runnerUpMargin;
      if (score[i][j] - *runnerUp < margin) continue;
    }
    const Profile& profile = *eligibleProfiles[j].profile;
    result[eligibleClusters[i]->key] = Match{profile.id, profile.name, score[i][j]};
  }
  return result;
}

}  // namespace murmory::ai
