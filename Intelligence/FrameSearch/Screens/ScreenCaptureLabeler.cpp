#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12's false report on asio's coroutine frames
#endif
#include "Intelligence/FrameSearch/Screens/ScreenCaptureLabeler.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Intelligence/RAG/SlideContextLines.h"
#include "Platform/Concurrency.h"
#include "Platform/IcuRegex.h"
#include "Platform/Logger.h"

namespace murmory::ai {

namespace {

const platform::Logger& screenLabelLogger() {
  static const platform::Logger logger("Slides");
  return logger;
}

const platform::IcuRegex& captionPrefix() {
  static const platform::IcuRegex r("^(?:label|caption|title)\\s*:\\s*", [] {
    platform::IcuRegex::Options o;
    o.caseInsensitive = true;
    return o;
  }());
  return r;
}

const platform::IcuRegex& numberedLine() {
  static const platform::IcuRegex r(
      "^\\s*(?:[-*\u2022]\\s*)?(?:\\*\\*)?\\[?(\\d{1,2})\\]?(?:\\*\\*)?\\s*(?:[:.)\\]\u2013\u2014-]\\s*|\\s+)(.+?)\\s*$");
  return r;
}

const platform::IcuRegex& whiteSpaceRun() {
  static const platform::IcuRegex r("\\s+");
  return r;
}

bool isEdge(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019 || c == U'*' ||
         c == U'_' || c == U' ';
}

bool isCancellation(const std::exception_ptr& error) { return MapReduceSummarizer::isCancellation(error); }

// Yields to the loop first, so that a cancellation requested while the last answer was being read
// (and posted to this task's strand) is seen before the next capture is asked about.
asio::awaitable<void> throwIfCancelled() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) platform::throwCancelled();
}

}  // namespace

GenerationParameters ScreenCaptureLabeler::parameters() const {
  return GenerationParameters(configuration_.answerTokensPerCapture + 8, 0.2f, 0.5f, {}, false);
}

std::string ScreenCaptureLabeler::text(const db::StoredScreenCapture& capture) {
  const std::string ocr = keytext::valid(capture.record.ocrText);
  std::vector<std::string> lines;
  for (auto piece : keytext::splitLineBreaks(ocr)) {
    const auto trimmed = keytext::trimSpaces(piece);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (capture.record.title) {
    const std::string valid = keytext::valid(*capture.record.title);
    const std::string title(keytext::trimWhitespaceAndNewlines(valid));
    if (!title.empty()) {
      std::erase(lines, title);
      lines.insert(lines.begin(), title);
    }
  }
  return keytext::joined(lines, " / ");
}

std::vector<std::pair<int, std::string>> ScreenCaptureLabeler::parse(std::string_view text) {
  std::vector<std::pair<int, std::string>> items;
  if (!numberedLine().valid()) return items;
  const std::string cleaned = ResponseProcessor::formatResponse(text);
  for (auto line : keytext::splitLineBreaks(cleaned)) {
    const auto match = numberedLine().firstMatch(line);
    if (!match || match->groups.size() < 2 || !match->groups[0] || !match->groups[1]) continue;
    const auto digits = line.substr(match->groups[0]->begin, match->groups[0]->end - match->groups[0]->begin);
    int number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) continue;
    if (std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.first == number; })) continue;
    items.emplace_back(number, std::string(line.substr(match->groups[1]->begin,
                                                       match->groups[1]->end - match->groups[1]->begin)));
  }
  return items;
}

std::optional<std::string> ScreenCaptureLabeler::validated(std::string_view caption) const {
  const auto& c = configuration_;
  std::string text = keytext::replacedAll(keytext::replacedAll(keytext::valid(caption), "**", ""), "`", "");
  text = whiteSpaceRun().replaceAll(text, " ");
  text = std::string(keytext::trimSpaces(text));
  text = captionPrefix().replaceAll(text, "");
  text = std::string(keytext::trimIf(text, isEdge));
  while (keytext::endsWith(text, ".")) text.pop_back();
  text = std::string(keytext::trimIf(text, isEdge));
  if (text.empty() || keytext::contains(text, "\"") || keytext::contains(text, "\u201C") ||
      keytext::contains(text, "\u201D") || static_cast<std::int64_t>(keytext::length(text)) > c.maximumCharacters)
    return std::nullopt;
  std::int64_t words = 0;
  for (auto piece : keytext::splitWhitespace(text)) {
    bool counts = false;
    for (auto ch : keytext::characters(piece)) {
      const char32_t cp = keytext::firstCodePoint(ch);
      counts = counts || keytext::isLetter(cp) || keytext::isNumeric(cp);
    }
    words += counts;
  }
  if (words < c.minimumWords || words > c.maximumWords) return std::nullopt;
  static constexpr std::array<std::string_view, 7> rejected = {"none",  "unknown",     "n/a",     "no text",
                                                               "blank", "blank screen", "untitled"};
  const std::string lowered = keytext::lower(text);
  if (std::find(rejected.begin(), rejected.end(), lowered) != rejected.end()) return std::nullopt;
  return text;
}

std::optional<std::string> ScreenCaptureLabeler::label(std::string_view reply) const {
  const std::string cleaned = ResponseProcessor::formatResponse(reply);
  for (auto piece : keytext::splitLineBreaks(cleaned)) {
    const std::string line(keytext::trimSpaces(piece));
    if (line.empty() || keytext::endsWith(line, ":")) continue;
    const auto items = parse(line);
    auto caption = validated(items.empty() ? line : items.front().second);
    if (caption) return caption;
  }
  return std::nullopt;
}

asio::awaitable<std::map<std::int64_t, std::string>> ScreenCaptureLabeler::labels(
    const std::vector<db::StoredScreenCapture>& captures, const Model& model) const {
  const auto& c = configuration_;
  std::map<std::int64_t, std::string> captions;
  std::vector<const db::StoredScreenCapture*> chosen;
  for (const auto& capture : captures) {
    if (capture.record.featured && !capture.record.label) chosen.push_back(&capture);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) {
    if (a->record.firstTimeMs != b->record.firstTimeMs) return a->record.firstTimeMs < b->record.firstTimeMs;
    return a->record.ordinal < b->record.ordinal;
  });
  if (static_cast<std::int64_t>(chosen.size()) > std::max<std::int64_t>(c.maxCaptures, 0))
    chosen.resize(static_cast<std::size_t>(std::max<std::int64_t>(c.maxCaptures, 0)));
  if (chosen.empty()) co_return captions;

  const std::string request(prompt);
  const std::string retry = request + std::string(retrySuffix);
  const std::string system(instructions);
  const GenerationParameters generation = parameters();
  const std::int64_t capacity = co_await model.capacity(request, system, generation);
  const std::int64_t room = std::max<std::int64_t>(capacity, 0);
  const auto budget = static_cast<std::int64_t>(c.packingShare * static_cast<double>(room));
  if (budget < c.minimumTokensPerCapture) {
    screenLabelLogger().info("Screen labels: no room for {} captures", platform::pub(chosen.size()));
    co_return captions;
  }

  const auto& reveals = ScreenCaptureConfiguration::standard();
  std::exception_ptr lastFailure;
  for (const auto* capture : chosen) {
    co_await throwIfCancelled();
    std::string screenText = text(*capture);
    if (!model.runsOnDevice) screenText = ScreenKeyReveals::masked(screenText, reveals, KeyDetailExtractor::maskedValue);
    std::string context(noText);
    if (!screenText.empty()) {
      const std::int64_t tokens = co_await model.countTokens(screenText);
      if (tokens <= budget) {
        context = screenText;
      } else {
        std::function<asio::awaitable<bool>(const std::string&)> fits =
            [&model, budget](const std::string& candidate) -> asio::awaitable<bool> {
          const std::int64_t n = co_await model.countTokens(candidate);
          co_return n <= budget;
        };
        std::string shortened = co_await SlideContextLines::longestFitting(screenText, fits);
        if (!shortened.empty()) context = std::move(shortened);
      }
    }
    std::exception_ptr failure;
    std::optional<std::string> caption;
    try {
      const std::string reply = co_await model.generate(request, context, system, generation);
      caption = label(reply);
      for (std::int64_t retries = 0; !caption && retries < c.retriesPerCapture; ++retries) {
        const std::string again = co_await model.generate(retry, context, system, generation);
        caption = label(again);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (isCancellation(failure)) std::rethrow_exception(failure);
      lastFailure = failure;
      continue;
    }
    captions[capture->id] = caption.value_or("");
  }
  if (captions.empty() && lastFailure) std::rethrow_exception(lastFailure);
  const auto named = std::count_if(captions.begin(), captions.end(), [](const auto& e) { return !e.second.empty(); });
  screenLabelLogger().info("Screen labels: {} of {} named, {} failed", platform::pub(named),
                           platform::pub(chosen.size()), platform::pub(chosen.size() - captions.size()));
  co_return captions;
}

asio::awaitable<int> ScreenCaptures::label(std::int64_t recordingId, db::DatabaseManager& database,
                                           const KeyDetailModel& model, const ScreenCaptureLabeler& labeler) {
  auto read = [&database, recordingId] { return database.screenCaptures(recordingId); };
  const std::vector<db::StoredScreenCapture> captures = co_await platform::offload(std::move(read));
  const bool wanted = std::any_of(captures.begin(), captures.end(),
                                  [](const auto& c) { return c.record.featured && !c.record.label; });
  if (!wanted) co_return 0;
  const std::map<std::int64_t, std::string> captions = co_await labeler.labels(captures, model);
  if (captions.empty()) co_return 0;
  std::map<std::int64_t, std::optional<std::string>> labels;
  for (const auto& [id, caption] : captions) labels[id] = caption;
  auto write = [&database, recordingId, &labels] { return database.updateScreenCaptureLabels(recordingId, labels); };
  const int changed = co_await platform::offload(std::move(write));
  co_return changed;
}

}  // namespace murmory::ai
