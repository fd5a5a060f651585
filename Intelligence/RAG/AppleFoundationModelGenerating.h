#pragma once
// The one interface through which everything reaches the on-device system language model. Implementations hold no mutable state and
// may be shared between threads; holders keep them as shared references.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Intelligence/RAG/AppleModelAvailability.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/TextStream.h"

namespace murmory::ai {

class AppleFoundationModelGenerating {
 public:
  virtual ~AppleFoundationModelGenerating() = default;

  // Whether the on-device model can be used now, and if not, why.
  virtual asio::awaitable<AppleModelAvailability> availability() = 0;
  // The model's context window in tokens; 4096 when the model cannot be asked.
  virtual asio::awaitable<std::int64_t> contextSize() = 0;
  // The exact count of `text` as a prompt; absent when no exact count can be had.
  virtual asio::awaitable<std::optional<std::int64_t>> tokenCount(std::string text) = 0;
  // The exact count of the whole request, the output schema of guided tasks included.
  virtual asio::awaitable<std::optional<std::int64_t>> requestTokenCount(std::string prompt, std::string instructions,
                                                                         LLMGenerationTask task) = 0;
  // Returns at once; the answer arrives as pieces. Every failure ends the stream with an
  // AppleFoundationModelBackendError; dropping the stream cancels the generation.
  virtual TextStream generate(std::string prompt, std::string instructions, GenerationParameters parameters,
                              LLMGenerationTask task, LLMExecutionMode executionMode) = 0;
};

}  // namespace murmory::ai
