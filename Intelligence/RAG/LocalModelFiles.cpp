#include "Intelligence/RAG/LocalModelFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "Intelligence/ModelPins.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/Runtime/HuggingFaceCache.h"
#include "Platform/Runtime/ModelFolderVerification.h"

namespace murmory::ai {
namespace fs = std::filesystem;
namespace {

const platform::Logger logger("AIService");

std::pair<std::string, std::string> splitId(const std::string& id) {
  auto slash = id.find('/');
  return {id.substr(0, slash), id.substr(slash + 1)};
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const ModelDownloadTable& standardModelDownloadTable() {
  static const ModelDownloadTable table{
      {"mlx-community/LFM2.5-1.2B-Instruct-4bit",
       {"LiquidAI/LFM2.5-1.2B-Instruct-GGUF", "LFM2.5-1.2B-Instruct-Q4_K_M.gguf",
        ModelPins::standard.commit("LiquidAI/LFM2.5-1.2B-Instruct-GGUF").value()}},
  };
  return table;
}

LocalModelFiles::Roots LocalModelFiles::defaultRoots() {
  Roots roots;
  roots.appModels = platform::paths::dataHome() / "Murmory" / "Models" / "llm";
  roots.legacyAppModels = platform::paths::dataHome() / "Nimbra" / "Models" / "llm";
  roots.mlxModels = platform::paths::cacheHome() / "Murmory" / "models";
  roots.hubCache = platform::HuggingFaceCache::defaultRoot();
  return roots;
}

LocalModelFiles::LocalModelFiles(Roots roots, ModelDownloadTable table)
    : roots_(std::move(roots)), table_(std::move(table)) {}

std::optional<ModelDownloadSource> LocalModelFiles::downloadSource(const std::string& modelId) const {
  auto it = table_.find(modelId);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> LocalModelFiles::downloadFolder(const std::string& modelId) const {
  if (!ModelRegistry::isValidModelId(modelId) || !roots_.mlxModels) return std::nullopt;
  auto [org, name] = splitId(modelId);
  fs::path folder = *roots_.mlxModels / org / name;
  if (!LocalFallbackSelectionPolicy::isStrictlyInside(folder, *roots_.mlxModels)) return std::nullopt;
  return folder;
}

std::vector<fs::path> LocalModelFiles::knownModelFolders(const std::string& modelId) const {
  if (!ModelRegistry::isValidModelId(modelId)) return {};
  auto [org, name] = splitId(modelId);
  std::vector<fs::path> folders;
  if (roots_.appModels) folders.push_back(*roots_.appModels / name);
  if (roots_.legacyAppModels) folders.push_back(*roots_.legacyAppModels / name);
  if (roots_.mlxModels) folders.push_back(*roots_.mlxModels / org / name);
  return folders;
}

std::optional<fs::path> LocalModelFiles::resolveModelFile(const std::string& modelId) const {
  auto source = downloadSource(modelId);
  for (const auto& folder : knownModelFolders(modelId)) {
    auto names = listing(folder);
    if (names.empty() || !LocalFallbackSelectionPolicy::modelFolderIsComplete(names)) continue;
    std::vector<std::string> required;
    if (source) required.push_back(source->file);
    if (!platform::isVerifiedModelFolder(folder, platform::ModelFolderCheck::sizes, required) ||
        !isIntactFolder(folder, modelId, false))
      continue;
    std::string file;
    if (source) {
      file = source->file;
    } else {
      for (const auto& name : names)
        if (endsWith(name, ".gguf")) {
          file = name;  // sorted: a sharded model's first shard
          break;
        }
    }
    if (file.empty()) continue;
    logger.debug("[isModelCached] Found cached model '{}' at {}", platform::pub(modelId), folder.string());
    return folder / file;
  }
  if (source && roots_.hubCache) {
    platform::HuggingFaceCache cache(*roots_.hubCache);
    auto blob = cache.verifiedFile(source->repository, source->revision, source->file);
    // The blob is named by its own digest: a pinned file is the pinned blob or none.
    const auto* pin = ModelPins::standard.file(source->repository, source->file);
    if (blob && pin && pin->sha256 && blob->filename() != *pin->sha256) blob.reset();
    if (blob) {
      logger.debug("[isModelCached] Found cached model '{}' in the hub cache", platform::pub(modelId));
      return blob;
    }
  }
  logger.debug("[isModelCached] No cache found for {}", platform::pub(modelId));
  return std::nullopt;
}

bool LocalModelFiles::isIntactFolder(const fs::path& folder, const std::string& modelId, bool hash) const {
  const auto source = downloadSource(modelId);
  if (!source) return platform::isIntactModelFolder(folder, {}, hash);
  auto pinned = [repository = source->repository](const std::string& file) -> std::optional<std::string> {
    const auto* pin = ModelPins::standard.file(repository, file);
    return pin ? pin->sha256 : std::nullopt;
  };
  return platform::isIntactModelFolder(folder, pinned, hash, ModelPins::standard.commit(source->repository));
}

bool LocalModelFiles::isIntact(const std::string& modelId, const fs::path& file) const {
  if (roots_.hubCache && platform::isInside(file, *roots_.hubCache)) return true;
  return isIntactFolder(file.parent_path(), modelId, true);
}

LocalFallbackSelectionPolicy::Resolution LocalModelFiles::resolveFallback(const std::string& selectedModelId,
                                                                          const std::set<std::string>& failedToLoad) const {
  std::vector<std::string> ids;
  for (const auto& entry : ModelRegistry::supportedModels()) ids.push_back(entry.id);
  auto isDownloaded = [this](const std::string& id) { return isModelCached(id); };
  auto failed = [&failedToLoad](const std::string& id) { return failedToLoad.count(id) > 0; };
  return LocalFallbackSelectionPolicy::resolve(selectedModelId, ids, ModelRegistry::supportedDefaultModel().id,
                                               isDownloaded, failed);
}

bool LocalModelFiles::isDownloading(const std::string& modelId) const {
  const auto folder = downloadFolder(modelId);
  std::error_code ec;
  return folder && fs::exists(*folder / LocalFallbackSelectionPolicy::downloadInProgressMarker, ec);
}

std::int64_t LocalModelFiles::directorySize(const fs::path& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    total += info.st_blocks > 0 ? static_cast<std::int64_t>(info.st_blocks) * 512 : static_cast<std::int64_t>(info.st_size);
  }
  return total;
}

std::optional<fs::path> LocalModelFiles::rootOf(const fs::path& folder) const {
  for (const auto& root : {roots_.appModels, roots_.legacyAppModels, roots_.mlxModels})
    if (root && LocalFallbackSelectionPolicy::isStrictlyInside(folder, *root)) return root;
  return std::nullopt;
}

void LocalModelFiles::removeFolder(const fs::path& folder, const fs::path& root, Removal& removal) const {
  std::error_code ec;
  auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return;
  // remove_all takes what it is given: a link or a folder reached through a linked parent would
  // take someone else's files with it.
  if (fs::is_symlink(status)) {
    logger.error("[AIService] Skipped deleting {}: it is a symbolic link", folder.string());
    removal.skipped.push_back(folder);
    return;
  }
  auto resolved = fs::canonical(folder, ec);
  std::error_code rootError;
  auto resolvedRoot = fs::canonical(root, rootError);
  if (ec || rootError || !LocalFallbackSelectionPolicy::isStrictlyInside(resolved, resolvedRoot)) {
    logger.error("[AIService] Skipped deleting {}: it resolves outside its models folder", folder.string());
    removal.skipped.push_back(folder);
    return;
  }
  auto size = directorySize(folder);
  fs::remove_all(folder, ec);
  if (ec) {
    logger.error("[AIService] Couldn't delete {}: {}", folder.string(), ec.message());
    if (!removal.firstError) removal.firstError = ec.message();
    return;
  }
  removal.freedBytes += size;
  removal.removed.push_back(folder);
  logger.debug("[AIService] Deleted model files: {}", folder.string());
}

LocalModelFiles::Removal LocalModelFiles::removeModel(const std::string& modelId,
                                                      const std::vector<std::string>& catalogModelIds) const {
  Removal removal;
  for (const auto& folder : LocalFallbackSelectionPolicy::deletionTargets(modelId, catalogModelIds, roots_))
    if (auto root = rootOf(folder)) removeFolder(folder, *root, removal);
  return removal;
}

std::vector<fs::path> LocalModelFiles::clearableFolders(const std::vector<std::string>& catalogModelIds) const {
  std::vector<fs::path> folders;
  if (roots_.legacyAppModels) folders.push_back(*roots_.legacyAppModels);
  if (roots_.mlxModels) {
    std::set<std::string> orgs;
    for (const auto& id : catalogModelIds)
      if (ModelRegistry::isValidModelId(id)) orgs.insert(splitId(id).first);
    for (const auto& org : orgs) folders.push_back(*roots_.mlxModels / org);
  }
  return folders;
}

LocalModelFiles::Removal LocalModelFiles::clearAll(const std::vector<std::string>& catalogModelIds) const {
  Removal removal;
  for (const auto& folder : clearableFolders(catalogModelIds)) {
    // The legacy folder is a root of its own: it is checked against its parent.
    fs::path root = folder == roots_.legacyAppModels ? folder.parent_path() : *roots_.mlxModels;
    removeFolder(folder, root, removal);
    try {
      platform::makePrivateFolder(folder, platform::LooseFolder::tighten);
    } catch (const platform::FileError&) {
    }
    logger.debug("[AIService] Cleared local models directory: {}", folder.string());
  }
  return removal;
}

std::int64_t LocalModelFiles::cachedModelsSize(const std::vector<std::string>& catalogModelIds) const {
  std::int64_t total = 0;
  for (const auto& folder : clearableFolders(catalogModelIds)) total += directorySize(folder);
  return total;
}

std::int64_t LocalModelFiles::downloadedSize(const std::string& modelId,
                                             const std::vector<std::string>& catalogModelIds) const {
  std::int64_t total = 0;
  for (const auto& folder : LocalFallbackSelectionPolicy::deletionTargets(modelId, catalogModelIds, roots_))
    total += directorySize(folder);
  return total;
}

StorageCheck LocalModelFiles::checkStorage(const std::string& modelId) const {
  StorageCheck check;
  if (!roots_.mlxModels) return check;
  const auto available = platform::availableDiskBytes(*roots_.mlxModels);
  if (!available) {
    logger.error("Could not check storage availability");
    return check;
  }
  check.availableGB = static_cast<double>(*available) / double(1ull << 30);
  auto entry = ModelRegistry::model(modelId);
  double base = entry ? entry->sizeGB : ModelRegistry::estimatedMemoryGB(modelId) * 0.4;
  check.requiredGB = base * 1.2;
  logger.info("Storage check: {}GB available, {}GB required", platform::pub(fmt::format("{:.1f}", check.availableGB)),
              platform::pub(fmt::format("{:.1f}", check.requiredGB)));
  check.kind = check.availableGB < check.requiredGB ? StorageCheck::Kind::insufficient : StorageCheck::Kind::sufficient;
  return check;
}

}  // namespace murmory::ai
