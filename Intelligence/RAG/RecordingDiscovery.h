#pragma once
// The first stage of a question across recordings: the recordings' semantic and keyword signals,
// the period and the recordings that exist, merged into one ranking. Pure.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::ai {

namespace RecordingDiscovery {

struct Candidate {
  std::int64_t recordingId = 0;
  float score = 0;
  bool operator==(const Candidate&) const = default;
};

inline constexpr float semanticThreshold = 0.05f;
inline constexpr int keywordLimit = 10;
inline constexpr int periodKeywordLimit = 5000;
inline constexpr std::size_t topPerSignal = 10;
inline constexpr float semanticWeight = 0.7f;
inline constexpr float keywordWeight = 0.3f;
inline constexpr float bothBoost = 1.3f;

// Each signal's best 10 (eligible: in the period and existing, when those are given), the keyword
// counts normalised by their best; score 0.7 s + 0.3 k, × 1.3 when both found it; with a period every
// recording of it is a candidate. Best first (score, later date, higher id); at most `limit`.
std::vector<Candidate> merge(const std::map<std::int64_t, float>& semantic, const std::map<std::int64_t, long long>& keyword,
                             const std::optional<std::vector<std::pair<std::int64_t, platform::Date>>>& period,
                             const std::optional<std::set<std::int64_t>>& existing, int limit);

// The cosine of two vectors of one length; none for other lengths, no length, or a NaN.
std::optional<float> cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace RecordingDiscovery

}  // namespace murmory::ai
