#include "Intelligence/RAG/CrossRecordingRetrieval.h"

#include <algorithm>

#include "Intelligence/RAG/ChatDateRange.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

const CrossRecordingConfiguration CrossRecordingConfiguration::standard{};

namespace CrossRecordingPacker {

namespace {
long long characters(const std::string& text) { return static_cast<long long>(platform::unicode::characterCount(text)); }
}  // namespace

MultiRecordingContextBuilder::Built build(const std::vector<CrossRecordingCandidate>& candidates, long long tokenBudget,
                                          const CrossRecordingConfiguration& configuration,
                                          const platform::Calendar& calendar,
                                          const MultiRecordingContextBuilder::Timestamp& timestamp) {
  namespace B = MultiRecordingContextBuilder;
  if (candidates.empty()) return {"No relevant meeting content found.", {}};
  const long long n = static_cast<long long>(candidates.size());
  const long long budget = std::max<long long>(tokenBudget, 0);
  const long long perRecordingCharacters = budget / n * 4;
  const long long excerptLength = std::min(configuration.summaryCharacters, perRecordingCharacters / 3);
  std::vector<std::string> headers;
  std::vector<std::vector<B::Segment>> passages;
  long long fixed = 0;
  for (const auto& c : candidates) {
    std::string header = "=== Meeting: \"" + c.title + "\" (" +
                         ChatDateContext::format(ChatDateContext::recordingDayPattern, c.date, calendar) + ", " +
                         c.appName.value_or("Unknown") + ") ===\n";
    if (c.summary && !c.summary->empty() && !c.summary->starts_with("[No summary")) {
      const auto excerpt = platform::unicode::prefixCharacters(*c.summary, static_cast<std::size_t>(std::max<long long>(excerptLength, 0)));
      if (!excerpt.empty()) header += "Summary: " + excerpt + "\n\n";
    }
    fixed += characters(header);
    headers.push_back(std::move(header));
    const auto take = std::min<std::size_t>(c.segments.size(), static_cast<std::size_t>(std::max<long long>(configuration.passagesPerRecording, 0)));
    passages.emplace_back(c.segments.begin(), c.segments.begin() + static_cast<std::ptrdiff_t>(take));
  }
  fixed += n * 14 + 2 * (n - 1);
  std::vector<std::vector<long long>> lengths;
  for (const auto& list : passages) {
    std::vector<long long> l;
    for (const auto& s : list) l.push_back(characters(B::line(s, timestamp)));
    lengths.push_back(std::move(l));
  }
  const auto counts = packRoundRobin(lengths, budget * 4 - fixed);
  std::vector<B::RecordingBlock> blocks;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::vector<B::Segment> taken(passages[i].begin(), passages[i].begin() + static_cast<std::ptrdiff_t>(counts[i]));
    auto [lines, included] = B::keySegmentLines(taken, std::numeric_limits<long long>::max(), timestamp);
    blocks.push_back({headers[i] + lines, B::sources(candidates[i].recordingId, candidates[i].title, included)});
  }
  return B::assemble(blocks);
}

std::vector<long long> packRoundRobin(const std::vector<std::vector<long long>>& lineLengths, long long characters) {
  std::vector<long long> counts(lineLengths.size(), 0);
  std::vector<bool> stopped(lineLengths.size(), false);
  std::size_t passes = 0;
  for (const auto& l : lineLengths) passes = std::max(passes, l.size());
  long long remaining = characters;
  for (std::size_t r = 0; remaining >= 1 && r < passes; ++r) {
    if (std::all_of(stopped.begin(), stopped.end(), [](bool s) { return s; })) break;
    for (std::size_t i = 0; i < lineLengths.size(); ++i) {
      if (stopped[i] || r >= lineLengths[i].size()) continue;
      if (remaining >= lineLengths[i][r]) {
        ++counts[i];
        remaining -= lineLengths[i][r];
      } else {
        stopped[i] = true;
      }
    }
  }
  return counts;
}

}  // namespace CrossRecordingPacker

namespace CrossRecordingRetrieval {

std::map<std::int64_t, std::vector<std::int64_t>> segmentIds(const std::vector<std::pair<std::int64_t, std::int64_t>>& hits,
                                                             const std::set<std::int64_t>& recordings) {
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (const auto& [recording, segment] : hits)
    if (recordings.count(recording)) out[recording].push_back(segment);
  return out;
}

std::vector<std::int64_t> starved(const std::vector<std::int64_t>& ranked,
                                  const std::map<std::int64_t, std::vector<Segment>>& found) {
  std::vector<std::int64_t> out;
  for (auto id : ranked) {
    auto it = found.find(id);
    if (it == found.end() || it->second.empty()) out.push_back(id);
  }
  return out;
}

asio::awaitable<Filled> fillStarved(std::vector<std::int64_t> ranked, std::map<std::int64_t, std::vector<Segment>> found,
                                    SecondSearch second) {
  Filled filled;
  const auto ids = starved(ranked, found);
  filled.passages = std::move(found);
  for (auto id : ids) {
    // Awaited apart from the test: g++ 12 miscompiles a co_await in an if's condition here.
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) platform::throwCancelled();
    std::vector<Segment> more;
    std::exception_ptr failure;
    try {
      more = co_await second(id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && platform::isCancellation(failure)) std::rethrow_exception(failure);
    filled.secondPass[id] = static_cast<long long>(more.size());
    if (!more.empty()) filled.passages[id] = std::move(more);
  }
  co_return filled;
}

std::vector<Segment> firstAvailable(const std::vector<std::int64_t>& ids, const std::map<std::int64_t, Segment>& available,
                                    long long limit) {
  std::vector<Segment> out;
  if (limit <= 0) return out;
  for (auto id : ids) {
    if (static_cast<long long>(out.size()) >= limit) break;
    if (auto it = available.find(id); it != available.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace CrossRecordingRetrieval

}  // namespace murmory::ai
