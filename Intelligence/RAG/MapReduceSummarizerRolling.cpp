// The long-meeting path's windows: budgets, cutting, carried text and the reading of one window.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "Intelligence/RAG/CheckedCount.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/MapReduceSummarizerSupport.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Platform/Unicode.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace murmory::ai {

using summarizer::checkCancelled;
using summarizer::log;

namespace {

std::string trimLineBreaks(std::string_view text) {
  auto b = text.find_first_not_of("\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of("\r\n") - b + 1));
}

}  // namespace

asio::awaitable<GenerationParameters> MapReduceSummarizer::notesParameters(GenerationParameters parameters) {
  auto kind = co_await summarizer::backend(*engine_);
  co_await checkCancelled();
  if (!SummarizerEngine::isLocal(kind))
    parameters.maxTokens = std::max(parameters.maxTokens, rolling().hostedNotesTokens);
  co_return parameters;
}

asio::awaitable<std::int64_t> MapReduceSummarizer::rollingRoom(std::string query, std::string focus,
                                                               GenerationParameters parameters,
                                                               LLMGenerationTask task) {
  TranscriptChunk probe = TranscriptChunk::freeText("", 0, 0, 0, "", {}, 0);
  std::string prompt;
  std::optional<std::string> system;
  if (task == LLMGenerationTask::actionItems) {
    prompt = windowPrompt(probe, task, query, "", "", "");
    system = rollingActionItemsSystemPrompt();
  } else {
    prompt = windowPrompt(probe, task, "", "", "", focus);
    system = rollingSystemPrompt();
  }
  // The probe's label is the fixed, widest one.
  prompt.replace(prompt.find("0:00 - 0:00"), 11, "00:00:00 - 00:00:00");
  co_return co_await summarizer::capacity(*engine_, prompt, system, parameters, task);
}

asio::awaitable<MapReduceSummarizer::Budgets> MapReduceSummarizer::rollingBudgets(std::string query,
                                                                                  std::string focus,
                                                                                  GenerationParameters parameters,
                                                                                  LLMGenerationTask task) {
  std::int64_t room = co_await rollingRoom(std::move(query), std::move(focus), std::move(parameters), task);
  co_await checkCancelled();
  Budgets budgets;
  budgets.carry = checkedCount(static_cast<double>(room) * rolling().carryShare);
  budgets.lead = std::min<std::int64_t>(std::max<std::int64_t>(room - budgets.carry, 0) / 10,
                                        std::max<std::int64_t>(rolling().maxLeadTokens, 0));
  budgets.window = std::max<std::int64_t>(room - budgets.carry - budgets.lead, 0);
  co_return budgets;
}

asio::awaitable<std::vector<TranscriptChunk>> MapReduceSummarizer::makeRollingWindows(
    std::vector<db::TranscriptSegment> segments, std::int64_t recordingId, std::string query, std::string focus,
    GenerationParameters parameters, LLMGenerationTask task, LLMExecutionMode mode) {
  auto body = [&]() -> asio::awaitable<std::vector<TranscriptChunk>> {
    GenerationParameters notes = co_await notesParameters(parameters);
    GenerationParameters notesCopy = notes;
    std::string q = query;
    std::string f = focus;
    Budgets budgets = co_await rollingBudgets(std::move(q), std::move(f), std::move(notesCopy), task);
    co_await checkCancelled();
    if (budgets.window < configuration_.minimumSectionTokens) throw SummarizationError::promptTooLong();
    TranscriptLines lines = TranscriptChunker::lines(segments);
    std::string transcript = lines.text();
    std::int64_t total = co_await engine_->tokenCount(std::move(transcript));
    co_await checkCancelled();
    std::int64_t windowSize = std::min({checkedCount(static_cast<double>(notes.maxTokens) *
                                                     static_cast<double>(rolling().maxWindowToNotesRatio)),
                                        rolling().maxWindowTokens,
                                        checkedCount(static_cast<double>(budgets.window) * configuration_.packingShare)});
    auto characters = std::max<std::size_t>(lines.totalCharacters, 1);
    ChunkingConfig config;
    config.maxTokens = windowSize;
    config.overlapTokens = 0;
    config.tokensPerCharacter = static_cast<double>(total) / static_cast<double>(characters);
    postProgress(recordingId, task, Step::findingTopics, 0, 0, 0,
                 std::nullopt);
    // The segments are not read again: the lines hold what the windows need.
    const std::size_t segmentCount = segments.size();
    auto starts = co_await findTopicStarts(std::move(segments), mode);
    co_await checkCancelled();
    std::vector<TranscriptChunk> windows;
    if (starts.empty()) {
      windows = TranscriptChunker::chunkLines(std::move(lines), recordingId, config);
      for (std::size_t i = 0; i < windows.size(); ++i) windows[i].topicIndex = static_cast<std::int64_t>(i);
      log().debug("[Rolling] {} segments, {} tokens -> {} windows of up to {} tokens, no topics", segmentCount, total,
                  windows.size(), windowSize);
    } else {
      auto minimum = checkedCount(rolling().minimumTopicShare * static_cast<double>(windowSize));
      windows = TranscriptChunker::chunkLines(std::move(lines), recordingId, config, starts, minimum);
      std::set<std::int64_t> topics;
      for (const auto& w : windows)
        if (w.topicIndex) topics.insert(*w.topicIndex);
      log().debug("[Rolling] {} segments, {} tokens -> {} topics in {} windows of up to {} tokens", segmentCount,
                  total, topics.size(), windows.size(), windowSize);
    }
    co_return windows;
  };
  auto run = body();
  co_return co_await limited(std::move(run));
}

asio::awaitable<std::string> MapReduceSummarizer::leadLines(TranscriptChunk window, std::int64_t budget) {
  co_return co_await leadLinesOf(&window, budget);
}

asio::awaitable<std::string> MapReduceSummarizer::leadLinesOf(const TranscriptChunk* window, std::int64_t budget) {
  std::vector<const std::string*> taken;
  std::int64_t used = 0;
  for (auto it = window->lines.rbegin(); it != window->lines.rend(); ++it) {
    std::int64_t count = co_await summarizer::countTokens(*engine_, it->text);
    co_await checkCancelled();
    if (used + count > budget) break;
    taken.push_back(&it->text);
    used += count;
  }
  std::string text;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) text += **it;
  co_return trimLineBreaks(text);
}

asio::awaitable<std::string> MapReduceSummarizer::carriedText(std::vector<std::string> items, std::string separator,
                                                              std::int64_t budget) {
  co_return co_await carriedFrom(&items, std::move(separator), budget);
}

asio::awaitable<std::string> MapReduceSummarizer::carriedFrom(const std::vector<std::string>* items,
                                                              std::string separator, std::int64_t budget) {
  if (items->empty()) co_return std::string();
  // Newest first; reversed at the end. The items are the caller's and outlive this.
  std::vector<const std::string*> taken;
  std::string tail;
  std::int64_t used = 0;
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    std::string withSeparator;
    withSeparator.reserve(it->size() + separator.size());
    withSeparator += *it;
    withSeparator += separator;
    std::int64_t count = co_await engine_->tokenCount(std::move(withSeparator));
    co_await checkCancelled();
    if (used + count <= budget) {
      taken.push_back(&*it);
      used += count;
      continue;
    }
    if (taken.empty() && count > 0) {
      // The newest item alone is too long: its tail, in proportion to the budget.
      std::string valid = platform::unicode::sanitizeUtf8(*it);
      auto bounds = platform::unicode::characterBoundaries(valid);
      std::size_t characters = bounds.size() - 1;
      auto keep = static_cast<std::size_t>(
          std::min<__int128>(static_cast<__int128>(characters) * std::max<std::int64_t>(budget, 0) / count,
                             static_cast<__int128>(characters)));
      if (keep > 0) {
        tail = valid.substr(bounds[characters - keep]);
        taken.push_back(&tail);
      }
    }
    break;
  }
  std::string text;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it != taken.rbegin()) text += separator;
    text += **it;
  }
  co_return text;
}

asio::awaitable<bool> MapReduceSummarizer::isCutOff(std::string reply, GenerationParameters parameters) {
  std::int64_t count = co_await summarizer::countTokens(*engine_, reply);
  co_return static_cast<double>(count) >= rolling().cutOffShare * static_cast<double>(parameters.maxTokens);
}

asio::awaitable<std::vector<MapReduceSummarizer::SectionOutcome>> MapReduceSummarizer::readWindow(
    TranscriptChunk window, std::vector<std::string> earlier, std::string lead, std::int64_t carryBudget,
    std::int64_t leadBudget, std::int64_t cutOffSplits, std::string query, std::string focus, bool isLocal,
    LLMGenerationTask task, LLMExecutionMode mode, GenerationParameters parameters) {
  ActionItemLines earlierLines;
  if (task == LLMGenerationTask::actionItems)
    for (const auto& text : earlier) earlierLines.add(text);
  co_return co_await readWindowOnce(&window, &earlier, &earlierLines, std::move(lead), carryBudget,
                                    leadBudget, cutOffSplits, std::move(query), std::move(focus), isLocal, task, mode,
                                    std::move(parameters));
}

asio::awaitable<std::vector<MapReduceSummarizer::SectionOutcome>> MapReduceSummarizer::readWindowOnce(
    const TranscriptChunk* windowPointer, const std::vector<std::string>* earlier, const ActionItemLines* earlierLines,
    std::string lead, std::int64_t carryBudget, std::int64_t leadBudget, std::int64_t cutOffSplits,
    std::string query, std::string focus, bool isLocal, LLMGenerationTask task, LLMExecutionMode mode,
    GenerationParameters parameters) {
  const TranscriptChunk& window = *windowPointer;
  co_await checkCancelled();
  const bool actionItems = task == LLMGenerationTask::actionItems;
  std::string carried;
  if (actionItems) {
    std::string separator = "\n";
    carried = co_await carriedFrom(&earlierLines->lines(), std::move(separator), carryBudget);
  } else {
    std::string separator = "\n\n";
    carried = co_await carriedFrom(earlier, std::move(separator), carryBudget);
  }
  co_await checkCancelled();
  const std::optional<std::string> base = actionItems ? rollingActionItemsSystemPrompt() : rollingSystemPrompt();
  const std::optional<std::string> system = ScreenContextLines::guided(base, window.text);
  MapRequest request;
  request.systemPrompt = base;
  request.prompt = [task, query, carried, lead, focus](const TranscriptChunk& chunk) {
    return windowPrompt(chunk, task, query, carried, lead, focus);
  };
  const std::string prompt = request.prompt(window);
  const std::string label = window.timeWindow();

  // Re-reads the same window without its lead lines.
  auto withoutLead = [&]() -> asio::awaitable<std::vector<SectionOutcome>> {
    log().debug("[Rolling] {} failed with the lines before it; reading it without them", platform::pub(label));
    std::string noLead;
    std::string q = query;
    std::string f = focus;
    GenerationParameters g = parameters;
    co_return co_await readWindowOnce(&window, earlier, earlierLines, std::move(noLead), carryBudget,
                                      leadBudget, cutOffSplits, std::move(q), std::move(f), isLocal, task, mode,
                                      std::move(g));
  };
  // Halves, whose failure only the lead-line rule and the run's end may answer.
  std::vector<SectionOutcome> outcomes;
  bool haveOutcomes = false;
  auto halves = [&](std::pair<TranscriptChunk, TranscriptChunk> pair) -> asio::awaitable<std::exception_ptr> {
    try {
      GenerationParameters g = parameters;
      outcomes = co_await summarizeHalves(std::move(pair), request, isLocal, 0, task, mode, std::move(g));
      haveOutcomes = true;
      co_return nullptr;
    } catch (...) {
      co_return std::current_exception();
    }
  };

  std::exception_ptr failure;
  std::int64_t requestTokens = 0;
  {
    std::string p = prompt;
    std::string c = window.text;
    std::optional<std::string> s = system;
    std::vector<Message> history;
    requestTokens = co_await engine_->requestTokenCount(std::move(p), std::move(c), std::move(s), std::move(history),
                                                        task, parameters.includeUserContext);
  }
  GenerationParameters allowanceParameters = parameters;
  std::int64_t allowance = co_await engine_->requestAllowance(std::move(allowanceParameters));
  co_await checkCancelled();
  bool handled = false;
  if (requestTokens > allowance) {
    if (auto pair = window.split()) {
      failure = co_await halves(std::move(*pair));
      handled = true;
    }
  }
  if (!handled) {
    const RetryPolicy& policy = isLocal ? RetryPolicy::none : RetryPolicy::llmDefault;
    for (std::int64_t attempt = 1;; ++attempt) {
      std::exception_ptr error;
      try {
        std::string p = prompt;
        std::string c = window.text;
        std::optional<std::string> s = system;
        GenerationParameters g = parameters;
        std::string reply = co_await collect(std::move(p), std::move(c), std::move(s), std::move(g), task, mode);
        outcomes.push_back(SectionOutcome::ofSummary(ChunkSummary{window.id, label, std::move(reply)}));
        haveOutcomes = true;
        break;
      } catch (...) {
        error = std::current_exception();
      }
      if (attempt < policy.maxAttempts && !isCancellation(error) && RetryClassifier::defaultShouldRetry(error)) {
        double wait = retryDelay(attempt);
        log().debug("[MapReduce] Retry chunk {} attempt {} after {}s: {}", platform::pub(label), attempt,
                    platform::pub(fmt::format("{:.1f}", wait)), platform::failure(error));
        try {
          co_await sleep_(wait);
          co_await checkCancelled();
          continue;
        } catch (...) {
          error = std::current_exception();
        }
      }
      // No retry follows.
      if (summarizer::contextWindowExceeded(error)) {
        if (auto pair = window.split()) {
          log().debug("[MapReduce] Section {} was too large for the model; splitting it", platform::pub(label));
          failure = co_await halves(std::move(*pair));
          break;
        }
      }
      if (task == LLMGenerationTask::summary && !stopsTheRun(error)) {
        log().debug("[MapReduce] Section {} left out: {}", platform::pub(label), platform::failure(error));
        outcomes.push_back(SectionOutcome::skipped(label, error, !summarizer::declinedByModel(error)));
        haveOutcomes = true;
        break;
      }
      failure = error;
      break;
    }
  }
  if (failure) {
    if (!lead.empty() && !stopsTheRun(failure)) co_return co_await withoutLead();
    std::rethrow_exception(failure);
  }
  (void)haveOutcomes;
  bool anySkipped = std::any_of(outcomes.begin(), outcomes.end(), [](const SectionOutcome& o) { return !o.summarized; });
  if (anySkipped && !lead.empty()) co_return co_await withoutLead();

  if (outcomes.size() == 1 && outcomes.front().summarized && cutOffSplits < rolling().maxCutOffSplits) {
    std::string reply = outcomes.front().summary.summary;
    GenerationParameters g = parameters;
    bool cut = co_await isCutOff(std::move(reply), std::move(g));
    co_await checkCancelled();
    if (cut) {
      if (auto pair = window.split()) {
        log().debug("[Rolling] Notes on {} were cut off; reading it in halves", platform::pub(label));
        std::string l1 = lead;
        std::string q1 = query;
        std::string f1 = focus;
        GenerationParameters g1 = parameters;
        auto first = co_await readWindowOnce(&pair->first, earlier, earlierLines, std::move(l1), carryBudget,
                                             leadBudget, cutOffSplits + 1, std::move(q1), std::move(f1), isLocal,
                                             task, mode, std::move(g1));
        co_await checkCancelled();
        std::string secondLead = co_await leadLinesOf(&pair->first, leadBudget);
        co_await checkCancelled();
        // Rare, so the earlier notes are copied rather than shared.
        std::vector<std::string> e2 = *earlier;
        ActionItemLines l2;
        if (actionItems) l2 = *earlierLines;
        for (const auto& o : first) {
          if (!o.summarized) continue;
          e2.push_back(o.summary.summary);
          if (actionItems) l2.add(o.summary.summary);
        }
        std::string q2 = query;
        std::string f2 = focus;
        GenerationParameters g2 = parameters;
        auto second = co_await readWindowOnce(&pair->second, &e2, &l2, std::move(secondLead), carryBudget,
                                              leadBudget, cutOffSplits + 1, std::move(q2), std::move(f2), isLocal,
                                              task, mode, std::move(g2));
        for (auto& o : second) first.push_back(std::move(o));
        co_return first;
      }
    }
  }
  for (auto& outcome : outcomes) {
    if (!outcome.summarized) continue;
    std::string reply = outcome.summary.summary;
    GenerationParameters g = parameters;
    bool cut = co_await isCutOff(std::move(reply), std::move(g));
    co_await checkCancelled();
    if (cut) outcome.summary.summary = droppingCutOffLine(outcome.summary.summary);
  }
  co_return outcomes;
}

}  // namespace murmory::ai
