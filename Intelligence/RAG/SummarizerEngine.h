#pragma once
// What the long-meeting summarizer uses of the text generation engine: the kind of the active
// backend, token counts and the request measure, and the reply stream. The app hands it the one
// LLMEngine (makeSummarizerEngine); tests script one.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/TextStream.h"

namespace murmory::ai {

class LLMEngine;

class SummarizerEngine {
 public:
  enum class BackendKind { appleFoundationModels, openAI, gemini, murmoryCloud, mlx };
  virtual ~SummarizerEngine() = default;

  virtual asio::awaitable<std::optional<BackendKind>> currentBackend() = 0;
  virtual asio::awaitable<std::int64_t> tokenCount(std::string text) = 0;
  virtual asio::awaitable<std::int64_t> requestTokenCount(std::string prompt, std::string context,
                                                          std::optional<std::string> systemPrompt,
                                                          std::vector<Message> conversationHistory,
                                                          LLMGenerationTask task, bool includeUserContext) = 0;
  virtual asio::awaitable<std::int64_t> requestAllowance(GenerationParameters parameters) = 0;
  virtual asio::awaitable<bool> requestFits(std::string prompt, std::string context,
                                            std::optional<std::string> systemPrompt,
                                            std::vector<Message> conversationHistory, GenerationParameters parameters,
                                            LLMGenerationTask task) = 0;
  // Never below 0.
  virtual asio::awaitable<std::int64_t> contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                        std::vector<Message> conversationHistory,
                                                        GenerationParameters parameters, LLMGenerationTask task) = 0;
  virtual TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    std::vector<Message> conversationHistory, GenerationParameters parameters,
                                    LLMGenerationTask task, LLMExecutionMode executionMode) = 0;

  // The on-device model and a local model are local; the hosted backends and none are not.
  static bool isLocal(const std::optional<BackendKind>& kind) {
    return kind && (*kind == BackendKind::appleFoundationModels || *kind == BackendKind::mlx);
  }
};

std::shared_ptr<SummarizerEngine> makeSummarizerEngine(std::shared_ptr<LLMEngine> engine);

}  // namespace murmory::ai
