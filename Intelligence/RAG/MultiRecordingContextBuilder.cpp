#include "Intelligence/RAG/MultiRecordingContextBuilder.h"

#include <algorithm>
#include <cmath>

#include "Platform/Unicode.h"

namespace murmory::ai::MultiRecordingContextBuilder {

std::string line(const Segment& segment, const Timestamp& timestamp) {
  return "[" + segment.speaker + "] [" + timestamp(segment.startTime) + "] " + segment.text + "\n";
}

std::pair<std::string, std::vector<Segment>> keySegmentLines(const std::vector<Segment>& segments, long long budgetChars,
                                                             const Timestamp& timestamp) {
  if (segments.empty()) return {};
  std::string text = "Key segments:\n";
  std::vector<Segment> included;
  long long used = 0;
  for (const auto& segment : segments) {
    const auto rendered = line(segment, timestamp);
    const auto length = static_cast<long long>(platform::unicode::characterCount(rendered));
    if (used + length > budgetChars) break;
    text += rendered;
    used += length;
    included.push_back(segment);
  }
  return {std::move(text), std::move(included)};
}

std::vector<AnswerSource> sources(std::int64_t recordingId, const std::string& recordingTitle,
                                  const std::vector<Segment>& included) {
  std::vector<AnswerSource> out;
  out.reserve(included.size());
  for (const auto& s : included) out.push_back({recordingId, recordingTitle, s.id, s.speaker, s.startTime, s.text});
  return out;
}

Built assemble(const std::vector<RecordingBlock>& blocks) {
  Built built;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) built.text += "\n\n";
    built.text += blocks[i].text;
    built.passages.push_back(blocks[i].passages);
  }
  return built;
}

std::vector<long long> budgets(const std::vector<float>& scores, long long tokenBudget, bool periodFloor) {
  const auto n = scores.size();
  if (n == 0) return {};
  if (tokenBudget < 1) return std::vector<long long>(n, 0);
  const long long floor =
      periodFloor ? static_cast<long long>((static_cast<double>(tokenBudget) / 4.0) / static_cast<double>(n)) : 0;
  const long long rest = tokenBudget - floor * static_cast<long long>(n);
  std::vector<float> weights(n);
  float total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = std::isfinite(scores[i]) && scores[i] > 0 ? scores[i] : 0.0f;
    total += weights[i];
  }
  std::vector<double> shares(n);
  for (std::size_t i = 0; i < n; ++i)
    shares[i] = total > 0 ? static_cast<double>(weights[i] / total) : 1.0 / static_cast<double>(n);
  shares[0] = std::max(shares[0], 0.4);
  std::vector<long long> allot(n);
  long long sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    allot[i] = static_cast<long long>(shares[i] * static_cast<double>(rest));
    sum += allot[i];
  }
  if (sum > rest) {
    const double scale = static_cast<double>(rest) / static_cast<double>(sum);
    for (auto& a : allot) a = static_cast<long long>(scale * static_cast<double>(a));
  }
  for (auto& a : allot) a += floor;
  return allot;
}

}  // namespace murmory::ai::MultiRecordingContextBuilder
