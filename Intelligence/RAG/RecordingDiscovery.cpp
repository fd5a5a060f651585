#include "Intelligence/RAG/RecordingDiscovery.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {

namespace RecordingDiscovery {

std::vector<Candidate> merge(const std::map<std::int64_t, float>& semantic, const std::map<std::int64_t, long long>& keyword,
                             const std::optional<std::vector<std::pair<std::int64_t, platform::Date>>>& period,
                             const std::optional<std::set<std::int64_t>>& existing, int limit) {
  std::optional<std::set<std::int64_t>> periodSet;
  if (period) {
    periodSet.emplace();
    for (const auto& [id, date] : *period) periodSet->insert(id);
  }
  const auto eligible = [&](std::int64_t id) {
    return (!periodSet || periodSet->count(id)) && (!existing || existing->count(id));
  };
  std::vector<std::pair<std::int64_t, float>> s;
  for (const auto& [id, cosine] : semantic)
    if (eligible(id)) s.emplace_back(id, cosine);
  std::sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first > b.first; });
  if (s.size() > topPerSignal) s.resize(topPerSignal);
  std::vector<std::pair<std::int64_t, long long>> k;
  for (const auto& [id, count] : keyword)
    if (eligible(id)) k.emplace_back(id, count);
  std::sort(k.begin(), k.end(), [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first > b.first; });
  if (k.size() > topPerSignal) k.resize(topPerSignal);
  float largest = 1.0f;
  if (!k.empty()) largest = static_cast<float>(k.front().second);
  std::map<std::int64_t, float> semanticTop(s.begin(), s.end());
  std::map<std::int64_t, float> keywordTop;
  for (const auto& [id, count] : k) keywordTop[id] = largest > 0 ? static_cast<float>(count) / largest : 0.0f;

  std::set<std::int64_t> ids;
  std::map<std::int64_t, platform::Date> dates;
  if (period) {
    for (const auto& [id, date] : *period) {
      dates.emplace(id, date);
      if (!existing || existing->count(id)) ids.insert(id);
    }
  } else {
    for (const auto& [id, v] : semanticTop) ids.insert(id);
    for (const auto& [id, v] : keywordTop) ids.insert(id);
  }
  std::vector<Candidate> out;
  for (auto id : ids) {
    const float sv = semanticTop.count(id) ? semanticTop[id] : 0.0f;
    const float kv = keywordTop.count(id) ? keywordTop[id] : 0.0f;
    float score = semanticWeight * sv + keywordWeight * kv;
    if (kv > 0 && sv > 0) score *= bothBoost;
    out.push_back({id, score});
  }
  const auto dateOf = [&](std::int64_t id) {
    auto it = dates.find(id);
    return it == dates.end() ? platform::Date::min() : it->second;
  };
  std::sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    const auto da = dateOf(a.recordingId), db = dateOf(b.recordingId);
    if (da != db) return da > db;
    return a.recordingId > b.recordingId;
  });
  if (limit <= 0) return {};
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::optional<float> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  const double denominator = std::sqrt(aa) * std::sqrt(bb);
  if (!(denominator > 0)) return std::nullopt;
  const double c = ab / denominator;
  if (std::isnan(c)) return std::nullopt;
  return static_cast<float>(c);
}

}  // namespace RecordingDiscovery

}  // namespace murmory::ai
