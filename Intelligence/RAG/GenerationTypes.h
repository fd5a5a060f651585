#pragma once
// The value types every generation caller shares: parameters and their presets, chat turns, the
// task and execution-mode tags, and the engine's error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

struct GenerationParameters {
  std::int64_t maxTokens = 2048;  // the most tokens the model may produce; kept free by the budget
  float temperature = 0.7f;
  float topP = 0.9f;
  std::vector<std::string> stopSequences;  // the answer ends where one occurs (each backend applies them)
  bool includeUserContext = true;          // the user's identity sentence joins the instructions

  GenerationParameters() = default;
  GenerationParameters(std::int64_t maxTokens, float temperature, float topP, std::vector<std::string> stopSequences,
                       bool includeUserContext)
      : maxTokens(maxTokens),
        temperature(temperature),
        topP(topP),
        stopSequences(std::move(stopSequences)),
        includeUserContext(includeUserContext) {}

  // Presets.
  static const GenerationParameters defaultPreset;
  static const GenerationParameters summary;
  static const GenerationParameters actionItems;
  static const GenerationParameters title;
  static const GenerationParameters chat;

  GenerationParameters withoutUserContext() const {
    GenerationParameters copy = *this;
    copy.includeUserContext = false;
    return copy;
  }

  bool operator==(const GenerationParameters&) const = default;
};

// One turn of a conversation history.
struct Message {
  enum class Role { system, user, assistant };
  Role role = Role::user;
  std::string content;

  // "system", "user" or "assistant" exactly; anything else is no role.
  static std::optional<Role> roleFromString(std::string_view text);
  static std::string_view roleName(Role role);

  bool operator==(const Message&) const = default;
};

enum class LLMGenerationTask { summary, actionItems, title, chat };
enum class LLMExecutionMode { interactive, background };

std::string_view taskName(LLMGenerationTask task);
// The task's work as a person reads it, who waits for it: "a summary", "a title"...
std::string workName(LLMGenerationTask task);

enum class LLMErrorCode { generationFailed, invalidConfiguration, networkError, streamingError, modelNotLoaded };

// The engine's error; what() is the user-facing description, detail() the message it carries.
class LLMError : public platform::TypedError<LLMErrorCode> {
 public:
  static LLMError generationFailed(const std::string& message) {
    return LLMError(LLMErrorCode::generationFailed, "Generation failed: " + message, message);
  }
  static LLMError invalidConfiguration(const std::string& message) {
    return LLMError(LLMErrorCode::invalidConfiguration, "Invalid configuration: " + message, message);
  }
  static LLMError networkError(const std::string& message) {
    return LLMError(LLMErrorCode::networkError, "Network error: " + message, message);
  }
  static LLMError streamingError(const std::string& message) {
    return LLMError(LLMErrorCode::streamingError, "Streaming error: " + message, message);
  }
  static LLMError modelNotLoaded() { return LLMError(LLMErrorCode::modelNotLoaded, "No model is currently loaded.", ""); }

  const std::string& detail() const { return detail_; }

 private:
  LLMError(LLMErrorCode code, const std::string& description, std::string detail)
      : TypedError(code, description), detail_(std::move(detail)) {}
  std::string detail_;
};

}  // namespace murmory::ai
