#pragma once
// The summarizer's engine calls in a form safe to await (arguments bound by reference, copied
// inside), its cancellation check and its debug log. Private to the summarizer's sources.
#include <asio.hpp>

#include <string>

#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

namespace murmory::ai::summarizer {

// The summarizer's log; its diagnostic lines are at debug level.
const platform::Logger& log();

asio::awaitable<void> checkCancelled();

inline asio::awaitable<std::int64_t> countTokens(SummarizerEngine& engine, const std::string& text) {
  std::string copy = text;
  co_return co_await engine.tokenCount(std::move(copy));
}

inline asio::awaitable<std::int64_t> capacity(SummarizerEngine& engine, const std::string& prompt,
                                              const std::optional<std::string>& systemPrompt,
                                              const GenerationParameters& parameters, LLMGenerationTask task) {
  std::string p = prompt;
  std::optional<std::string> s = systemPrompt;
  std::vector<Message> history;
  GenerationParameters g = parameters;
  std::int64_t room = co_await engine.contextCapacity(std::move(p), std::move(s), std::move(history), std::move(g), task);
  co_return room < 0 ? 0 : room;
}

inline asio::awaitable<bool> fits(SummarizerEngine& engine, const std::string& prompt, const std::string& context,
                                  const std::optional<std::string>& systemPrompt,
                                  const GenerationParameters& parameters, LLMGenerationTask task) {
  std::string p = prompt;
  std::string c = context;
  std::optional<std::string> s = systemPrompt;
  std::vector<Message> history;
  GenerationParameters g = parameters;
  co_return co_await engine.requestFits(std::move(p), std::move(c), std::move(s), std::move(history), std::move(g),
                                        task);
}

inline asio::awaitable<std::optional<SummarizerEngine::BackendKind>> backend(SummarizerEngine& engine) {
  co_return co_await engine.currentBackend();
}

bool declinedByModel(const std::exception_ptr& error);
bool contextWindowExceeded(const std::exception_ptr& error);
std::string describe(const std::exception_ptr& error);

}  // namespace murmory::ai::summarizer

namespace murmory::ai {

template <class T>
asio::awaitable<T> MapReduceSummarizer::limited(asio::awaitable<T> operation) {
  try {
    co_return co_await platform::withTimeout(std::move(operation), configuration_.runLimit);
  } catch (const platform::ConcurrencyError& e) {
    if (e.code() != platform::ConcurrencyErrorCode::timedOut) throw;
  }
  summarizer::log().debug("[MapReduce] Run limit reached; stopping the run");
  throw SummarizationError::runTimedOut();
}

}  // namespace murmory::ai
