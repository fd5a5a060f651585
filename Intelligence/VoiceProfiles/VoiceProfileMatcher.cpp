#include "Intelligence/VoiceProfiles/VoiceProfileMatcher.h"

#include <cmath>
#include <limits>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"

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

std::map<std::int64_t, VoiceProfileMatcher::Match> VoiceProfileMatcher::match(
    const std::vector<Cluster>& clusters, const std::vector<Profile>& profiles, const std::string& modelId,
    const std::set<std::string>& excludedNameKeys, const std::set<std::string>& rosterParticipantKeys,
    const std::map<std::int64_t, std::set<std::int64_t>>& blockedProfiles,
    const VoiceProfileConfiguration& configuration) {
  std::vector<const Cluster*> eligibleClusters;
  for (const auto& c : clusters)
    if (c.speechSeconds >= configuration.minMatchSpeechSeconds && !c.centroid.empty()) eligibleClusters.push_back(&c);
  std::vector<Profile> eligibleProfiles;
  for (const auto& p : profiles) {
    if (p.isSelf || p.nameKey.empty() || excludedNameKeys.contains(p.nameKey)) continue;
    Profile kept{p.id, p.name, p.nameKey, {}, p.isSelf};
    for (const auto& s : p.samples)
      if (s.modelId == modelId) kept.samples.push_back(s);
    if (!kept.samples.empty()) eligibleProfiles.push_back(std::move(kept));
  }
  std::map<std::int64_t, Match> result;
  if (eligibleClusters.empty() || eligibleProfiles.empty()) return result;

  const std::size_t rows = eligibleClusters.size(), columns = eligibleProfiles.size();
  std::vector<std::vector<float>> score(rows, std::vector<float>(columns));
  std::vector<std::vector<char>> cross(rows, std::vector<char>(columns));
  std::vector<std::vector<double>> weights(rows, std::vector<double>(columns, 0));
  for (std::size_t i = 0; i < rows; ++i) {
    const Cluster& cluster = *eligibleClusters[i];
    auto blocked = blockedProfiles.find(cluster.key);
    for (std::size_t j = 0; j < columns; ++j) {
      const Profile& profile = eligibleProfiles[j];
      auto effective = effectiveScore(cluster, profile.samples, configuration);
      float s = effective.score;
      if (rosterParticipantKeys.contains(profile.nameKey)) s = s + configuration.rosterParticipantBonus;
      score[i][j] = s;
      cross[i][j] = effective.crossTrack;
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
      float margin = cross[i][j] ? configuration.crossTrackRunnerUpMargin : configuration.runnerUpMargin;
      if (score[i][j] - *runnerUp < margin) continue;
    }
    const Profile& profile = eligibleProfiles[j];
    result[eligibleClusters[i]->key] = Match{profile.id, profile.name, score[i][j]};
  }
  return result;
}

}  // namespace murmory::ai
