#pragma once
// The one interface through which everything reaches the on-device system language model, and
// the two small types that say whether it can be used. Implementations hold no mutable state and
// may be shared between threads; holders keep them as shared references.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/TextStream.h"

namespace murmory::ai {

enum class AppleModelUnavailableReason { unsupportedOS, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, unknown };

// The text form is the case name; building from text is exact and case-sensitive.
std::string_view textForm(AppleModelUnavailableReason reason);
std::optional<AppleModelUnavailableReason> unavailableReasonFromText(std::string_view text);
// What the application shows where it explains why the on-device model is not in use.
std::string userMessage(AppleModelUnavailableReason reason);
// In JSON a reason is its text form; any other value does not decode (nlohmann::json::other_error).
void to_json(nlohmann::json& json, AppleModelUnavailableReason reason);
void from_json(const nlohmann::json& json, AppleModelUnavailableReason& reason);

struct AppleModelAvailability {
  // Absent: available.
  std::optional<AppleModelUnavailableReason> unavailableReason;

  static AppleModelAvailability available() { return {}; }
  static AppleModelAvailability unavailable(AppleModelUnavailableReason reason) { return {reason}; }
  bool isAvailable() const { return !unavailableReason.has_value(); }
  bool operator==(const AppleModelAvailability&) const = default;
};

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
