// The ranker's last stage: a few more featured captures for values revealed on screen that no
// featured capture showed yet, one per distinct set of values.
#include <algorithm>

#include "Intelligence/FrameSearch/Screens/ScreenCaptureRanker.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"

namespace murmory::ai {

void ScreenCaptureRanker::featureKeyReveals(const std::vector<Item>& items, std::vector<Ranking>& rankings,
                                            const std::vector<std::size_t>& picked,
                                            const std::vector<double>& dwell) const {
  const auto& c = configuration_;
  using Value = ScreenKeyReveals::Value;
  auto same = [&](const std::string& a, const std::string& b) { return ScreenKeyReveals::same(a, b, c); };

  std::vector<std::vector<Value>> keys(items.size());
  bool any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (auto& value : ScreenKeyReveals::values(items[i].ocrText, c)) {
      if (value.labelled) keys[i].push_back(std::move(value));
    }
    const std::size_t labelled = keys[i].size();
    for (auto& value : ScreenKeyReveals::values(items[i].newText, c)) {
      if (value.labelled) continue;
      const bool known = std::any_of(keys[i].begin(), keys[i].begin() + static_cast<std::ptrdiff_t>(labelled),
                                     [&](const Value& k) { return same(k.key, value.key); });
      if (!known) keys[i].push_back(std::move(value));
    }
    rankings[i].keyReveals = static_cast<std::int64_t>(keys[i].size());
    any = any || !keys[i].empty();
  }
  if (!any) return;

  std::vector<std::string> claimedLabelled, claimed;
  std::vector<std::pair<std::string, std::size_t>> owners;
  auto claim = [&](std::size_t i) {
    for (const auto& value : keys[i]) {
      if (value.labelled) claimedLabelled.push_back(value.key);
      claimed.push_back(value.key);
      owners.emplace_back(value.key, i);
    }
  };
  for (std::size_t i : picked) claim(i);

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!rankings[i].featured && !keys[i].empty() && rankings[i].score >= c.keyRevealMinimumScore) candidates.push_back(i);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].firstTimeMs < items[b].firstTimeMs; });

  // Every value of `a` has a value of `b` with the same flag and a key that reads the same.
  auto covered = [&](std::size_t a, std::size_t b) {
    return std::all_of(keys[a].begin(), keys[a].end(), [&](const Value& v) {
      return std::any_of(keys[b].begin(), keys[b].end(),
                         [&](const Value& w) { return w.labelled == v.labelled && same(w.key, v.key); });
    });
  };

  std::vector<bool> processed(items.size(), false);
  std::int64_t extra = 0;
  for (std::size_t u : candidates) {
    if (processed[u]) continue;
    processed[u] = true;
    const auto fresh = std::count_if(keys[u].begin(), keys[u].end(), [&](const Value& v) {
      const auto& against = v.labelled ? claimedLabelled : claimed;
      return std::none_of(against.begin(), against.end(), [&](const std::string& k) { return same(k, v.key); });
    });
    if (fresh == 0) {
      std::optional<std::size_t> owner;
      for (const auto& v : keys[u]) {
        const auto found = std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return same(o.first, v.key); });
        if (found != owners.end()) {
          owner = found->second;
          break;
        }
      }
      rankings[u].notFeaturedBecause = SameKeys{owner};
      continue;
    }
    if (extra >= c.keyRevealMaximumExtra) {
      if (!rankings[u].notFeaturedBecause) rankings[u].notFeaturedBecause = SameKeys{};
      continue;
    }
    std::vector<std::size_t> group = {u};
    for (std::size_t w : candidates) {
      if (w != u && !processed[w] && covered(w, u) && covered(u, w)) group.push_back(w);
    }
    std::size_t best = group.front();
    for (std::size_t g : group) {
      if (dwell[g] > dwell[best] || (dwell[g] == dwell[best] && items[g].firstTimeMs < items[best].firstTimeMs)) best = g;
    }
    rankings[best].featured = true;
    rankings[best].featuredForKeys = true;
    rankings[best].notFeaturedBecause.reset();
    claim(best);
    for (std::size_t g : group) {
      if (g == best) continue;
      processed[g] = true;
      rankings[g].notFeaturedBecause = SameKeys{best};
    }
    ++extra;
    processed[best] = true;
  }
}

}  // namespace murmory::ai
