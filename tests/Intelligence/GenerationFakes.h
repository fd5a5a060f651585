#pragma once
// Test doubles for the generation engine: a scripted on-device backend, a scripted local model,
// and helpers to run the engine's coroutines on a test-owned context.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Intelligence/RAG/AppleFoundationModelGenerating.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/LocalLanguageModel.h"
#include "support/TempFolder.h"
#include "Platform/UserDefaults.h"
#include "PlatformRuntime/LoopbackServer.h"

namespace murmory::ai::testing {

using murmory::testing::runCoroutine;

// Everything a consumer saw of a stream.
struct StreamResult {
  std::vector<std::string> pieces;
  std::exception_ptr error;
  std::string joined() const {
    std::string text;
    for (const auto& p : pieces) text += p;
    return text;
  }
};

inline asio::awaitable<StreamResult> drain(TextStream stream) {
  StreamResult result;
  try {
    while (auto piece = co_await stream.next()) result.pieces.push_back(std::move(*piece));
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

template <class E>
const E* errorAs(const std::exception_ptr& error, E& storage) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    storage = e;
    return &storage;
  } catch (...) {
  }
  return nullptr;
}

inline std::string describe(const std::exception_ptr& error) {
  if (!error) return "(none)";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(unknown)";
  }
}

// An on-device backend whose window, counts and answers are set by the test.
class ScriptedAppleBackend : public AppleFoundationModelGenerating {
 public:
  std::int64_t window = 4096;
  // Count of a request; none gives no count.
  std::function<std::optional<std::int64_t>(const std::string& prompt, const std::string& instructions)> requestCount;
  std::vector<std::string> pieces{"Hello", " world"};
  std::exception_ptr failure;

  struct Call {
    std::string prompt;
    std::string instructions;
    GenerationParameters parameters;
    LLMGenerationTask task;
    LLMExecutionMode mode;
  };
  std::vector<Call> calls;
  std::vector<std::string> countedPrompts;

  asio::awaitable<AppleModelAvailability> availability() override { co_return AppleModelAvailability::available(); }
  asio::awaitable<std::int64_t> contextSize() override { co_return window; }
  asio::awaitable<std::optional<std::int64_t>> tokenCount(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::int64_t>> requestTokenCount(std::string prompt, std::string instructions,
                                                                 LLMGenerationTask) override {
    countedPrompts.push_back(prompt);
    if (!requestCount) co_return std::nullopt;
    co_return requestCount(prompt, instructions);
  }
  TextStream generate(std::string prompt, std::string instructions, GenerationParameters parameters,
                      LLMGenerationTask task, LLMExecutionMode mode) override {
    calls.push_back({prompt, instructions, parameters, task, mode});
    auto pair = TextStreamPair::make();
    for (const auto& p : pieces) pair.continuation.yield(p);
    pair.continuation.finish(failure);
    return std::move(pair.stream);
  }
};

// A local model: one token per byte; each generation hands out the scripted chunks, then ends.
class ScriptedLocalModel : public localmodel::LanguageModel {
 public:
  explicit ScriptedLocalModel(std::vector<std::string> chunks, std::uint32_t context = 8192)
      : chunks_(std::move(chunks)), context_(context) {}

  std::optional<localmodel::Token> endOfSequence = 256;
  std::string endOfSequenceText;  // what the end-of-sequence token decodes to
  // When set, generate() waits for a stop after the first chunk (a model that never ends).
  bool endless = false;

  std::string architecture() const override { return "scripted"; }
  std::uint32_t contextLength() const override { return context_; }
  int vocabularySize() const override { return 257; }
  std::vector<localmodel::Token> tokenize(std::string_view text, bool, bool) const override {
    return std::vector<localmodel::Token>(text.begin(), text.end());
  }
  std::size_t countTokens(std::string_view text) const override { return text.size(); }
  std::string detokenize(std::span<const localmodel::Token> tokens, bool renderControlTokens) const override {
    std::string text;
    for (auto t : tokens) {
      if (t == 256) {
        if (renderControlTokens) text += endOfSequenceText;
        continue;
      }
      text += std::string(1, static_cast<char>(t));
    }
    return text;
  }
  std::vector<localmodel::Token> endOfGenerationTokens() const override { return {256}; }
  std::optional<localmodel::Token> endOfSequenceToken() const override { return endOfSequence; }
  std::string applyChatTemplate(const std::vector<localmodel::ChatMessage>& messages, bool) const override {
    std::string text;
    for (const auto& m : messages) text += "<|" + m.role + "|>" + m.content + "\n";
    return text + "<|assistant|>";
  }
  localmodel::GenerationResult generate(std::string_view prompt, const localmodel::SamplingParameters& parameters,
                                        const PieceHandler& onPiece, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      prompts_.emplace_back(prompt);
      sampling_.push_back(parameters);
    }
    if (prompt.size() >= context_) {
      throw localmodel::LanguageModelError(localmodel::LanguageModelErrorCode::promptTooLong, "The prompt is too long.");
    }
    localmodel::GenerationResult result;
    for (const auto& chunk : chunks_) {
      if (stop.stop_requested()) {
        result.end = localmodel::GenerationEnd::stopped;
        return result;
      }
      ++result.generatedTokens;
      if (!onPiece(chunk)) {
        result.end = localmodel::GenerationEnd::stopped;
        return result;
      }
      if (endless) {
        std::unique_lock lock(mutex_);
        startedEndless_ = true;
        changed_.notify_all();
        std::condition_variable_any wake;
        wake.wait(lock, stop, [] { return false; });
        stoppedByToken_ = stop.stop_requested();
        changed_.notify_all();
        result.end = localmodel::GenerationEnd::stopped;
        return result;
      }
    }
    return result;
  }

  std::vector<std::string> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<localmodel::SamplingParameters> sampling() const {
    std::lock_guard lock(mutex_);
    return sampling_;
  }
  // Waits until an endless generation has been stopped by its token.
  bool waitStopped(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stoppedByToken_; });
  }

 private:
  std::vector<std::string> chunks_;
  std::uint32_t context_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> prompts_;
  std::vector<localmodel::SamplingParameters> sampling_;
  bool startedEndless_ = false;
  bool stoppedByToken_ = false;
};

// An engine on a test-owned context with no identity, no proxy and loopback endpoints.
struct EngineFixture {
  murmory::testing::TempFolder folder;
  platform::UserDefaults settings{folder / "settings.json"};
  asio::io_context context;
  std::optional<UserIdentity> identity;
  std::vector<std::string> rejectedTokens;
  std::shared_ptr<LLMEngine> engine;

  explicit EngineFixture(platform::ServiceEndpoints endpoints = {}, std::shared_ptr<platform::HttpClient> session = nullptr,
                         std::function<void(platform::UserDefaults&)> configure = {},
                         std::size_t maxReplyBytes = 4u << 20) {
    if (configure) configure(settings);
    LLMEngine::Dependencies dependencies;
    dependencies.urlSession = std::move(session);
    dependencies.onCloudSessionRejected = [this](std::string token) -> asio::awaitable<void> {
      rejectedTokens.push_back(token);
      co_return;
    };
    dependencies.userIdentity = [this] { return identity; };
    dependencies.defaults = &settings;
    dependencies.endpoints = std::move(endpoints);
    dependencies.executor = context.get_executor();
    dependencies.maxReplyBytes = maxReplyBytes;
    engine = LLMEngine::create(std::move(dependencies));
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return runCoroutine(context, std::move(operation));
  }
  StreamResult stream(std::string prompt, GenerationParameters parameters = GenerationParameters::chat,
                      std::vector<Message> history = {}, std::string context = "",
                      std::optional<std::string> systemPrompt = std::nullopt,
                      LLMGenerationTask task = LLMGenerationTask::chat,
                      LLMExecutionMode mode = LLMExecutionMode::interactive) {
    auto s = engine->generateStream(std::move(prompt), std::move(context), std::move(systemPrompt), std::move(history),
                                    std::move(parameters), task, mode);
    return run(drain(std::move(s)));
  }
};

// Serves `chunks` as one server-sent event stream (each chunk written on its own).
inline void serveEvents(httplib::Response& response, std::vector<std::string> chunks) {
  response.set_chunked_content_provider("text/event-stream",
                                        [chunks = std::move(chunks)](std::size_t, httplib::DataSink& sink) {
                                          for (const auto& chunk : chunks) {
                                            if (!sink.write(chunk.data(), chunk.size())) return false;
                                          }
                                          sink.done();
                                          return true;
                                        });
}

// One OpenAI-compatible stream event carrying `content`.
inline std::string openAIEvent(const std::string& content) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

}  // namespace murmory::ai::testing
