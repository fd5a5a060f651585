#pragma once
// A scripted language model for callers' tests: one token per byte, a fixed reply per generation.
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Runtime/LanguageModel.h"

namespace murmory::platform {

class FakeLanguageModel final : public LanguageModel {
 public:
  // Each generate() hands out the next reply as `pieces` (the last reply repeats once all are used).
  explicit FakeLanguageModel(std::vector<std::vector<std::string>> replies, std::uint32_t contextLength = 8192,
                             bool hasChatTemplate = true);

  std::string architecture() const override { return "fake"; }
  std::uint32_t contextLength() const override { return contextLength_; }
  int vocabularySize() const override { return 258; }  // 256 bytes, end of sequence, end of turn
  std::vector<Token> tokenize(std::string_view text, bool addSpecial, bool parseSpecial) const override;
  std::size_t countTokens(std::string_view text) const override { return text.size(); }
  // Bytes as they are; the two control tokens read "<|eos|>" and "<|eot|>" when rendered.
  std::string detokenize(std::span<const Token> tokens, bool renderControlTokens) const override;
  std::vector<Token> endOfGenerationTokens() const override { return {256, 257}; }
  std::optional<Token> endOfSequenceToken() const override { return 256; }
  // "<|role|>content\n" per message, then "<|assistant|>" when asked.
  std::string applyChatTemplate(const std::vector<ChatMessage>& messages, bool addAssistantStart) const override;
  GenerationResult generate(std::string_view prompt, const SamplingParameters& parameters,
                            const PieceHandler& onPiece, std::stop_token stop) override;

  // Prompts seen by generate(), in order.
  std::vector<std::string> prompts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> replies_;
  std::size_t next_ = 0;
  std::vector<std::string> prompts_;
  std::uint32_t contextLength_;
  bool hasChatTemplate_;
};

}  // namespace murmory::platform
