// Prompt assembly and context budgeting of the engine.
#include <algorithm>

#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {
const std::string kContextHeader = "Relevant context from the meeting transcript:\n";
const std::string kContextCapacityHeader = "Relevant context from the meeting transcript:\n\n";
constexpr std::int64_t kCloudWindow = 51200;
constexpr std::int64_t kLocalModelWindow = 8192;
constexpr std::int64_t kNoBackendWindow = 4096;
}  // namespace

std::string LLMEngine::effectiveInstructions(const std::optional<std::string>& systemPrompt,
                                             bool includeUserContext) const {
  std::string instructions = systemPrompt ? *systemPrompt : defaultInstructions;
  if (includeUserContext) {
    if (auto identity = dependencies_.userIdentity()) instructions += "\n\n" + identity->promptLine();
  }
  return instructions;
}

std::string LLMEngine::buildLocalUserPrompt(std::string_view userQuery, std::string_view context,
                                            const std::vector<Message>& conversationHistory) {
  std::vector<std::string> sections;
  if (!context.empty()) sections.push_back(kContextHeader + std::string(context));
  if (!conversationHistory.empty()) {
    std::string history = "Conversation history:\n";
    for (std::size_t i = 0; i < conversationHistory.size(); ++i) {
      const auto& message = conversationHistory[i];
      if (i > 0) history += "\n";
      history += (message.role == Message::Role::assistant ? "Assistant: " : "User: ") + message.content;
    }
    sections.push_back(std::move(history));
  }
  sections.push_back("User question: " + std::string(userQuery));
  std::string prompt;
  for (std::size_t i = 0; i < sections.size(); ++i) prompt += (i ? "\n\n" : "") + sections[i];
  return prompt;
}

std::int64_t LLMEngine::estimatedTokenCount(std::string_view text, const std::optional<Backend>& backend) {
  if (backend && backend->isCloud()) {
    return (static_cast<std::int64_t>(platform::unicode::characterCount(text)) + 3) / 4;
  }
  return (2 * static_cast<std::int64_t>(text.size()) + 4) / 5;
}

std::int64_t LLMEngine::safetyMargin(std::int64_t window) { return window >= 1600 ? window / 50 : 32; }

asio::awaitable<std::int64_t> LLMEngine::windowFor(const std::optional<Backend>& backend) {
  if (!backend) co_return kNoBackendWindow;
  if (const auto* apple = std::get_if<Backend::AppleFoundationModels>(&backend->value)) {
    co_return co_await apple->backend->contextSize();
  }
  if (backend->isCloud()) co_return kCloudWindow;
  co_return kLocalModelWindow;
}

asio::awaitable<std::optional<std::int64_t>> LLMEngine::mlxTokenCount(const std::string& text) {
  auto lookUp = [this]() -> std::pair<std::shared_ptr<LocalModel>, TokenCounter> {
    if (!modelContainer_) return {};
    if (mlxTokenCounter_ && mlxTokenCounter_->first == modelContainer_) return *mlxTokenCounter_;
    // The tokenizer lives in the loaded model: the counter is bound to it once per model.
    std::weak_ptr<LocalModel> weak = modelContainer_;
    TokenCounter counter = [weak](std::string_view t) -> std::size_t {
      auto model = weak.lock();
      return model ? model->countTokens(t) : 0;
    };
    mlxTokenCounter_.emplace(modelContainer_, counter);
    return {modelContainer_, counter};
  };
  auto [model, counter] = co_await onStrand(std::move(lookUp));
  if (!model) co_return std::nullopt;
  // A long text is tokenized on a worker, off the engine's strand; the model stays held meanwhile.
  auto count = [model = std::move(model), counter = std::move(counter), text] {
    return static_cast<std::int64_t>(counter(text));
  };
  co_return co_await platform::offload(std::move(count));
}

asio::awaitable<std::int64_t> LLMEngine::tokenCountOn(const std::string& text, const std::optional<Backend>& backend) {
  if (!backend || backend->isCloud()) co_return estimatedTokenCount(text, backend);
  if (const auto* apple = std::get_if<Backend::AppleFoundationModels>(&backend->value)) {
    const auto count = co_await apple->backend->tokenCount(text);
    co_return count ? *count : estimatedTokenCount(text, backend);
  }
  const auto count = co_await mlxTokenCount(text);
  co_return count ? *count : estimatedTokenCount(text, backend);
}

asio::awaitable<std::int64_t> LLMEngine::requestCountOn(const std::optional<Backend>& backend,
                                                        const std::string& instructions, const std::string& userPrompt,
                                                        LLMGenerationTask task) {
  const auto estimate = [&] {
    return estimatedTokenCount(instructions, backend) + estimatedTokenCount(userPrompt, backend);
  };
  if (!backend || backend->isCloud()) co_return estimate();
  if (const auto* apple = std::get_if<Backend::AppleFoundationModels>(&backend->value)) {
    const auto count = co_await apple->backend->requestTokenCount(userPrompt, instructions, task);
    co_return count ? *count : estimate();
  }
  const std::string whole = instructions + "\n\n" + userPrompt;
  const auto count = co_await mlxTokenCount(whole);
  co_return count ? *count : estimate();
}

asio::awaitable<std::int64_t> LLMEngine::contextWindowTokens() {
  const Snapshot state = co_await snapshot();
  co_return co_await windowFor(state.backend);
}

asio::awaitable<std::int64_t> LLMEngine::tokenCount(std::string text) {
  const Snapshot state = co_await snapshot();
  co_return co_await tokenCountOn(text, state.backend);
}

asio::awaitable<std::int64_t> LLMEngine::requestTokenCount(std::string prompt, std::string context,
                                                           std::optional<std::string> systemPrompt,
                                                           std::vector<Message> conversationHistory,
                                                           LLMGenerationTask task, bool includeUserContext) {
  const Snapshot state = co_await snapshot();
  const std::string instructions = effectiveInstructions(systemPrompt, includeUserContext);
  const std::string userPrompt = buildLocalUserPrompt(prompt, context, conversationHistory);
  co_return co_await requestCountOn(state.backend, instructions, userPrompt, task);
}

asio::awaitable<std::int64_t> LLMEngine::requestAllowance(GenerationParameters parameters) {
  const std::int64_t window = co_await contextWindowTokens();
  co_return window - parameters.maxTokens - safetyMargin(window);
}

asio::awaitable<bool> LLMEngine::requestFits(std::string prompt, std::string context,
                                             std::optional<std::string> systemPrompt,
                                             std::vector<Message> conversationHistory,
                                             GenerationParameters parameters, LLMGenerationTask task) {
  const Snapshot state = co_await snapshot();
  const std::int64_t window = co_await windowFor(state.backend);
  const std::string instructions = effectiveInstructions(systemPrompt, parameters.includeUserContext);
  const std::string userPrompt = buildLocalUserPrompt(prompt, context, conversationHistory);
  const std::int64_t count = co_await requestCountOn(state.backend, instructions, userPrompt, task);
  co_return count <= window - parameters.maxTokens - safetyMargin(window);
}

asio::awaitable<std::int64_t> LLMEngine::contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                         std::vector<Message> conversationHistory,
                                                         GenerationParameters parameters, LLMGenerationTask task) {
  const Snapshot state = co_await snapshot();
  const std::int64_t window = co_await windowFor(state.backend);
  const std::int64_t allowance = window - parameters.maxTokens - safetyMargin(window);
  const std::string instructions = effectiveInstructions(systemPrompt, parameters.includeUserContext);
  const std::string userPrompt = buildLocalUserPrompt(prompt, "", conversationHistory);
  const std::int64_t base = co_await requestCountOn(state.backend, instructions, userPrompt, task);
  const std::int64_t header = co_await tokenCountOn(kContextCapacityHeader, state.backend);
  co_return std::max<std::int64_t>(0, allowance - base - header);
}

}  // namespace murmory::ai
