#pragma once
// The local language model as the engine sees it. This mirrors, name for name, the platform's
// LanguageModel interface (llama.cpp behind it), which is being built beside this code; once it is
// in the tree this file becomes
//   #include "Platform/Runtime/LanguageModel.h"
//   namespace murmory::ai { namespace localmodel = murmory::platform; }
// and nothing else changes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai::localmodel {

enum class LanguageModelErrorCode {
  fileUnreadable,
  invalidModelFile,
  unsupportedModel,
  missingChatTemplate,
  cancelled,
  promptTooLong,  // the prompt leaves no room in the context window
  invalidToken,
  invalidArgument,
  generationFailed,
  unavailable,
};

class LanguageModelError : public platform::TypedError<LanguageModelErrorCode> {
 public:
  using TypedError::TypedError;
};

using Token = std::int32_t;

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct SamplingParameters {
  int maxTokens = 512;
  double temperature = 0;  // 0: greedy; above 0, temperature then top-p
  double topP = 1;
  std::uint32_t seed = 0;
};

enum class GenerationEnd { endOfGeneration, maxTokens, contextFull, stopped };

struct GenerationResult {
  GenerationEnd end = GenerationEnd::endOfGeneration;
  int promptTokens = 0;
  int generatedTokens = 0;
};

// Safe for concurrent use; one generation at a time, each from an empty memory. Every call blocks.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  virtual std::string architecture() const = 0;
  virtual std::uint32_t contextLength() const = 0;
  virtual int vocabularySize() const = 0;
  virtual std::vector<Token> tokenize(std::string_view text, bool addSpecial = false, bool parseSpecial = true) const = 0;
  virtual std::size_t countTokens(std::string_view text) const = 0;
  // Control tokens are left out unless `renderControlTokens` (then the end of sequence reads as its
  // own text, e.g. "<|endoftext|>").
  virtual std::string detokenize(std::span<const Token> tokens, bool renderControlTokens = false) const = 0;
  virtual std::vector<Token> endOfGenerationTokens() const = 0;
  virtual std::optional<Token> endOfSequenceToken() const = 0;
  virtual std::string applyChatTemplate(const std::vector<ChatMessage>& messages, bool addAssistantStart = true) const = 0;

  using PieceHandler = std::function<bool(std::string_view piece)>;
  // Throws promptTooLong when the prompt does not fit below the context; end-of-generation tokens
  // end it and are not passed on; the stop token is checked before every token.
  virtual GenerationResult generate(std::string_view prompt, const SamplingParameters& parameters,
                                    const PieceHandler& onPiece, std::stop_token stop = {}) = 0;
};

}  // namespace murmory::ai::localmodel
