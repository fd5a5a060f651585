#include "Platform/Runtime/FakeLanguageModel.h"

namespace murmory::platform {

FakeLanguageModel::FakeLanguageModel(std::vector<std::vector<std::string>> replies, std::uint32_t contextLength,
                                     bool hasChatTemplate)
    : replies_(std::move(replies)), contextLength_(contextLength), hasChatTemplate_(hasChatTemplate) {}

std::vector<Token> FakeLanguageModel::tokenize(std::string_view text, bool, bool) const {
  std::vector<Token> out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string FakeLanguageModel::detokenize(std::span<const Token> tokens, bool renderControlTokens) const {
  std::string out;
  for (Token t : tokens) {
    if (t < 0 || t >= vocabularySize()) throw LanguageModelError(LanguageModelErrorCode::invalidToken, "Token out of range.");
    if (t < 256) out.push_back(static_cast<char>(t));
    else if (renderControlTokens) out += t == 256 ? "<|eos|>" : "<|eot|>";
  }
  return out;
}

std::string FakeLanguageModel::applyChatTemplate(const std::vector<ChatMessage>& messages, bool addAssistantStart) const {
  if (!hasChatTemplate_) throw LanguageModelError(LanguageModelErrorCode::missingChatTemplate, "No chat template.");
  std::string out;
  for (const auto& m : messages) out += "<|" + m.role + "|>" + m.content + "\n";
  if (addAssistantStart) out += "<|assistant|>";
  return out;
}

GenerationResult FakeLanguageModel::generate(std::string_view prompt, const SamplingParameters& parameters,
                                             const PieceHandler& onPiece, std::stop_token stop) {
  if (prompt.size() >= contextLength_) throw LanguageModelError(LanguageModelErrorCode::promptTooLong, "Prompt too long.");
  std::vector<std::string> reply;
  {
    std::lock_guard lock(mutex_);
    prompts_.emplace_back(prompt);
    if (!replies_.empty()) reply = replies_[std::min(next_++, replies_.size() - 1)];
  }
  GenerationResult result;
  result.promptTokens = static_cast<int>(prompt.size());
  result.end = GenerationEnd::endOfGeneration;
  for (const auto& piece : reply) {
    if (result.generatedTokens >= parameters.maxTokens) return GenerationResult{GenerationEnd::maxTokens, result.promptTokens, result.generatedTokens};
    if (stop.stop_requested()) return GenerationResult{GenerationEnd::stopped, result.promptTokens, result.generatedTokens};
    ++result.generatedTokens;
    if (onPiece && !onPiece(piece)) return GenerationResult{GenerationEnd::stopped, result.promptTokens, result.generatedTokens};
  }
  return result;
}

std::vector<std::string> FakeLanguageModel::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace murmory::platform
