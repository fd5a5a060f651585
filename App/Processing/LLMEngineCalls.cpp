#include "App/Processing/LLMEngineCalls.h"

#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/TextStream.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::llmengine {

std::shared_ptr<ai::LLMEngine> createStandard() { return ai::LLMEngine::create(); }

asio::awaitable<bool> claimBackendActivation(ai::LLMEngine& engine, std::uint64_t token) {
  co_return co_await engine.claimBackendActivation(token);
}

asio::awaitable<bool> setOnDevice(ai::LLMEngine& engine, std::shared_ptr<ai::AppleFoundationModelGenerating> backend,
                                 std::uint64_t token) {
  co_return co_await engine.setAppleFoundationModelsBackend(std::move(backend), token);
}

asio::awaitable<bool> setLocalModel(ai::LLMEngine& engine, std::shared_ptr<platform::LanguageModel> model,
                                    std::uint64_t token) {
  co_return co_await engine.setMLXBackend(std::move(model), token);
}

asio::awaitable<bool> setOpenAI(ai::LLMEngine& engine, std::string apiKey,
                                std::optional<std::string> baseURL, std::string model, float temperature,
                                std::uint64_t token) {
  co_return co_await engine.setOpenAIBackend(std::move(apiKey), std::move(baseURL), std::move(model), temperature, token);
}

asio::awaitable<bool> setGemini(ai::LLMEngine& engine, std::string apiKey, std::string model,
                                float temperature, std::uint64_t token) {
  co_return co_await engine.setGeminiBackend(std::move(apiKey), std::move(model), temperature, token);
}

asio::awaitable<bool> setMurmoryCloud(ai::LLMEngine& engine, std::string userToken, std::uint64_t token) {
  co_return co_await engine.setMurmoryCloudBackend(std::move(userToken), token);
}

asio::awaitable<bool> unload(ai::LLMEngine& engine, std::uint64_t token) {
  co_return co_await engine.unload(token);
}

asio::awaitable<void> generate(ai::LLMEngine& engine, Generation generation,
                               std::function<void(std::string_view)> onPiece) {
  ai::GenerationParameters parameters;
  parameters.maxTokens = generation.maxTokens;
  parameters.temperature = generation.temperature;
  parameters.topP = generation.topP;
  parameters.stopSequences = std::move(generation.stopSequences);
  parameters.includeUserContext = generation.includeUserContext;
  const auto task = static_cast<ai::LLMGenerationTask>(generation.task);
  const auto mode = static_cast<ai::LLMExecutionMode>(generation.executionMode);
  ai::TextStream stream = engine.generateStream(std::move(generation.prompt), std::move(generation.context),
                                                 std::move(generation.systemPrompt),
                                                 std::move(generation.conversationHistory), std::move(parameters), task,
                                                 mode);
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) break;
    if (onPiece) onPiece(*piece);
  }
}

}  // namespace murmory::app::llmengine
