#include "Intelligence/RAG/SlideContextLines.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/RAG/RecordingNoteLines.h"

namespace murmory::ai {

namespace {

std::int64_t truncatedShare(double share, std::int64_t count) {
  const double product = share * static_cast<double>(std::max<std::int64_t>(count, 0));
  if (!(product > 0)) return 0;
  if (product >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(product);
}

}  // namespace

SlideTextBudget SlideContextConfiguration::budget(std::int64_t contextTokens, std::int64_t transcriptTokens) const {
  return {truncatedShare(maxLineShareOfContext, contextTokens),
          std::max(truncatedShare(maxTotalShareOfTranscript, transcriptTokens),
                   truncatedShare(minTotalShareOfContext, contextTokens))};
}

std::optional<std::int64_t> SlideContextLines::lineId(std::int64_t id, std::int64_t offset) {
  if (id < 0 || id > std::numeric_limits<std::int64_t>::max() - offset) return std::nullopt;
  return -(id + offset);
}

double SlideContextLines::audioTime(std::int64_t videoMs, double audioLeadTime) {
  const double lead = std::isfinite(audioLeadTime) ? audioLeadTime : 0.0;
  const double time = lead + static_cast<double>(videoMs) / 1000.0;
  return time > 0 ? time : 0.0;
}

db::TranscriptSegment SlideContextLines::segment(std::int64_t id, std::int64_t transcriptId, double time,
                                                 std::string text, std::string_view speaker) {
  db::TranscriptSegment s;
  s.id = id;
  s.transcriptId = transcriptId;
  s.startTime = time;
  s.endTime = time;
  s.text = std::move(text);
  s.speaker = std::string(speaker);
  s.confidence = 1.0f;
  return s;
}

std::string SlideContextLines::shortened(std::string_view text, std::size_t m) {
  const std::string valid = keytext::valid(text);
  const auto characters = keytext::characters(valid);
  if (m >= characters.size()) return valid;
  if (m == 0) return {};
  std::size_t keep = m;
  for (std::size_t i = m; i-- > 0;) {
    if (characters[i] == " ") {
      if (i > m / 2) keep = i;
      break;
    }
  }
  std::string cut;
  for (std::size_t i = 0; i < keep; ++i) cut += characters[i];
  return std::string(keytext::trimSpaces(cut)) + "\u2026";
}

asio::awaitable<std::string> SlideContextLines::longestFitting(
    const std::string& text, const std::function<asio::awaitable<bool>(const std::string&)>& fits) {
  std::size_t lo = 0, hi = keytext::length(text);
  std::string best;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    std::string candidate = shortened(text, mid);
    const bool fit = co_await fits(candidate);
    if (fit) {
      best = std::move(candidate);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  co_return best;
}

std::string SlideContextLines::text(int ordinal, std::string_view title, std::string_view body) {
  std::string line = "Slide " + std::to_string(ordinal);
  if (!title.empty()) line += ": " + std::string(title);
  if (!body.empty()) line += " \u2014 " + std::string(body);
  return line;
}

std::string SlideContextLines::body(std::string_view ocrText, std::string_view title) {
  const std::string valid = keytext::valid(ocrText);
  std::vector<std::string_view> pieces;
  bool titleLeftOut = title.empty();
  for (auto piece : keytext::splitLineBreaks(valid)) {
    const auto trimmed = keytext::trimSpaces(piece);
    if (trimmed.empty()) continue;
    if (!titleLeftOut && trimmed == title) {
      titleLeftOut = true;
      continue;
    }
    pieces.push_back(trimmed);
  }
  return keytext::joined(pieces, " / ");
}

bool SlideContextLines::isSlide(const db::TranscriptSegment& segment) {
  return segment.speaker == speaker && segment.id <= -idOffset;
}

std::vector<SlideContextLines::Draft> SlideContextLines::drafts(const std::vector<db::StoredSlide>& slides,
                                                                double audioLeadTime) {
  std::vector<const db::StoredSlide*> ordered;
  for (const auto& slide : slides) ordered.push_back(&slide);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->record.firstTimeMs != b->record.firstTimeMs) return a->record.firstTimeMs < b->record.firstTimeMs;
    return a->record.ordinal < b->record.ordinal;
  });
  std::vector<Draft> out;
  for (const auto* slide : ordered) {
    const auto id = lineId(slide->id, idOffset);
    if (!id) continue;
    std::string title = RecordingNoteLines::flattened(slide->record.title.value_or(""));
    std::string slideBody = body(slide->record.ocrText, title);
    out.push_back({*id, slide->record.ordinal, audioTime(slide->record.firstTimeMs, audioLeadTime), std::move(title),
                   std::move(slideBody)});
  }
  return out;
}

asio::awaitable<std::vector<SlideContextLines::Line>> SlideContextLines::budgetedLines(
    const std::vector<Draft>& drafts, SlideTextBudget budget, const ContextTokenCounter& countTokens) {
  std::vector<Line> lines;
  if (budget.lineTokens < 1 || budget.totalTokens < 1) co_return lines;

  struct Header {
    const Draft* draft;
    std::string title;
    std::int64_t titleTokens;
  };
  std::vector<Header> headers;
  for (const auto& draft : drafts) {
    std::string title = draft.title;
    if (!title.empty()) {
      const std::string titled = text(draft.ordinal, title, "");
      const std::int64_t count = co_await countTokens(titled);
      if (count > budget.lineTokens) {
        const int ordinal = draft.ordinal;
        const std::int64_t limit = budget.lineTokens;
        std::function<asio::awaitable<bool>(const std::string&)> fits =
            [&countTokens, ordinal, limit](const std::string& candidate) -> asio::awaitable<bool> {
          const std::string line = text(ordinal, candidate, "");
          const std::int64_t n = co_await countTokens(line);
          co_return n <= limit;
        };
        title = co_await longestFitting(title, fits);
      }
    }
    const std::string header = text(draft.ordinal, title, "");
    const std::int64_t headerTokens = co_await countTokens(header);
    if (headerTokens > budget.lineTokens) continue;
    headers.push_back({&draft, std::move(title), headerTokens});
  }

  std::int64_t sum = 0;
  for (const auto& h : headers) sum += h.titleTokens;
  if (sum >= budget.totalTokens) {
    std::int64_t running = 0;
    for (const auto& h : headers) {
      if (running + h.titleTokens > budget.totalTokens) break;
      running += h.titleTokens;
      lines.emplace_back(*h.draft, text(h.draft->ordinal, h.title, ""));
    }
    co_return lines;
  }

  std::int64_t remaining = budget.totalTokens - sum;
  const auto n = static_cast<std::int64_t>(headers.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const Header& h = headers[static_cast<std::size_t>(i)];
    std::string header = text(h.draft->ordinal, h.title, "");
    if (h.draft->body.empty() || remaining <= 0) {
      lines.emplace_back(*h.draft, std::move(header));
      continue;
    }
    const std::int64_t cap = std::min(h.titleTokens + remaining / (n - i), budget.lineTokens);
    std::string chosen;
    const std::string whole = text(h.draft->ordinal, h.title, h.draft->body);
    const std::int64_t wholeTokens = co_await countTokens(whole);
    if (wholeTokens <= cap) {
      chosen = h.draft->body;
    } else {
      const int ordinal = h.draft->ordinal;
      const std::string title = h.title;
      std::function<asio::awaitable<bool>(const std::string&)> fits =
          [&countTokens, ordinal, title, cap](const std::string& candidate) -> asio::awaitable<bool> {
        const std::string line = text(ordinal, title, candidate);
        const std::int64_t count = co_await countTokens(line);
        co_return count <= cap;
      };
      chosen = co_await longestFitting(h.draft->body, fits);
    }
    if (chosen.empty()) {
      lines.emplace_back(*h.draft, std::move(header));
      continue;
    }
    std::string line = text(h.draft->ordinal, h.title, chosen);
    const std::int64_t lineTokens = co_await countTokens(line);
    remaining -= std::max<std::int64_t>(lineTokens - h.titleTokens, 0);
    lines.emplace_back(*h.draft, std::move(line));
  }
  co_return lines;
}

std::vector<db::TranscriptSegment> SlideContextLines::mergedByTime(const std::vector<db::TranscriptSegment>& lines,
                                                                   const std::vector<db::TranscriptSegment>& segments) {
  std::vector<db::TranscriptSegment> out;
  out.reserve(lines.size() + segments.size());
  std::size_t next = 0;
  for (const auto& segment : segments) {
    while (next < lines.size() && lines[next].startTime < segment.startTime) out.push_back(lines[next++]);
    out.push_back(segment);
  }
  while (next < lines.size()) out.push_back(lines[next++]);
  return out;
}

asio::awaitable<std::vector<db::TranscriptSegment>> SlideContextLines::merging(
    const std::vector<db::StoredSlide>& slides, const std::vector<db::TranscriptSegment>& segments,
    std::int64_t transcriptId, double audioLeadTime, SlideTextBudget budget, const ContextTokenCounter& countTokens) {
  if (slides.empty()) co_return segments;
  const std::vector<Draft> slideDrafts = drafts(slides, audioLeadTime);
  const std::vector<Line> chosen = co_await budgetedLines(slideDrafts, budget, countTokens);
  std::vector<db::TranscriptSegment> lines;
  for (const auto& [draft, line] : chosen) lines.push_back(segment(draft.id, transcriptId, draft.time, line, speaker));
  co_return mergedByTime(lines, segments);
}

}  // namespace murmory::ai
