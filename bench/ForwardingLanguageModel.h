#pragma once
// A local model that forwards every call to another, for benchmarks that watch what a layer above
// asks of the model: derive and override what you watch.
#include <memory>

#include "Platform/Runtime/LanguageModel.h"

namespace murmory::bench {

class ForwardingLanguageModel : public platform::LanguageModel {
 public:
  explicit ForwardingLanguageModel(std::shared_ptr<platform::LanguageModel> inner) : inner_(std::move(inner)) {}
  std::string architecture() const override { return inner_->architecture(); }
  std::uint32_t contextLength() const override { return inner_->contextLength(); }
  int vocabularySize() const override { return inner_->vocabularySize(); }
  std::vector<platform::Token> tokenize(std::string_view text, bool addSpecial, bool parseSpecial) const override {
    return inner_->tokenize(text, addSpecial, parseSpecial);
  }
  std::size_t countTokens(std::string_view text) const override { return inner_->countTokens(text); }
  std::string detokenize(std::span<const platform::Token> tokens, bool renderControlTokens) const override {
    return inner_->detokenize(tokens, renderControlTokens);
  }
  std::vector<platform::Token> endOfGenerationTokens() const override { return inner_->endOfGenerationTokens(); }
  std::optional<platform::Token> endOfSequenceToken() const override { return inner_->endOfSequenceToken(); }
  std::string applyChatTemplate(const std::vector<platform::ChatMessage>& messages, bool addAssistantStart) const override {
    return inner_->applyChatTemplate(messages, addAssistantStart);
  }
  platform::GenerationResult generate(std::string_view prompt, const platform::SamplingParameters& parameters,
                                      const PieceHandler& onPiece, std::stop_token stop) override {
    return inner_->generate(prompt, parameters, onPiece, stop);
  }

 protected:
  std::shared_ptr<platform::LanguageModel> inner_;
};

}  // namespace murmory::bench
