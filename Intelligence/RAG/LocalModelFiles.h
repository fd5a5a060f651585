#pragma once
// The local language models on disk: where each catalog model is downloaded from and to, whether a
// verified copy is present, its size, and its removal. Only folders of ours are ever written or
// deleted; the Hugging Face cache is read (verified blobs only) and never changed. Blocking file
// work: callers on the service's strand use offload(). Safe for concurrent use (no own state).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Intelligence/RAG/LocalFallbackSelectionPolicy.h"
#include "Platform/Runtime/ModelFolderVerification.h"

namespace murmory::ai {

// The GGUF build of a catalog model on the model hub. A catalog id without one cannot be downloaded.
struct ModelDownloadSource {
  std::string repository;  // "org/name" on the hub
  std::string file;        // the GGUF file (or the first of its shards) in that repository
  std::string revision = "main";  // the product's table names the pinned commit
  bool operator==(const ModelDownloadSource&) const = default;
};

using ModelDownloadTable = std::map<std::string, ModelDownloadSource>;
// The catalog's models and their GGUF builds.
const ModelDownloadTable& standardModelDownloadTable();

struct StorageCheck {
  enum class Kind { sufficient, insufficient, unknown };
  Kind kind = Kind::unknown;
  double availableGB = 0;
  double requiredGB = 0;
};

class LocalModelFiles {
 public:
  using Roots = LocalFallbackSelectionPolicy::ModelCacheRoots;

  // appModels $XDG_DATA_HOME/Murmory/Models/llm, legacyAppModels $XDG_DATA_HOME/Nimbra/Models/llm,
  // mlxModels $XDG_CACHE_HOME/Murmory/models, hubCache the Hugging Face cache.
  static Roots defaultRoots();

  LocalModelFiles(Roots roots, ModelDownloadTable table);

  const Roots& roots() const { return roots_; }
  std::optional<ModelDownloadSource> downloadSource(const std::string& modelId) const;
  // mlxModels/<org>/<name>; nullopt when the id is not well formed or there is no root.
  std::optional<std::filesystem::path> downloadFolder(const std::string& modelId) const;

  // The folders of ours that may hold the model, in lookup order (not tested for existence).
  std::vector<std::filesystem::path> knownModelFolders(const std::string& modelId) const;
  // The GGUF file to load: from the first folder whose manifest verifies and whose weights are
  // complete without a marker, else the hub cache's verified blob. nullopt when none verifies.
  std::optional<std::filesystem::path> resolveModelFile(const std::string& modelId) const;
  bool isModelCached(const std::string& modelId) const { return resolveModelFile(modelId).has_value(); }
  // Whether `file` (a resolveModelFile answer) holds the bytes it should: every file of its folder
  // hashed to the digest its manifest lists (the pinned one where the product pins one); a hub-cache
  // blob hashed to its own name already. Hashes once per identity of each file (ModelFileDigests):
  // seconds when new, so off the main loop. A file found damaged stops counting as cached.
  bool isIntact(const std::string& modelId, const std::filesystem::path& file) const;
  // The local model to use among the supported catalog models, by the fallback selection policy:
  // the selected one, else the default, else the first one on disk (models that failed to load are
  // not picked by themselves).
  LocalFallbackSelectionPolicy::Resolution resolveFallback(const std::string& selectedModelId,
                                                           const std::set<std::string>& failedToLoad) const;
  // Whether a download of the model into our folder is under way (its marker is there).
  bool isDownloading(const std::string& modelId) const;

  // Bytes allocated to the regular files below `folder` (links are not followed); 0 when it
  // cannot be listed.
  static std::int64_t directorySize(const std::filesystem::path& folder);

  struct Removal {
    std::int64_t freedBytes = 0;  // only what was actually removed
    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> skipped;  // symbolic links, or resolving outside their root
    std::optional<std::string> firstError;       // the first folder that could not be removed
  };
  // Removes the model's folders in the roots we own (never the hub cache).
  Removal removeModel(const std::string& modelId, const std::vector<std::string>& catalogModelIds) const;
  // Empties the legacy models folder and the download folder of each catalog organisation, then
  // creates them again. The hub cache is not touched.
  Removal clearAll(const std::vector<std::string>& catalogModelIds) const;
  // What clearAll would free now.
  std::int64_t cachedModelsSize(const std::vector<std::string>& catalogModelIds) const;
  std::int64_t downloadedSize(const std::string& modelId, const std::vector<std::string>& catalogModelIds) const;

  // Free space of the download root's volume against the model's size with 20% headroom.
  StorageCheck checkStorage(const std::string& modelId) const;

 private:
  // isIntactModelFolder of a folder of `modelId`, held to the pins of its download source.
  bool isIntactFolder(const std::filesystem::path& folder, const std::string& modelId, bool hash) const;
  std::vector<std::filesystem::path> clearableFolders(const std::vector<std::string>& catalogModelIds) const;
  // Removes `folder` when it is a real folder that resolves inside `root`; adds to `removal`.
  void removeFolder(const std::filesystem::path& folder, const std::filesystem::path& root, Removal& removal) const;
  std::optional<std::filesystem::path> rootOf(const std::filesystem::path& folder) const;

  Roots roots_;
  ModelDownloadTable table_;
};

}  // namespace murmory::ai
