#pragma once
// The LLM engine's operations that the generation front forwards, behind a header that names none
// of the engine's types, so the front's header stays light.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/RAG/GenerationTypes.h"

namespace murmory::ai {
class AppleFoundationModelGenerating;
class LLMEngine;
}  // namespace murmory::ai
namespace murmory::platform {
class LanguageModel;
}

namespace murmory::app::llmengine {

// The engine every caller uses: the standard session, account, identity and settings.
std::shared_ptr<ai::LLMEngine> createStandard();

asio::awaitable<bool> claimBackendActivation(ai::LLMEngine& engine, std::uint64_t token);
asio::awaitable<bool> setOnDevice(ai::LLMEngine& engine, std::shared_ptr<ai::AppleFoundationModelGenerating> backend,
                                 std::uint64_t token);
asio::awaitable<bool> setLocalModel(ai::LLMEngine& engine, std::shared_ptr<platform::LanguageModel> model,
                                    std::uint64_t token);
asio::awaitable<bool> setOpenAI(ai::LLMEngine& engine, std::string apiKey,
                                std::optional<std::string> baseURL, std::string model, float temperature,
                                std::uint64_t token);
asio::awaitable<bool> setGemini(ai::LLMEngine& engine, std::string apiKey, std::string model,
                                float temperature, std::uint64_t token);
asio::awaitable<bool> setMurmoryCloud(ai::LLMEngine& engine, std::string userToken, std::uint64_t token);
asio::awaitable<bool> unload(ai::LLMEngine& engine, std::uint64_t token);

struct Generation {
  std::string prompt;
  std::optional<std::string> systemPrompt;
  std::int64_t maxTokens = 2048;
  float temperature = 0.7f;
  float topP = 0.9f;
  int task = 3;  // the generation task's enumerator (summary, actionItems, title, chat)
  std::string context;
  std::vector<std::string> stopSequences;
  bool includeUserContext = true;
  int executionMode = 0;  // the execution mode's enumerator (interactive, background)
  std::vector<ai::Message> conversationHistory;  // earlier turns, oldest first
};
// The reply, piece by piece; throws the backend's error.
asio::awaitable<void> generate(ai::LLMEngine& engine, Generation generation,
                               std::function<void(std::string_view)> onPiece);

}  // namespace murmory::app::llmengine
