#include "Intelligence/RAG/TopicRanges.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Database/TopicTitle.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"

namespace murmory::ai {
namespace {

using db::TopicTitle;

constexpr int kMinimumWords = 2;

std::optional<std::string> meaningfulName(const std::string& name) {
  return TopicTitle::meaningful(name, kMinimumWords, TopicTitle::maximumLength);
}

// Times as stored: a negative or non-finite start is 0, an end before the start (or not a
// number) is the start.
std::pair<double, double> storedTimes(double start, double end) {
  const double from = std::isfinite(start) && start > 0 ? start : 0;
  return {from, std::isfinite(end) && end > from ? end : from};
}

// The title of a span whose own proposal must also pass the copy test against what was said.
std::string proposedTitle(const std::optional<std::string>& proposal, const std::vector<std::string>& said,
                          double start, double end) {
  if (proposal) {
    if (auto title = meaningfulName(*proposal); title && !TopicTitle::isCopied(*title, said)) return *title;
  }
  return TopicTitle::timeRange(start, end);
}

}  // namespace

std::vector<TopicRanges::Span> TopicRanges::spans(const std::map<std::int64_t, std::string>& starts,
                                                  std::int64_t segmentCount, std::int64_t minimumLines) {
  std::vector<Span> result;
  if (starts.empty() || segmentCount < 1) return result;
  const auto first = starts.find(0);
  result.push_back({0, segmentCount, first == starts.end() ? std::nullopt : std::optional(first->second)});
  // The map is ordered, so the kept keys arrive ascending.
  for (auto it = starts.upper_bound(0); it != starts.end() && it->first < segmentCount; ++it) {
    result.back().end = it->first;
    result.push_back({it->first, segmentCount, it->second});
  }
  std::size_t i = 0;
  while (result.size() > 1 && i < result.size()) {
    if (result[i].end - result[i].begin >= minimumLines) {
      ++i;
      continue;
    }
    if (i > 0) {
      result[i - 1].end = result[i].end;
    } else {
      result[1].begin = 0;
    }
    result.erase(result.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return result;
}

std::vector<db::TopicDraft> TopicRanges::drafts(const std::map<std::int64_t, std::string>& starts,
                                                const std::vector<db::TranscriptSegment>& segments,
                                                std::int64_t minimumLines,
                                                const std::vector<std::optional<std::string>>& names) {
  std::vector<db::TopicDraft> result;
  const auto all = spans(starts, static_cast<std::int64_t>(segments.size()), minimumLines);
  for (std::size_t t = 0; t < all.size(); ++t) {
    double start = std::numeric_limits<double>::infinity();
    double end = -std::numeric_limits<double>::infinity();
    std::vector<std::string> said;
    for (std::int64_t k = all[t].begin; k < all[t].end; ++k) {
      const auto& segment = segments[static_cast<std::size_t>(k)];
      if (segment.id < 0) continue;
      start = std::min(start, segment.startTime);
      end = std::max(end, segment.endTime);
      said.push_back(segment.text);
    }
    if (said.empty()) continue;
    const auto [from, to] = storedTimes(start, end);
    if (t < names.size() && names[t]) {
      auto title = meaningfulName(*names[t]);
      result.push_back({title ? *title : TopicTitle::timeRange(from, to), from, to});
    } else {
      result.push_back({proposedTitle(all[t].name, said, from, to), from, to});
    }
  }
  return result;
}

std::vector<db::TopicDraft> TopicRanges::drafts(const std::vector<TranscriptChunk>& windows,
                                                const std::vector<std::optional<std::string>>& names) {
  std::vector<db::TopicDraft> result;
  const auto groups = MapReduceSummarizer::topicGroups(windows);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto [first, last] = groups[g];
    if (first >= last) continue;
    double start = std::numeric_limits<double>::infinity();
    double end = -std::numeric_limits<double>::infinity();
    std::vector<std::string> said;
    for (std::size_t w = first; w < last; ++w) {
      for (const auto& line : windows[w].lines) {
        if (line.segmentId && *line.segmentId < 0) continue;
        start = std::min(start, line.startTime);
        end = std::max(end, line.endTime);
        said.push_back(MapReduceSummarizer::withoutLabel(line.text));
      }
    }
    if (said.empty()) {
      start = windows[first].startTime;
      end = windows[last - 1].endTime;
    }
    const auto [from, to] = storedTimes(start, end);
    if (g < names.size()) {
      auto title = names[g] ? meaningfulName(*names[g]) : std::nullopt;
      result.push_back({title ? *title : TopicTitle::timeRange(from, to), from, to});
    } else {
      result.push_back({proposedTitle(windows[first].topic, said, from, to), from, to});
    }
  }
  return result;
}

}  // namespace murmory::ai
