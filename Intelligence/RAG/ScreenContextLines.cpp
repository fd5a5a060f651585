#include "Intelligence/RAG/ScreenContextLines.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/RAG/RecordingNoteLines.h"

namespace murmory::ai {

std::string ScreenContextLines::text(int ordinal, std::string_view title, std::string_view body) {
  std::string line = "Screen " + std::to_string(ordinal);
  if (!title.empty()) line += " (" + std::string(title) + ")";
  if (!body.empty()) line += ": " + std::string(body);
  return line;
}

std::vector<ScreenContextLines::Draft> ScreenContextLines::drafts(const std::vector<db::StoredKeyDetail>& keyDetails,
                                                                  double audioLeadTime) {
  std::vector<const db::StoredKeyDetail*> kept;
  for (const auto& detail : keyDetails) {
    if (detail.record.source == "screen") kept.push_back(&detail);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    if (a->record.firstTimeMs != b->record.firstTimeMs) return a->record.firstTimeMs < b->record.firstTimeMs;
    return a->record.ordinal < b->record.ordinal;
  });
  std::vector<Draft> out;
  for (const auto* detail : kept) {
    std::string value = RecordingNoteLines::flattened(detail->record.value);
    const auto id = SlideContextLines::lineId(detail->id, keyDetailIdOffset);
    if (value.empty() || !id) continue;
    std::string name = RecordingNoteLines::flattened(detail->record.name);
    if (name.empty()) name = "detail";
    out.push_back({*id, detail->record.sourceOrdinal,
                   SlideContextLines::audioTime(detail->record.firstTimeMs, audioLeadTime),
                   "Key detail \u2013 " + name, std::move(value), 2.0});
  }
  return out;
}

std::string ScreenContextLines::body(const db::StoredScreenCapture& capture, std::string_view title) {
  const auto& record = capture.record;
  const std::string newText = keytext::valid(record.newText);
  const std::string_view trimmedNew = keytext::trimWhitespaceAndNewlines(newText);
  const std::string source = trimmedNew.empty() ? keytext::valid(record.ocrText) : std::string(trimmedNew);
  const std::string storedTitle = RecordingNoteLines::flattened(record.title.value_or(""));
  std::vector<std::string_view> pieces;
  for (auto piece : keytext::splitLineBreaks(source)) {
    const auto trimmed = keytext::trimSpaces(piece);
    if (trimmed.empty()) continue;
    if ((!title.empty() && trimmed == title) || (!storedTitle.empty() && trimmed == storedTitle)) continue;
    pieces.push_back(trimmed);
  }
  return keytext::joined(pieces, " / ");
}

std::vector<ScreenContextLines::Draft> ScreenContextLines::drafts(
    const std::vector<db::StoredScreenCapture>& captures, double audioLeadTime) {
  std::vector<const db::StoredScreenCapture*> featured;
  for (const auto& capture : captures) {
    if (capture.record.featured) featured.push_back(&capture);
  }
  std::stable_sort(featured.begin(), featured.end(), [](const auto* a, const auto* b) {
    if (a->record.firstTimeMs != b->record.firstTimeMs) return a->record.firstTimeMs < b->record.firstTimeMs;
    return a->record.ordinal < b->record.ordinal;
  });
  std::vector<Draft> out;
  for (const auto* capture : featured) {
    const auto& record = capture->record;
    const std::string& named = record.label && !record.label->empty() ? *record.label : record.title.value_or("");
    std::string title = RecordingNoteLines::flattened(named);
    std::string screenBody = body(*capture, title);
    const auto id = SlideContextLines::lineId(capture->id, screenIdOffset);
    if ((title.empty() && screenBody.empty()) || !id) continue;
    out.push_back({*id, record.ordinal, SlideContextLines::audioTime(record.firstTimeMs, audioLeadTime),
                   std::move(title), std::move(screenBody), std::isfinite(record.score) ? record.score : 0.0});
  }
  return out;
}

asio::awaitable<std::vector<ScreenContextLines::Line>> ScreenContextLines::budgetedLines(
    const std::vector<Draft>& drafts, std::int64_t lineTokens, std::int64_t totalTokens,
    const ContextTokenCounter& countTokens) {
  std::vector<std::pair<std::size_t, std::string>> chosen;
  if (lineTokens >= 1 && totalTokens >= 1) {
    std::vector<std::size_t> order(drafts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return drafts[a].score > drafts[b].score; });
    std::int64_t remaining = totalTokens;
    for (std::size_t i : order) {
      if (remaining <= 0) break;
      const Draft& draft = drafts[i];
      const std::int64_t allowance = std::min(remaining, lineTokens);
      std::string title = draft.title;
      if (!title.empty()) {
        const std::string titled = text(draft.ordinal, title, "");
        const std::int64_t count = co_await countTokens(titled);
        if (count > allowance) {
          const int ordinal = draft.ordinal;
          std::function<asio::awaitable<bool>(const std::string&)> fits =
              [&countTokens, ordinal, allowance](const std::string& candidate) -> asio::awaitable<bool> {
            const std::string header = text(ordinal, candidate, "");
            const std::int64_t n = co_await countTokens(header);
            co_return n <= allowance;
          };
          title = co_await SlideContextLines::longestFitting(title, fits);
        }
      }
      const std::string header = text(draft.ordinal, title, "");
      const std::int64_t headerTokens = co_await countTokens(header);
      if (headerTokens > allowance) continue;
      std::string line = header;
      if (!draft.body.empty()) {
        const std::string whole = text(draft.ordinal, title, draft.body);
        const std::int64_t wholeTokens = co_await countTokens(whole);
        if (wholeTokens <= allowance) {
          line = whole;
        } else {
          const int ordinal = draft.ordinal;
          std::function<asio::awaitable<bool>(const std::string&)> fits =
              [&countTokens, ordinal, title, allowance](const std::string& candidate) -> asio::awaitable<bool> {
            const std::string candidateLine = text(ordinal, title, candidate);
            const std::int64_t n = co_await countTokens(candidateLine);
            co_return n <= allowance;
          };
          const std::string fitted = co_await SlideContextLines::longestFitting(draft.body, fits);
          if (fitted.empty()) continue;
          line = text(draft.ordinal, title, fitted);
        }
      }
      const std::int64_t lineCount = co_await countTokens(line);
      remaining -= lineCount;
      chosen.emplace_back(i, std::move(line));
    }
  }
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Line> lines;
  for (auto& [i, line] : chosen) lines.emplace_back(drafts[i], std::move(line));
  co_return lines;
}

bool ScreenContextLines::isScreen(const db::TranscriptSegment& segment) {
  return segment.speaker == speaker && segment.id <= -screenIdOffset;
}

bool ScreenContextLines::appears(std::string_view context) {
  return context.find(formattedMarker) != std::string_view::npos;
}

std::string ScreenContextLines::guided(const std::string& prompt, std::string_view context) {
  if (!appears(context)) return prompt;
  return prompt + "\n" + std::string(promptGuidance);
}

std::optional<std::string> ScreenContextLines::guided(const std::optional<std::string>& prompt,
                                                      std::string_view context) {
  if (prompt) return guided(*prompt, context);
  if (appears(context)) return std::string(promptGuidance);
  return std::nullopt;
}

namespace {

// What leaves the machine when the model does not run on it: credential and secret values of key
// details, and the values and secret-looking tokens the key-reveal rules find, become the mask;
// each line keeps its place and its kind.
class Masking {
 public:
  explicit Masking(const std::vector<db::StoredKeyDetail>& keyDetails) : values_(keyDetails) {}

  std::string operator()(std::string text) const {
    return ScreenKeyReveals::masked(values_(std::move(text)), ScreenCaptureConfiguration::standard(),
                                    KeyDetailExtractor::maskedValue);
  }

 private:
  HostedModelMask values_;
};

}  // namespace

asio::awaitable<std::vector<db::TranscriptSegment>> VisualContextLines::merging(
    const std::vector<db::StoredSlide>& slides, const std::vector<db::StoredScreenCapture>& screens,
    const std::vector<db::StoredKeyDetail>& keyDetails, const std::vector<db::TranscriptSegment>& segments,
    std::int64_t transcriptId, double audioLeadTime, SlideTextBudget budget, const ContextTokenCounter& countTokens,
    bool runsOnDevice) {
  std::vector<ScreenContextLines::Draft> screenDrafts = ScreenContextLines::drafts(keyDetails, audioLeadTime);
  {
    auto captureDrafts = ScreenContextLines::drafts(screens, audioLeadTime);
    screenDrafts.insert(screenDrafts.end(), captureDrafts.begin(), captureDrafts.end());
  }
  std::vector<SlideContextLines::Draft> slideDrafts = SlideContextLines::drafts(slides, audioLeadTime);
  if (!runsOnDevice) {
    const Masking mask(keyDetails);
    std::set<std::int64_t> secretDetailIds;
    for (const auto& detail : keyDetails) {
      if (HostedModelMask::hides(detail.record.kind)) secretDetailIds.insert(-(detail.id + ScreenContextLines::keyDetailIdOffset));
    }
    for (auto& draft : screenDrafts) {
      draft.title = mask(draft.title);
      draft.body = secretDetailIds.count(draft.id) ? std::string(KeyDetailExtractor::maskedValue) : mask(draft.body);
    }
    for (auto& draft : slideDrafts) {
      draft.title = mask(draft.title);
      draft.body = mask(draft.body);
    }
  }
  if (screenDrafts.empty() && slideDrafts.empty()) co_return segments;

  const std::vector<SlideContextLines::Line> slideLines =
      co_await SlideContextLines::budgetedLines(slideDrafts, budget, countTokens);
  std::vector<db::TranscriptSegment> visual;
  for (const auto& [draft, line] : slideLines) {
    visual.push_back(SlideContextLines::segment(draft.id, transcriptId, draft.time, line, SlideContextLines::speaker));
  }
  if (screenDrafts.empty()) co_return SlideContextLines::mergedByTime(visual, segments);

  std::int64_t slideTokens = 0;
  for (const auto& [draft, line] : slideLines) {
    const std::int64_t count = co_await countTokens(line);
    slideTokens += count;
  }
  const std::vector<ScreenContextLines::Line> screenLines = co_await ScreenContextLines::budgetedLines(
      screenDrafts, budget.lineTokens, budget.totalTokens - slideTokens, countTokens);
  for (const auto& [draft, line] : screenLines) {
    visual.push_back(SlideContextLines::segment(draft.id, transcriptId, draft.time, line, ScreenContextLines::speaker));
  }
  // Slides before screens at equal times, then in list order.
  std::stable_sort(visual.begin(), visual.end(),
                   [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
  co_return SlideContextLines::mergedByTime(visual, segments);
}

}  // namespace murmory::ai
