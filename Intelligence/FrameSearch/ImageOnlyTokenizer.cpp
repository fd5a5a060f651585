#include "Intelligence/FrameSearch/ImageOnlyTokenizer.h"

#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/MLXModelFolder.h"
#include "Platform/Runtime/GgufFile.h"
#include "Platform/Runtime/LanguageModel.h"

namespace murmory::ai {

std::unique_ptr<ImageOnlyTokenizer> ImageOnlyTokenizer::make(const std::filesystem::path& modelDirectory) {
  const auto file = modelDirectory / MLXModelFolder::textModelFileName;
  std::optional<platform::GgufSummary> summary;
  std::string problem;
  try {
    summary = platform::inspectGguf(file, platform::GgufLimits{}, problem);
  } catch (const std::exception&) {
  }
  if (!summary) throw FrameEmbedderError::modelFolder("cannot read " + file.string());
  const auto bos = summary->largestInteger("tokenizer.ggml.bos_token_id");
  const auto eos = summary->largestInteger("tokenizer.ggml.eos_token_id");
  if (!bos || !eos)
    throw FrameEmbedderError::modelFolder(file.string() +
                                          " has no bos_token_id and eos_token_id, which the image-only tokenizer "
                                          "needs; load the full tokenizer instead");
  return std::make_unique<ImageOnlyTokenizer>(*bos, *eos);
}

std::int64_t ImageOnlyTokenizer::encodeCalls() const {
  std::lock_guard lock(mutex_);
  return encodeCalls_;
}

std::vector<std::int64_t> ImageOnlyTokenizer::encode(const std::string&, bool) {
  std::lock_guard lock(mutex_);
  ++encodeCalls_;
  return {};
}

std::optional<std::int64_t> ImageOnlyTokenizer::tokenToId(const std::string& token) const {
  if (token == "<bos>") return bosID_;
  if (token == "<eos>") return eosID_;
  return std::nullopt;
}

std::optional<std::string> ImageOnlyTokenizer::idToToken(std::int64_t id) const {
  if (id == bosID_) return "<bos>";
  if (id == eosID_) return "<eos>";
  return std::nullopt;
}

std::string ImageOnlyTokenizer::applyChatTemplate(const std::vector<std::string>&) const {
  throw platform::LanguageModelError(platform::LanguageModelErrorCode::missingChatTemplate,
                                     "The model has no chat template.");
}

}  // namespace murmory::ai
