#include "Intelligence/RAG/SummarizerEngine.h"

#include "Intelligence/RAG/LLMEngine.h"

namespace murmory::ai {

namespace {

class LiveSummarizerEngine : public SummarizerEngine {
 public:
  explicit LiveSummarizerEngine(std::shared_ptr<LLMEngine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<std::optional<BackendKind>> currentBackend() override {
    auto backend = co_await engine_->currentBackend();
    if (!backend) co_return std::nullopt;
    // The variant's order is the kinds' order.
    co_return static_cast<BackendKind>(backend->value.index());
  }
  asio::awaitable<std::int64_t> tokenCount(std::string text) override {
    co_return co_await engine_->tokenCount(std::move(text));
  }
  asio::awaitable<std::int64_t> requestTokenCount(std::string prompt, std::string context,
                                                  std::optional<std::string> systemPrompt,
                                                  std::vector<Message> history, LLMGenerationTask task,
                                                  bool includeUserContext) override {
    co_return co_await engine_->requestTokenCount(std::move(prompt), std::move(context), std::move(systemPrompt),
                                                  std::move(history), task, includeUserContext);
  }
  asio::awaitable<std::int64_t> requestAllowance(GenerationParameters parameters) override {
    co_return co_await engine_->requestAllowance(std::move(parameters));
  }
  asio::awaitable<bool> requestFits(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    std::vector<Message> history, GenerationParameters parameters,
                                    LLMGenerationTask task) override {
    co_return co_await engine_->requestFits(std::move(prompt), std::move(context), std::move(systemPrompt),
                                            std::move(history), std::move(parameters), task);
  }
  asio::awaitable<std::int64_t> contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                std::vector<Message> history, GenerationParameters parameters,
                                                LLMGenerationTask task) override {
    co_return co_await engine_->contextCapacity(std::move(prompt), std::move(systemPrompt), std::move(history),
                                                std::move(parameters), task);
  }
  TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                            std::vector<Message> history, GenerationParameters parameters, LLMGenerationTask task,
                            LLMExecutionMode mode) override {
    return engine_->generateStream(std::move(prompt), std::move(context), std::move(systemPrompt), std::move(history),
                                   std::move(parameters), task, mode);
  }

 private:
  std::shared_ptr<LLMEngine> engine_;
};

}  // namespace

std::shared_ptr<SummarizerEngine> makeSummarizerEngine(std::shared_ptr<LLMEngine> engine) {
  return std::make_shared<LiveSummarizerEngine>(std::move(engine));
}

}  // namespace murmory::ai
