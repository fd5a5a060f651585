// The summarizer itself: section sizing, the map with its halving and retries, and the reduce.
#include "Intelligence/RAG/MapReduceSummarizer.h"

#include <fmt/format.h>

#include <asio/experimental/channel.hpp>
#include <random>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/CheckedCount.h"
#include "Intelligence/RAG/MapReduceSummarizerSupport.h"
#include "Platform/RandomId.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/Error.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace murmory::ai {

namespace summarizer {

const platform::Logger& log() {
  static const platform::Logger logger("MapReduceSummarizer");
  return logger;
}

asio::awaitable<void> checkCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace summarizer

using summarizer::checkCancelled;
using summarizer::log;
using platform::pub;

namespace summarizer {

std::string describe(const std::exception_ptr& error) { return platform::describe(error, "Unknown error"); }

template <class E>
bool isError(const std::exception_ptr& error, typename E::Code code) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

// The model declined the text: the section's content explains the failure.
bool declinedByModel(const std::exception_ptr& error) {
  using Code = AppleFoundationModelBackendError::Code;
  return isError<AppleFoundationModelBackendError>(error, Code::guardrailViolation) ||
         isError<AppleFoundationModelBackendError>(error, Code::unsupportedLanguage) ||
         isError<AppleFoundationModelBackendError>(error, Code::refused);
}

bool contextWindowExceeded(const std::exception_ptr& error) {
  return isError<AppleFoundationModelBackendError>(error, AppleFoundationModelBackendError::Code::contextWindowExceeded);
}

}  // namespace summarizer

using summarizer::contextWindowExceeded;
using summarizer::describe;
constexpr auto declined = summarizer::declinedByModel;

const MapReduceSummarizer::Configuration MapReduceSummarizer::Configuration::standard{};

MapReduceSummarizer::MapReduceSummarizer(std::shared_ptr<SummarizerEngine> engine, Configuration configuration,
                                         Sleep sleep, Random random, platform::NotificationCenter* center)
    : engine_(std::move(engine)),
      configuration_(std::move(configuration)),
      sleep_(std::move(sleep)),
      random_(std::move(random)),
      center_(center) {
  if (!sleep_) {
    sleep_ = [](double seconds) -> asio::awaitable<void> {
      co_await platform::sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
    };
  }
  if (!random_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mutex = std::make_shared<std::mutex>();
    random_ = [engine, mutex] {
      std::lock_guard lock(*mutex);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
  }
}

double MapReduceSummarizer::retryDelay(std::int64_t attempt) const {
  const auto& policy = RetryPolicy::llmDefault;
  double backoff = std::min(policy.maxDelay, policy.baseDelay * std::pow(2.0, static_cast<double>(attempt - 1)));
  double factor = 0.5 + 0.5 * std::clamp(random_(), 0.0, 1.0);
  double wait = backoff * factor;
  return std::isfinite(wait) && wait > 0 ? wait : 0;
}

void MapReduceSummarizer::post(const SummaryPart& part, std::int64_t recordingId) const {
  part.post(recordingId, center_ ? *center_ : platform::NotificationCenter::defaultCenter());
}

void MapReduceSummarizer::post(const ActionItemsPart& part, std::int64_t recordingId) const {
  part.post(recordingId, center_ ? *center_ : platform::NotificationCenter::defaultCenter());
}

asio::awaitable<std::string> MapReduceSummarizer::collect(std::string prompt, std::string context,
                                                          std::optional<std::string> systemPrompt,
                                                          GenerationParameters parameters, LLMGenerationTask task,
                                                          LLMExecutionMode mode) {
  co_await checkCancelled();
  std::vector<Message> history;
  TextStream stream = engine_->generateStream(std::move(prompt), std::move(context), std::move(systemPrompt),
                                              std::move(history), std::move(parameters), task, mode);
  std::string reply;
  while (true) {
    auto piece = co_await stream.next();
    if (!piece) break;
    reply += *piece;
  }
  co_await checkCancelled();
  co_return reply;
}

asio::awaitable<std::vector<TranscriptChunk>> MapReduceSummarizer::makeChunks(
    std::vector<db::TranscriptSegment> segments, std::int64_t recordingId, std::string query,
    GenerationParameters parameters, LLMGenerationTask task) {
  const std::string probe = "Summarize this part of the meeting (00:00:00 - 00:00:00).\nFocus on: " + query +
                            "\nInclude speaker names and key details.";
  const std::optional<std::string> system = genericMapSystemPrompt();
  std::int64_t room = co_await summarizer::capacity(*engine_, probe, system, parameters, task);
  co_await checkCancelled();
  if (room < configuration_.minimumSectionTokens) throw SummarizationError::promptTooLong();
  TranscriptLines lines = TranscriptChunker::lines(segments);
  std::string transcript = lines.text();
  std::int64_t totalTokens = co_await engine_->tokenCount(std::move(transcript));
  co_await checkCancelled();
  ChunkingConfig config;
  config.maxTokens = checkedCount(static_cast<double>(room) * configuration_.packingShare);
  config.overlapTokens = std::min<std::int64_t>(room / 10, 200);
  auto characters = std::max<std::size_t>(lines.totalCharacters, 1);
  config.tokensPerCharacter = static_cast<double>(totalTokens) / static_cast<double>(characters);
  auto chunks = TranscriptChunker::chunkLines(std::move(lines), recordingId, config);
  log().debug("[MapReduce] {} segments, {} tokens -> {} sections of up to {} tokens", segments.size(), totalTokens,
              chunks.size(), config.maxTokens);
  co_return chunks;
}

asio::awaitable<MapResult> MapReduceSummarizer::mapChunksGeneric(std::vector<TranscriptChunk> chunks,
                                                                 std::string query, LLMGenerationTask task,
                                                                 LLMExecutionMode mode,
                                                                 GenerationParameters parameters) {
  MapRequest request;
  request.systemPrompt = genericMapSystemPrompt();
  request.prompt = [query](const TranscriptChunk& chunk) {
    return "Summarize this part of the meeting (" + TranscriptChunk::formatTime(chunk.startTime) + " - " +
           TranscriptChunk::formatTime(chunk.endTime) + ").\nFocus on: " + query +
           "\nInclude speaker names and key details.";
  };
  auto run = runMap(std::move(chunks), std::move(request), task, mode, std::move(parameters));
  co_return co_await limited(std::move(run));
}

asio::awaitable<std::string> MapReduceSummarizer::reduceGeneric(std::vector<ChunkSummary> summaries,
                                                                std::string originalQuery, LLMGenerationTask task,
                                                                LLMExecutionMode mode,
                                                                GenerationParameters parameters) {
  std::string prompt = "Combine these meeting section summaries into one response.\nFocus on: " + originalQuery;
  std::optional<std::string> system =
      "You combine meeting section summaries into one cohesive response. Synthesize the information, remove "
      "redundancy, and be well-organized. Respond directly without <think> tags or internal reasoning.";
  auto run = reduceSections(std::move(summaries), std::move(prompt), std::move(system), 0, task, mode,
                            std::move(parameters));
  co_return co_await limited(std::move(run));
}

asio::awaitable<ChunkSummary> MapReduceSummarizer::runChunk(TranscriptChunk chunk, std::string prompt,
                                                            std::optional<std::string> systemPrompt, bool isLocal,
                                                            LLMGenerationTask task, LLMExecutionMode mode,
                                                            GenerationParameters parameters) {
  const RetryPolicy& policy = isLocal ? RetryPolicy::none : RetryPolicy::llmDefault;
  for (std::int64_t attempt = 1;; ++attempt) {
    std::exception_ptr error;
    try {
      std::string p = prompt;
      std::string c = chunk.text;
      std::optional<std::string> s = systemPrompt;
      GenerationParameters g = parameters;
      std::string reply = co_await collect(std::move(p), std::move(c), std::move(s), std::move(g), task, mode);
      co_return ChunkSummary{chunk.id, chunk.timeWindow(), std::move(reply)};
    } catch (...) {
      error = std::current_exception();
    }
    if (attempt >= policy.maxAttempts || isCancellation(error) || !RetryClassifier::defaultShouldRetry(error))
      std::rethrow_exception(error);
    double wait = retryDelay(attempt);
    log().debug("[MapReduce] Retry chunk {} attempt {} after {}s: {}", pub(chunk.timeWindow()), attempt,
                pub(fmt::format("{:.1f}", wait)), platform::failure(error));
    co_await sleep_(wait);
    co_await checkCancelled();
  }
}

asio::awaitable<std::vector<MapReduceSummarizer::SectionOutcome>> MapReduceSummarizer::summarizeSection(
    TranscriptChunk chunk, const MapRequest& request, bool isLocal, std::int64_t splitDepth, LLMGenerationTask task,
    LLMExecutionMode mode, GenerationParameters parameters) {
  const std::string prompt = request.prompt(chunk);
  const std::optional<std::string> system = ScreenContextLines::guided(request.systemPrompt, chunk.text);
  if (splitDepth < configuration_.maxSplitDepth) {
    bool fit = co_await summarizer::fits(*engine_, prompt, chunk.text, system, parameters, task);
    co_await checkCancelled();
    if (!fit) {
      if (auto halves = chunk.split()) {
        co_return co_await summarizeHalves(std::move(*halves), request, isLocal, splitDepth, task, mode,
                                           std::move(parameters));
      }
    }
  }
  std::exception_ptr error;
  try {
    std::string p = prompt;
    std::optional<std::string> s = system;
    GenerationParameters g = parameters;
    TranscriptChunk c = chunk;
    ChunkSummary summary = co_await runChunk(std::move(c), std::move(p), std::move(s), isLocal, task, mode, std::move(g));
    std::vector<SectionOutcome> outcomes;
    outcomes.push_back(SectionOutcome::ofSummary(std::move(summary)));
    co_return outcomes;
  } catch (...) {
    error = std::current_exception();
  }
  const std::string window = chunk.timeWindow();
  if (splitDepth < configuration_.maxSplitDepth && contextWindowExceeded(error)) {
    if (auto halves = chunk.split()) {
      log().debug("[MapReduce] Section {} was too large for the model; splitting it", pub(window));
      co_return co_await summarizeHalves(std::move(*halves), request, isLocal, splitDepth, task, mode,
                                         std::move(parameters));
    }
  }
  if (task == LLMGenerationTask::summary && !stopsTheRun(error)) {
    log().debug("[MapReduce] Section {} left out: {}", pub(window), platform::failure(error));
    std::vector<SectionOutcome> outcomes;
    outcomes.push_back(SectionOutcome::skipped(window, error, !declined(error)));
    co_return outcomes;
  }
  std::rethrow_exception(error);
}

asio::awaitable<std::vector<MapReduceSummarizer::SectionOutcome>> MapReduceSummarizer::summarizeHalves(
    std::pair<TranscriptChunk, TranscriptChunk> halves, const MapRequest& request, bool isLocal,
    std::int64_t splitDepth, LLMGenerationTask task, LLMExecutionMode mode, GenerationParameters parameters) {
  std::vector<SectionOutcome> outcomes;
  for (TranscriptChunk* half : {&halves.first, &halves.second}) {
    GenerationParameters g = parameters;
    TranscriptChunk h = std::move(*half);
    auto part = co_await summarizeSection(std::move(h), request, isLocal, splitDepth + 1, task, mode, std::move(g));
    co_await checkCancelled();
    for (auto& outcome : part) outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}

namespace {

// The stop rule over outcomes in order: the error of the third unexplained skip in a row.
struct StopRule {
  int count = 0;
  std::exception_ptr apply(const MapReduceSummarizer::SectionOutcome& outcome) {
    if (outcome.summarized) {
      count = 0;
    } else if (outcome.unexplained && ++count > 2) {
      return outcome.error;
    }
    return nullptr;
  }
};

MapResult resultOf(const std::vector<MapReduceSummarizer::SectionOutcome>& outcomes) {
  MapResult result;
  std::exception_ptr firstSkip;
  for (const auto& outcome : outcomes) {
    if (outcome.summarized) {
      result.summaries.push_back(outcome.summary);
    } else {
      result.skippedTimeWindows.push_back(outcome.timeWindow);
      if (!firstSkip) firstSkip = outcome.error;
    }
  }
  if (result.summaries.empty() && firstSkip) std::rethrow_exception(firstSkip);
  return result;
}

}  // namespace

asio::awaitable<MapResult> MapReduceSummarizer::runMap(std::vector<TranscriptChunk> chunks, MapRequest request,
                                                       LLMGenerationTask task, LLMExecutionMode mode,
                                                       GenerationParameters parameters) {
  if (chunks.empty()) co_return MapResult{};
  auto kind = co_await summarizer::backend(*engine_);
  co_await checkCancelled();
  std::vector<SectionOutcome> all;
  StopRule rule;
  if (SummarizerEngine::isLocal(kind)) {
    for (auto& chunk : chunks) {
      std::string window = chunk.timeWindow();
      GenerationParameters g = parameters;
      auto outcomes = co_await summarizeSection(std::move(chunk), request, true, 0, task, mode, std::move(g));
      co_await checkCancelled();
      for (auto& outcome : outcomes) {
        if (auto stop = rule.apply(outcome)) std::rethrow_exception(stop);
        all.push_back(std::move(outcome));
      }
      summarizer::log().debug("Summarized chunk {}", window);
    }
    co_return resultOf(all);
  }

  // Hosted: a sliding window of children on this executor; outcomes kept by chunk index.
  const std::size_t count = chunks.size();
  const auto limit = static_cast<std::size_t>(std::clamp<std::int64_t>(configuration_.apiMapConcurrency, 1, 64));
  const std::size_t width = std::min(count, limit);
  log().debug("[MapReduce] Parallel map: {} chunks, concurrency={}", count, width);
  auto executor = co_await asio::this_coro::executor;
  using Done = asio::experimental::channel<void(asio::error_code, std::size_t)>;
  Done done(executor, count);
  std::vector<std::optional<std::vector<SectionOutcome>>> slots(count);
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals(count);
  std::size_t started = 0, running = 0, known = 0;
  std::exception_ptr failure;

  auto start = [&](std::size_t index) {
    signals[index] = std::make_unique<asio::cancellation_signal>();
    auto child = [this, &slots, &failures, &done, &request, &chunks, &parameters, index, task,
                  mode]() -> asio::awaitable<void> {
      try {
        TranscriptChunk c = chunks[index];
        GenerationParameters g = parameters;
        slots[index] = co_await summarizeSection(std::move(c), request, false, 0, task, mode, std::move(g));
      } catch (...) {
        failures[index] = std::current_exception();
      }
      done.try_send(asio::error_code{}, index);
    };
    platform::spawn(executor, std::move(child), asio::bind_cancellation_slot(signals[index]->slot(), asio::detached));
    ++started;
    ++running;
  };
  auto cancelRunning = [&] {
    for (std::size_t i = 0; i < started; ++i)
      if (signals[i] && !slots[i] && !failures[i]) signals[i]->emit(asio::cancellation_type::terminal);
  };

  for (std::size_t i = 0; i < width; ++i) start(i);
  while (running > 0) {
    std::size_t index = 0;
    std::exception_ptr waitError;
    try {
      index = co_await done.async_receive(asio::use_awaitable);
    } catch (...) {
      waitError = std::current_exception();
    }
    if (waitError) {
      // This run was cancelled: stop the children, wait for every one of them, then end.
      if (!failure) failure = waitError;
      cancelRunning();
      co_await asio::this_coro::reset_cancellation_state();
      while (running > 0) {
        co_await done.async_receive(asio::use_awaitable);
        --running;
      }
      break;
    }
    --running;
    if (failures[index] && !failure) {
      failure = failures[index];
      cancelRunning();
    }
    // Apply the stop rule to what is known in order; once it ends the run, start nothing more.
    while (!failure && known < count && slots[known]) {
      for (auto& outcome : *slots[known]) {
        if (auto stop = rule.apply(outcome)) {
          failure = stop;
          break;
        }
        all.push_back(outcome);
      }
      ++known;
      if (failure) cancelRunning();
    }
    if (!failure && started < count) start(started);
  }
  if (failure) std::rethrow_exception(failure);
  co_return resultOf(all);
}

asio::awaitable<std::string> MapReduceSummarizer::reduceSections(std::vector<ChunkSummary> summaries,
                                                                 std::string prompt,
                                                                 std::optional<std::string> systemPrompt,
                                                                 std::int64_t depth, LLMGenerationTask task,
                                                                 LLMExecutionMode mode,
                                                                 GenerationParameters parameters) {
  const std::size_t n = summaries.size();
  if (n == 0) co_return std::string();
  if (n == 1) co_return summaries.front().summary;
  const std::string combined = combine(summaries);
  bool fit = co_await summarizer::fits(*engine_, prompt, combined, systemPrompt, parameters, task);
  co_await checkCancelled();
  bool exceeded = false;
  if (fit) {
    std::exception_ptr error;
    try {
      std::string p = prompt;
      std::string c = combined;
      std::optional<std::string> s = systemPrompt;
      GenerationParameters g = parameters;
      co_return co_await collect(std::move(p), std::move(c), std::move(s), std::move(g), task, mode);
    } catch (...) {
      error = std::current_exception();
    }
    if (task == LLMGenerationTask::summary && declined(error)) {
      log().debug("[MapReduce] The model declined to combine {} sections; keeping them as they are", n);
      co_return unmerged(summaries);
    }
    if (!contextWindowExceeded(error)) std::rethrow_exception(error);
    exceeded = true;
  }
  if (depth >= configuration_.maxReduceDepth) {
    log().debug("[MapReduce] Reduce depth cap reached ({}); returning {} sections unmerged", depth, n);
    co_return unmerged(summaries);
  }
  static const std::string mergePrompt =
      "Merge these section summaries into a single dense section summary.\nPreserve key decisions, topics, action "
      "items, and speaker attributions.\nAvoid repetition. Do not invent content.";
  std::int64_t budget = co_await summarizer::capacity(*engine_, mergePrompt, systemPrompt, parameters, task);
  co_await checkCancelled();
  std::vector<std::vector<ChunkSummary>> groups;
  std::vector<ChunkSummary> open;
  std::int64_t sum = 0;
  for (const auto& summary : summaries) {
    std::string block = "=== Section " + std::to_string(open.size() + 1) + " (" + summary.timeWindow + ") ===\n" +
                        summary.summary;
    std::int64_t t = co_await summarizer::countTokens(*engine_, block);
    co_await checkCancelled();
    if (!open.empty() && sum + t > budget) {
      groups.push_back(std::move(open));
      open.clear();
      sum = 0;
    }
    open.push_back(summary);
    sum += t;
  }
  groups.push_back(std::move(open));
  if (groups.size() == n || (groups.size() == 1 && exceeded)) {
    std::vector<ChunkSummary> first(summaries.begin(), summaries.begin() + static_cast<std::ptrdiff_t>(n / 2));
    std::vector<ChunkSummary> second(summaries.begin() + static_cast<std::ptrdiff_t>(n / 2), summaries.end());
    groups.clear();
    groups.push_back(std::move(first));
    groups.push_back(std::move(second));
  }
  log().debug("[MapReduce] Hierarchical reduce depth={}, {} summaries -> {} batches", depth, n, groups.size());
  std::vector<ChunkSummary> merged;
  for (auto& group : groups) {
    if (group.size() == 1) {
      merged.push_back(std::move(group.front()));
      continue;
    }
    std::string label = group.front().timeWindow + " \u2192 " + group.back().timeWindow;
    std::string p = mergePrompt;
    std::optional<std::string> s = systemPrompt;
    GenerationParameters g = parameters;
    std::string text = co_await reduceSections(std::move(group), std::move(p), std::move(s), depth + 1, task, mode,
                                               std::move(g));
    co_await checkCancelled();
    merged.push_back(ChunkSummary{platform::randomUUID(), std::move(label), std::move(text)});
  }
  if (merged.size() >= 2) {
    co_return co_await reduceSections(std::move(merged), std::move(prompt), std::move(systemPrompt), depth + 1, task,
                                      mode, std::move(parameters));
  }
  const std::string single = combine(merged);
  bool singleFits = co_await summarizer::fits(*engine_, prompt, single, systemPrompt, parameters, task);
  co_await checkCancelled();
  if (!singleFits) co_return merged.front().summary;
  std::exception_ptr error;
  try {
    std::string p = prompt;
    std::string c = single;
    std::optional<std::string> s = systemPrompt;
    GenerationParameters g = parameters;
    co_return co_await collect(std::move(p), std::move(c), std::move(s), std::move(g), task, mode);
  } catch (...) {
    error = std::current_exception();
  }
  if (task == LLMGenerationTask::summary && declined(error)) {
    log().debug("[MapReduce] The model declined to combine 1 sections; keeping them as they are");
    co_return unmerged(merged);
  }
  if (contextWindowExceeded(error)) co_return merged.front().summary;
  std::rethrow_exception(error);
}

bool MapReduceSummarizer::exceedsRollingThreshold(std::int64_t transcriptTokens, LLMGenerationTask task) const {
  return RollingSummaryConfiguration::appliesTo(task) && rolling().rollingThresholdTokens < transcriptTokens;
}

}  // namespace murmory::ai
