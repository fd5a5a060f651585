#include "Platform/Runtime/HuggingFaceCache.h"

#include <cstdlib>

#include "Platform/FileUtil.h"
#include "Platform/Runtime/HubClient.h"
#include "Platform/Runtime/ModelFileDigests.h"
#include "Platform/Runtime/Sha256.h"

namespace murmory::platform {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

HuggingFaceCache::HuggingFaceCache(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path HuggingFaceCache::defaultRoot() {
  if (const char* cache = std::getenv("HF_HUB_CACHE"); cache != nullptr && *cache != '\0') return cache;
  if (const char* home = std::getenv("HF_HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / "hub";
  }
  const char* userHome = std::getenv("HOME");
  return std::filesystem::path(userHome != nullptr ? userHome : "") / ".cache" / "huggingface" / "hub";
}

std::optional<std::filesystem::path> HuggingFaceCache::verifiedFile(const std::string& repository,
                                                                    const std::string& revision,
                                                                    const std::string& file) const {
  if (!isValidHubRepositoryId(repository) || !isSafeRelativeFileName(file) || revision.empty()) return std::nullopt;
  std::string folderName = "models--";
  for (char c : repository) {
    if (c == '/') folderName += "--";
    else folderName.push_back(c);
  }
  auto repositoryFolder = root_ / folderName;
  try {
    std::string commit = revision;
    if (!isLowerHex(revision, 40)) {
      if (!isSafeRelativeFileName(revision)) return std::nullopt;
      commit = trimmed(readFile(repositoryFolder / "refs" / revision, 256));
      if (!isLowerHex(commit, 40)) return std::nullopt;
    }
    auto entry = repositoryFolder / "snapshots" / commit / file;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(entry, ec))) return std::nullopt;
    auto target = std::filesystem::read_symlink(entry, ec);
    if (ec) return std::nullopt;
    auto blob = (target.is_absolute() ? target : entry.parent_path() / target).lexically_normal();
    auto blobs = repositoryFolder / "blobs";
    if (blob.parent_path() != blobs.lexically_normal()) return std::nullopt;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(blob, ec))) return std::nullopt;
    auto name = blob.filename().string();
    // Hashed once per identity of the blob, as every model file is.
    if (isLowerHex(name, 64) && modelFileHashesTo(blob, name)) return blob;
    if (isLowerHex(name, 40) && gitBlobIdOfFile(blob) == name) return blob;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace murmory::platform
