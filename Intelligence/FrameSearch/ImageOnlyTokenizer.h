#pragma once
// The tokenizer of an embedder that reads frames only: it knows the begin and end tokens, read from
// the text model's own metadata, and nothing else. It counts every request to encode text, so the
// embedder notices when reading a frame asked for text (it then fails: that needs the full
// tokenizer). Thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murmory::ai {

class ImageOnlyTokenizer {
 public:
  ImageOnlyTokenizer(std::int64_t bosID, std::int64_t eosID) : bosID_(bosID), eosID_(eosID) {}

  // Reads the ids from the folder's text model. Throws FrameEmbedderError::modelFolder.
  static std::unique_ptr<ImageOnlyTokenizer> make(const std::filesystem::path& modelDirectory);

  std::int64_t bosID() const { return bosID_; }
  std::int64_t eosID() const { return eosID_; }
  std::int64_t encodeCalls() const;

  // Counts the request; no ids.
  std::vector<std::int64_t> encode(const std::string& text, bool addSpecialTokens = true);
  std::string decode(const std::vector<std::int64_t>&) const { return {}; }
  // "<bos>" and "<eos>" only.
  std::optional<std::int64_t> tokenToId(const std::string& token) const;
  std::optional<std::string> idToToken(std::int64_t id) const;
  std::string beginToken() const { return "<bos>"; }
  std::string endToken() const { return "<eos>"; }
  std::optional<std::string> unknownToken() const { return std::nullopt; }
  // Always throws LanguageModelError(missingChatTemplate).
  [[noreturn]] std::string applyChatTemplate(const std::vector<std::string>& messages) const;

 private:
  std::int64_t bosID_;
  std::int64_t eosID_;
  mutable std::mutex mutex_;
  std::int64_t encodeCalls_ = 0;
};

}  // namespace murmory::ai
