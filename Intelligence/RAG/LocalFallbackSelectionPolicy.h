#pragma once
// Pure decisions about the local fallback model: which one to use, which to download, what a new
// selection or a finished download does to the running backend, where a model's folders are and
// whether a folder holds a whole model. No state and no I/O except where a function says so.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/RAG/AIServiceTypes.h"

namespace murmory::ai {

class LocalFallbackSelectionPolicy {
 public:
  struct Resolution {
    enum class Kind { downloaded, downloadRequired };
    Kind kind = Kind::downloadRequired;
    std::string modelId;
    bool operator==(const Resolution&) const = default;
  };
  using IdTest = std::function<bool(const std::string&)>;

  static Resolution resolve(const std::string& selectedModelId, const std::vector<std::string>& catalogModelIds,
                            const std::string& defaultModelId, const IdTest& isDownloaded, const IdTest& failedToLoad);
  static std::optional<std::string> downloadTarget(const std::optional<std::string>& requestedModelId,
                                                   const std::string& selectedModelId,
                                                   const std::vector<std::string>& catalogModelIds,
                                                   const std::string& defaultModelId);
  static bool downloadProgressReplacesStatus(Provider provider, bool isAIEnabled,
                                             std::optional<LocalAIBackendKind> activeLocalBackend,
                                             const AIStatus& status);

  enum class DownloadedModelActivation { loadNow, verifyThenSelect };
  static DownloadedModelActivation downloadedModelActivation(Provider provider, bool isAIEnabled,
                                                             std::optional<LocalAIBackendKind> activeLocalBackend,
                                                             const AIStatus& status, bool appleIsAvailable);

  enum class SelectionChange { persistOnly, stayAsleep, reload, reroute };
  static std::string_view selectionChangeName(SelectionChange change);
  static SelectionChange selectionChange(Provider provider, bool isAIEnabled,
                                         std::optional<LocalAIBackendKind> activeLocalBackend, const AIStatus& status);

  static std::string selectionAfterDeleting(const std::string& deletedModelId, const std::string& selectedModelId,
                                            const std::vector<std::string>& catalogModelIds,
                                            const std::string& defaultModelId, const IdTest& isDownloaded,
                                            const IdTest& failedToLoad);

  struct ModelCacheRoots {
    std::optional<std::filesystem::path> appModels;
    std::optional<std::filesystem::path> legacyAppModels;
    std::optional<std::filesystem::path> mlxModels;
    std::optional<std::filesystem::path> hubCache;  // read-only: looked in, never deleted from
  };

  // Lexical: "." and ".." removed without following links. Not strictly inside itself.
  static bool isStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& root);

  // The folders a model's files may occupy in the roots we own (the hub cache is never among them),
  // each lexically inside its root; empty for an id that is not well formed.
  static std::vector<std::filesystem::path> deletionTargets(const std::string& modelId,
                                                            const std::vector<std::string>& catalogModelIds,
                                                            const ModelCacheRoots& roots);

  static constexpr const char* downloadInProgressMarker = ".murmory-download-in-progress";

  // A folder holds a whole model when it has no marker and its GGUF weights form a complete set
  // (one file, or every shard "-0000k-of-0000n.gguf" of a group). `fileNames` is the listing.
  static bool modelFolderIsComplete(const std::vector<std::string>& fileNames);
  static bool weightFilesAreComplete(const std::vector<std::string>& fileNames);
};

}  // namespace murmory::ai
