#pragma once
// Read-only access to the Hugging Face tools' cache (~/.cache/huggingface/hub), so a model the
// user already fetched with them need not be downloaded again. Nothing under it is ever written,
// moved or deleted, and a file is offered only when its blob hashes to the blob's own name
// (SHA-256 for large files, the git object id for the others). Thread-safe (no state).
#include <filesystem>
#include <optional>
#include <string>

namespace murmory::platform {

class HuggingFaceCache {
 public:
  // `root` is the hub cache folder (the one holding "models--org--name" folders).
  explicit HuggingFaceCache(std::filesystem::path root = defaultRoot());

  // $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub.
  static std::filesystem::path defaultRoot();

  // The verified blob holding `file` of `repository` ("org/name") at `revision` (a branch or tag
  // recorded under refs/, or a commit); nullopt when absent, unverifiable or not matching its name.
  // The caller reads (or copies) the returned file and never changes it.
  std::optional<std::filesystem::path> verifiedFile(const std::string& repository, const std::string& revision,
                                                    const std::string& file) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace murmory::platform
