#pragma once
// The record of a model folder's verified files, written by the hub download once every file
// matched its listing, and the test every "is this model present" question goes through: a folder
// counts only with its manifest and each listed file at its listed size (optionally re-hashed).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::platform {

struct ModelManifestFile {
  std::string path;  // relative to the folder, '/'-separated
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // large-file-storage files
  std::optional<std::string> blobId;  // git object id of the others
};

struct ModelManifest {
  std::string repository;
  std::string revision;  // as requested ("main" or a commit)
  std::string commit;    // the commit the files came from
  std::vector<ModelManifestFile> files;
};

// The manifest's file name inside a model folder.
inline constexpr std::string_view modelManifestFileName = ".murmory-manifest.json";

// True for a relative '/'-separated name that stays inside its folder: not empty, not absolute,
// no "." or ".." component, no empty component, no backslash, no NUL or other control character.
bool isSafeRelativeFileName(std::string_view name);

// Writes the manifest atomically (fsynced) into `folder`.
void writeModelManifest(const std::filesystem::path& folder, const ModelManifest& manifest);
// The folder's manifest; nullopt when absent, unreadable, malformed or naming an unsafe path.
std::optional<ModelManifest> readModelManifest(const std::filesystem::path& folder);

enum class ModelFolderCheck { sizes, fullHash };

// True when `folder` holds a manifest, every file it lists exists as a regular file of its listed
// size (and, with fullHash, its listed digest), and every name in `requiredFiles` is listed.
bool isVerifiedModelFolder(const std::filesystem::path& folder, ModelFolderCheck check = ModelFolderCheck::sizes,
                           const std::vector<std::string>& requiredFiles = {});

// The digest the product pins a listed file to; none where it pins none.
using PinnedDigest = std::function<std::optional<std::string>(const std::string& file)>;
// Whether every file of `folder`'s manifest holds the pinned bytes, by their SHA-256, where the
// product pins a digest: a manifest listing another digest proves nothing of them, and one listing
// none changes nothing. Elsewhere the bytes the manifest lists, by the SHA-256 the download recorded
// or the git object id. An entry that lists neither is no download's (a folder placed by hand): it
// is taken at its size when its file is unpinned, or when the manifest names another commit than
// `pinnedCommit`, at which alone the pins describe the files. With `hash`, each file is hashed once
// per identity (ModelFileDigests: seconds when new, so not on the main loop). Without, nothing is
// read: only what earlier hashes found counts, and a file never hashed passes. False without a
// readable manifest.
bool isIntactModelFolder(const std::filesystem::path& folder, const PinnedDigest& pinned, bool hash,
                         const std::optional<std::string>& pinnedCommit = std::nullopt);

}  // namespace murmory::platform
