#pragma once
// What the AI service needs of the generation front (the engine that holds the active backend and
// streams replies): versioned backend changes and generation. The app wires the engine behind it;
// tests pass a fake. Every backend change takes an activation token, and the front refuses a token
// older than the newest it accepted, so a late, overtaken activation cannot install its backend.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/RAG/AIServiceTypes.h"
#include "Platform/Runtime/LanguageModel.h"

namespace murmory::ai {

struct GenerationRequest {
  std::string prompt;
  std::optional<std::string> systemPrompt;
  int maxTokens = 2048;
  float temperature = 0.7f;
  float topP = 0.9f;
  LLMGenerationTask task = LLMGenerationTask::chat;
  // The transcript text the prompt is about, set apart from the prompt; empty for none.
  std::string context{};
  std::vector<std::string> stopSequences{};
  bool includeUserContext = true;
  LLMExecutionMode executionMode = LLMExecutionMode::interactive;
  // Earlier turns of a chat, oldest first.
  std::vector<Message> conversationHistory{};
};

class GenerationFront {
 public:
  virtual ~GenerationFront() = default;
  virtual asio::awaitable<bool> claimBackendActivation(std::uint64_t token) = 0;
  virtual asio::awaitable<bool> setOnDeviceBackend(std::uint64_t token) = 0;
  virtual asio::awaitable<bool> setLocalModelBackend(std::shared_ptr<platform::LanguageModel> model, std::uint64_t token) = 0;
  virtual asio::awaitable<bool> setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL, std::string model,
                                                 float temperature, std::uint64_t token) = 0;
  virtual asio::awaitable<bool> setGeminiBackend(std::string apiKey, std::string model, float temperature,
                                                 std::uint64_t token) = 0;
  virtual asio::awaitable<bool> setMurmoryCloudBackend(std::string userToken, std::uint64_t token) = 0;
  virtual asio::awaitable<bool> unload(std::uint64_t token) = 0;
  // The active backend's reply, piece by piece. Cancelling the awaiting coroutine stops the
  // generation (the backend stops decoding). Throws the backend's error.
  virtual asio::awaitable<void> generate(GenerationRequest request, std::function<void(std::string_view)> onPiece) = 0;
};

// Whether the system's on-device model can be used now. The application asks its on-device
// backend (on Linux the stand-in over the installed local model); without one it is unavailable
// (unsupportedOS). A generation on that backend fails with AppleFoundationModelBackendError.
class OnDeviceModel {
 public:
  virtual ~OnDeviceModel() = default;
  virtual asio::awaitable<AppleModelAvailability> availability() = 0;
};

class UnavailableOnDeviceModel : public OnDeviceModel {
 public:
  asio::awaitable<AppleModelAvailability> availability() override { co_return AppleModelAvailability::unavailable(AppleModelUnavailableReason::unsupportedOS); }
};

}  // namespace murmory::ai
