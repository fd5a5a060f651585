#include "Platform/Runtime/ModelFolderVerification.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "Platform/FileUtil.h"
#include "Platform/Runtime/ModelFileDigests.h"
#include "Platform/Runtime/Sha256.h"

namespace murmory::platform {

bool isSafeRelativeFileName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::size_t start = 0;
  for (;;) {
    auto end = name.find('/', start);
    auto component = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void writeModelManifest(const std::filesystem::path& folder, const ModelManifest& manifest) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : manifest.files) {
    nlohmann::json entry = {{"path", f.path}, {"size", f.size}};
    if (f.sha256) entry["sha256"] = *f.sha256;
    if (f.blobId) entry["blobId"] = *f.blobId;
    files.push_back(std::move(entry));
  }
  nlohmann::json document = {{"repository", manifest.repository},
                             {"revision", manifest.revision},
                             {"commit", manifest.commit},
                             {"files", std::move(files)}};
  writeFileAtomically(folder / modelManifestFileName, document.dump(2) + "\n");
}

std::optional<ModelManifest> readModelManifest(const std::filesystem::path& folder) {
  try {
    auto document = nlohmann::json::parse(readFile(folder / modelManifestFileName, 16u << 20));
    ModelManifest manifest;
    manifest.repository = document.at("repository").get<std::string>();
    manifest.revision = document.at("revision").get<std::string>();
    manifest.commit = document.at("commit").get<std::string>();
    for (const auto& entry : document.at("files")) {
      ModelManifestFile file;
      file.path = entry.at("path").get<std::string>();
      if (!isSafeRelativeFileName(file.path)) return std::nullopt;
      file.size = entry.at("size").get<std::uint64_t>();
      if (entry.contains("sha256")) file.sha256 = entry.at("sha256").get<std::string>();
      if (entry.contains("blobId")) file.blobId = entry.at("blobId").get<std::string>();
      manifest.files.push_back(std::move(file));
    }
    return manifest;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isVerifiedModelFolder(const std::filesystem::path& folder, ModelFolderCheck check,
                           const std::vector<std::string>& requiredFiles) {
  auto manifest = readModelManifest(folder);
  if (!manifest) return false;
  for (const auto& required : requiredFiles) {
    bool listed = std::any_of(manifest->files.begin(), manifest->files.end(),
                              [&](const ModelManifestFile& f) { return f.path == required; });
    if (!listed) return false;
  }
  try {
    for (const auto& file : manifest->files) {
      auto path = folder / file.path;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
      if (std::filesystem::file_size(path, ec) != file.size || ec) return false;
      if (check == ModelFolderCheck::fullHash) {
        if (file.sha256 && Sha256::hexOfFile(path) != *file.sha256) return false;
        if (!file.sha256 && file.blobId && gitBlobIdOfFile(path) != *file.blobId) return false;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool isIntactModelFolder(const std::filesystem::path& folder, const PinnedDigest& pinned, bool hash,
                         const std::optional<std::string>& pinnedCommit) {
  const auto manifest = readModelManifest(folder);
  if (!manifest) return false;
  const bool atPinnedCommit = !pinnedCommit || manifest->commit == *pinnedCommit;
  try {
    for (const auto& file : manifest->files) {
      const auto path = folder / file.path;
      auto pin = pinned ? pinned(file.path) : std::nullopt;
      // A manifest that names other bytes than the pinned ones proves nothing of them.
      if (pin && file.sha256 && *pin != *file.sha256) return false;
      // Listed with nothing, from another commit: no download wrote it (a folder placed by hand),
      // and the pins describe the pinned commit's files alone.
      if (!file.sha256 && !file.blobId && !atPinnedCommit) pin.reset();
      // The pin decides, whatever the manifest leaves out; without one, the digest the download
      // recorded.
      if (const auto expected = pin ? pin : file.sha256) {
        const bool intact = hash ? modelFileHashesTo(path, *expected) : knownModelFileMatch(path, *expected) != false;
        if (!intact) return false;
      } else if (hash && file.blobId && gitBlobIdOfFile(path) != *file.blobId) {
        return false;  // a small file kept by its git object id
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace murmory::platform
