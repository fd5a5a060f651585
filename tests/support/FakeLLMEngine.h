#pragma once
// A scripted generation engine for the summarizer's and the retrieval pipeline's tests: the test sets
// the context window, the margin, the token counter and the backend kind (none: no model loaded),
// scripts each reply (pieces, an error, or a stream that never ends), and reads back every request
// (with its conversation history) and the most requests that were in flight at once.
// Replies arrive a few loop turns after the request, so concurrent requests really overlap.
#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/RAG/SummarizerEngine.h"

namespace murmory::testing {

class FakeLLMEngine : public ai::SummarizerEngine {
 public:
  struct Request {
    std::string prompt;
    std::string context;
    std::optional<std::string> systemPrompt;
    ai::GenerationParameters parameters;
    ai::LLMGenerationTask task = ai::LLMGenerationTask::summary;
    std::vector<ai::Message> conversationHistory;
  };
  struct Reply {
    std::vector<std::string> pieces;
    std::exception_ptr error;  // ends the stream after the pieces
    bool hang = false;         // never ends
    static Reply text(std::string t) { return {{std::move(t)}, nullptr, false}; }
    static Reply failure(std::exception_ptr e) { return {{}, std::move(e), false}; }
    template <class E>
    static Reply failure(E e) {
      return {{}, std::make_exception_ptr(std::move(e)), false};
    }
    static Reply hung() { return {{}, nullptr, true}; }
  };

  explicit FakeLLMEngine(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::optional<BackendKind> backend = BackendKind::mlx;
  std::int64_t window = 8192;
  std::int64_t margin = 32;
  std::function<std::int64_t(const std::string&)> counter = [](const std::string& text) {
    return static_cast<std::int64_t>((text.size() + 3) / 4);
  };
  // The reply to request k (from 0); the default says "- noted" for every request.
  std::function<Reply(const Request&, std::size_t k)> reply = [](const Request&, std::size_t) {
    return Reply::text("- noted");
  };
  // Loop turns before a reply's first piece.
  int latencyTurns = 3;

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  int maxInFlight() const {
    std::lock_guard lock(mutex_);
    return maxInFlight_;
  }
  int inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
  }

  static constexpr const char* header = "Relevant context from the meeting transcript:\n\n";

  asio::awaitable<std::optional<BackendKind>> currentBackend() override { co_return backend; }
  asio::awaitable<std::int64_t> tokenCount(std::string text) override { co_return counter(text); }
  asio::awaitable<std::int64_t> requestTokenCount(std::string prompt, std::string context,
                                                  std::optional<std::string> systemPrompt, std::vector<ai::Message>,
                                                  ai::LLMGenerationTask, bool) override {
    co_return count(prompt, context, systemPrompt);
  }
  asio::awaitable<std::int64_t> requestAllowance(ai::GenerationParameters parameters) override {
    co_return window - parameters.maxTokens - margin;
  }
  asio::awaitable<bool> requestFits(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    std::vector<ai::Message>, ai::GenerationParameters parameters,
                                    ai::LLMGenerationTask) override {
    co_return count(prompt, context, systemPrompt) <= window - parameters.maxTokens - margin;
  }
  asio::awaitable<std::int64_t> contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                std::vector<ai::Message>, ai::GenerationParameters parameters,
                                                ai::LLMGenerationTask) override {
    std::int64_t room = window - parameters.maxTokens - margin - count(prompt, "", systemPrompt) - counter(header);
    co_return std::max<std::int64_t>(room, 0);
  }

  ai::TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                std::vector<ai::Message> history, ai::GenerationParameters parameters,
                                ai::LLMGenerationTask task, ai::LLMExecutionMode) override {
    auto pair = ai::TextStreamPair::make();
    Request request{std::move(prompt), std::move(context), std::move(systemPrompt), std::move(parameters), task,
                    std::move(history)};
    std::size_t k;
    {
      std::lock_guard lock(mutex_);
      k = requests_.size();
      requests_.push_back(request);
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
    }
    Reply scripted = reply(request, k);
    auto state = std::make_shared<bool>(false);  // ended
    auto end = [this, state] {
      std::lock_guard lock(mutex_);
      if (*state) return;
      *state = true;
      --inFlight_;
    };
    pair.continuation.onTermination(end);
    auto continuation = pair.continuation;
    if (scripted.hang) {
      std::lock_guard lock(mutex_);
      hung_.push_back(continuation);
      return std::move(pair.stream);
    }
    auto produce = [continuation, scripted, end, turns = latencyTurns,
                    executor = executor_]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < turns; ++i) co_await asio::post(executor, asio::use_awaitable);
      for (auto& piece : scripted.pieces) {
        continuation.yield(piece);
        co_await asio::post(executor, asio::use_awaitable);
      }
      end();
      if (scripted.error) {
        continuation.finish(scripted.error);
      } else {
        continuation.finish();
      }
    };
    asio::co_spawn(executor_, std::move(produce), asio::detached);
    return std::move(pair.stream);
  }

 private:
  std::int64_t count(const std::string& prompt, const std::string& context,
                     const std::optional<std::string>& systemPrompt) const {
    std::int64_t tokens = counter(systemPrompt.value_or("")) + counter(prompt);
    if (!context.empty()) tokens += counter(header) + counter(context);
    return tokens;
  }

  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<ai::TextStreamContinuation> hung_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

}  // namespace murmory::testing
