#include "Intelligence/CloudTranscriptStitcher.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Intelligence/Transcription/TranscriptQualityValidator.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

double clampInto(double value, double low, double high) { return std::min(std::max(value, low), high); }

void moveOntoRecording(CloudTimedSegment& segment, double chunkStart, double chunkEnd) {
  auto move = [&](double& start, double& end) {
    start = clampInto(chunkStart + start, chunkStart, chunkEnd);
    end = clampInto(chunkStart + end, chunkStart, chunkEnd);
    if (end < start) end = start;
  };
  move(segment.start, segment.end);
  for (auto& word : segment.words) move(word.start, word.end);
}

std::vector<std::string> whitespacePieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string current;
  for (char32_t c : unicode::toCodePoints(text)) {
    if (unicode::isWhitespace(c)) {
      if (!current.empty()) pieces.push_back(unicode::fromCodePoints(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(unicode::fromCodePoints(current));
  return pieces;
}

}  // namespace

std::vector<CloudTranscriptStitcher::TimedWord> CloudTranscriptStitcher::timedWords(const CloudTimedSegment& segment) {
  std::vector<TimedWord> words;
  if (!segment.words.empty()) {
    for (const auto& word : segment.words) {
      words.push_back({word.text, TranscriptQualityValidator::normalize(word.text), word.start, word.end});
    }
    return words;
  }
  const auto pieces = whitespacePieces(segment.text);
  double total = 0;
  std::vector<double> weights;
  for (const auto& piece : pieces) {
    weights.push_back(std::max<double>(1, static_cast<double>(unicode::characterCount(piece))));
    total += weights.back();
  }
  double before = 0;
  const double span = segment.end - segment.start;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    words.push_back({pieces[i], TranscriptQualityValidator::normalize(pieces[i]),
                     segment.start + span * before / total, segment.start + span * (before + weights[i]) / total});
    before += weights[i];
  }
  return words;
}

std::optional<CloudTranscriptStitcher::Match> CloudTranscriptStitcher::longestSharedRun(
    const std::vector<SharedWord>& previous, const std::vector<SharedWord>& next, double tolerance) {
  if (previous.empty() || next.empty()) return std::nullopt;
  std::vector<std::size_t> previousRow(next.size() + 1, 0);
  std::vector<std::size_t> row(next.size() + 1, 0);
  std::optional<Match> best;
  for (std::size_t i = 1; i <= previous.size(); ++i) {
    for (std::size_t j = 1; j <= next.size(); ++j) {
      const auto& a = previous[i - 1];
      const auto& b = next[j - 1];
      const bool matches = !a.key.empty() && a.key == b.key && std::fabs(a.middle - b.middle) <= tolerance;
      row[j] = matches ? previousRow[j - 1] + 1 : 0;
      if (matches && (!best || row[j] > best->length)) best = Match{i - row[j], j - row[j], row[j]};
    }
    std::swap(row, previousRow);
  }
  return best;
}

std::size_t CloudTranscriptStitcher::splitPoint(const Match& run, const std::vector<SharedWord>& previous,
                                                const std::vector<SharedWord>& next) {
  std::size_t bestK = 0;
  int bestCost = 0;
  double bestDistance = 0;
  const double half = static_cast<double>(run.length) / 2;
  for (std::size_t k = 0; k <= run.length; ++k) {
    int cost = 0;
    const std::size_t p = run.previousStart + k;
    if (p < previous.size() && previous[p].position > 0) ++cost;
    const std::size_t n = run.nextStart + k;
    if (n >= 1 && n - 1 < next.size() && next[n - 1].position + 1 < next[n - 1].wordCount) ++cost;
    const double distance = std::fabs(static_cast<double>(k) - half);
    // Later candidates win ties of cost and distance: the larger k.
    if (k == 0 || cost < bestCost || (cost == bestCost && distance <= bestDistance)) {
      bestK = k;
      bestCost = cost;
      bestDistance = distance;
    }
  }
  return bestK;
}

std::optional<CloudTimedSegment> CloudTranscriptStitcher::rebuild(const CloudTimedSegment& segment,
                                                                  const std::vector<TimedWord>& words,
                                                                  const std::set<std::size_t>& dropping) {
  if (dropping.empty()) return segment;
  std::vector<const TimedWord*> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!dropping.count(i)) kept.push_back(&words[i]);
  }
  if (kept.empty()) return std::nullopt;
  CloudTimedSegment out;
  out.start = kept.front()->start;
  out.end = kept.back()->end;
  std::string text;
  if (!segment.words.empty()) {
    for (const auto* word : kept) {
      text += word->text;
      out.words.push_back({word->text, word->start, word->end});
    }
    out.text = unicode::trim(text);
  } else {
    for (const auto* word : kept) {
      if (!text.empty()) text += ' ';
      text += word->text;
    }
    out.text = text;
  }
  if (out.text.empty()) return std::nullopt;
  return out;
}

void CloudTranscriptStitcher::join(std::vector<CloudTimedSegment>& merged, std::vector<CloudTimedSegment> next,
                                   double overlapStart, double overlapEnd) {
  std::map<std::size_t, std::vector<TimedWord>> earlierWords;
  std::vector<SharedWord> earlier;
  for (std::size_t s = 0; s < merged.size(); ++s) {
    if (!(merged[s].end > overlapStart)) continue;
    auto words = timedWords(merged[s]);
    for (std::size_t p = 0; p < words.size(); ++p) {
      if (words[p].end > overlapStart) {
        earlier.push_back({s, p, words.size(), words[p].key, (words[p].start + words[p].end) / 2});
      }
    }
    earlierWords.emplace(s, std::move(words));
  }
  std::map<std::size_t, std::vector<TimedWord>> laterWords;
  std::vector<SharedWord> later;
  for (std::size_t s = 0; s < next.size(); ++s) {
    if (!(next[s].start < overlapEnd)) continue;
    auto words = timedWords(next[s]);
    for (std::size_t p = 0; p < words.size(); ++p) {
      if (words[p].start < overlapEnd) {
        later.push_back({s, p, words.size(), words[p].key, (words[p].start + words[p].end) / 2});
      }
    }
    laterWords.emplace(s, std::move(words));
  }

  const double tolerance = std::max(overlapEnd - overlapStart, 1.0);
  std::size_t earlierCut = earlier.size();
  std::size_t laterCut = later.size();
  const auto run = longestSharedRun(earlier, later, tolerance);
  if (!run || run->length < 2) {
    const double mid = (overlapStart + overlapEnd) / 2;
    auto firstAtOrAfter = [mid](const std::vector<SharedWord>& list) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].middle >= mid) return i;
      }
      return list.size();
    };
    earlierCut = firstAtOrAfter(earlier);
    laterCut = firstAtOrAfter(later);
  } else {
    const std::size_t k = splitPoint(*run, earlier, later);
    earlierCut = run->previousStart + k;
    laterCut = run->nextStart + k;
  }

  std::map<std::size_t, std::set<std::size_t>> earlierDrops;
  for (std::size_t i = earlierCut; i < earlier.size(); ++i) earlierDrops[earlier[i].segment].insert(earlier[i].position);
  std::map<std::size_t, std::set<std::size_t>> laterDrops;
  for (std::size_t i = 0; i < laterCut && i < later.size(); ++i) laterDrops[later[i].segment].insert(later[i].position);

  for (auto it = earlierDrops.rbegin(); it != earlierDrops.rend(); ++it) {
    auto rebuilt = rebuild(merged[it->first], earlierWords[it->first], it->second);
    if (rebuilt) {
      merged[it->first] = std::move(*rebuilt);
    } else {
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(it->first));
    }
  }

  std::vector<CloudTimedSegment> kept;
  for (std::size_t s = 0; s < next.size(); ++s) {
    const auto drops = laterDrops.find(s);
    if (drops == laterDrops.end()) {
      kept.push_back(std::move(next[s]));
      continue;
    }
    if (auto rebuilt = rebuild(next[s], laterWords[s], drops->second)) kept.push_back(std::move(*rebuilt));
  }
  if (!merged.empty() && !kept.empty()) {
    const double lastEnd = merged.back().end;
    if (kept.front().start < lastEnd && lastEnd < kept.front().end) kept.front().start = lastEnd;
  }
  for (auto& segment : kept) merged.push_back(std::move(segment));
}

std::vector<CloudTimedSegment> CloudTranscriptStitcher::stitch(const std::vector<CloudChunkTranscript>& chunks) {
  std::vector<CloudTimedSegment> merged;
  std::optional<double> previousEnd;
  for (const auto& chunk : chunks) {
    std::vector<CloudTimedSegment> moved = chunk.segments;
    for (auto& segment : moved) moveOntoRecording(segment, chunk.start, chunk.end);
    if (previousEnd && chunk.overlapsPrevious && chunk.start < *previousEnd) {
      join(merged, std::move(moved), chunk.start, *previousEnd);
    } else {
      for (auto& segment : moved) merged.push_back(std::move(segment));
    }
    previousEnd = chunk.end;
  }
  return merged;
}

}  // namespace murmory::ai
