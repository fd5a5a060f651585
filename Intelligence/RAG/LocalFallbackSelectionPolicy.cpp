#include "Intelligence/RAG/LocalFallbackSelectionPolicy.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "Intelligence/RAG/ModelRegistry.h"

namespace murmory::ai {
namespace {

using Policy = LocalFallbackSelectionPolicy;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> without(const std::vector<std::string>& ids, const std::string& id) {
  std::vector<std::string> rest;
  for (const auto& each : ids)
    if (each != id) rest.push_back(each);
  return rest;
}

bool isFailedKind(AIStatus::Kind kind) {
  return kind == AIStatus::Kind::error || kind == AIStatus::Kind::fallbackDownloadRequired ||
         kind == AIStatus::Kind::notConfigured;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Policy::Resolution Policy::resolve(const std::string& selectedModelId, const std::vector<std::string>& catalogModelIds,
                                   const std::string& defaultModelId, const IdTest& isDownloaded,
                                   const IdTest& failedToLoad) {
  auto usable = [&](const std::string& id) { return isDownloaded(id) && !failedToLoad(id); };
  using K = Resolution::Kind;
  bool selectedInCatalog = contains(catalogModelIds, selectedModelId);
  if (selectedInCatalog && usable(selectedModelId)) return {K::downloaded, selectedModelId};
  auto others = without(catalogModelIds, selectedModelId);
  if (contains(others, defaultModelId) && usable(defaultModelId)) return {K::downloaded, defaultModelId};
  for (const auto& id : others)
    if (usable(id)) return {K::downloaded, id};
  if (selectedInCatalog)
    return {isDownloaded(selectedModelId) ? K::downloaded : K::downloadRequired, selectedModelId};
  return {K::downloadRequired, defaultModelId};
}

std::optional<std::string> Policy::downloadTarget(const std::optional<std::string>& requestedModelId,
                                                  const std::string& selectedModelId,
                                                  const std::vector<std::string>& catalogModelIds,
                                                  const std::string& defaultModelId) {
  if (requestedModelId) {
    if (contains(catalogModelIds, *requestedModelId)) return requestedModelId;
    return std::nullopt;
  }
  return contains(catalogModelIds, selectedModelId) ? selectedModelId : defaultModelId;
}

bool Policy::downloadProgressReplacesStatus(Provider provider, bool isAIEnabled,
                                            std::optional<LocalAIBackendKind> activeLocalBackend,
                                            const AIStatus& status) {
  return isAIEnabled && provider == Provider::localMLX && !activeLocalBackend &&
         (status.kind == AIStatus::Kind::downloading || isFailedKind(status.kind));
}

Policy::DownloadedModelActivation Policy::downloadedModelActivation(Provider provider, bool isAIEnabled,
                                                                    std::optional<LocalAIBackendKind> activeLocalBackend,
                                                                    const AIStatus& status, bool appleIsAvailable) {
  if (!isAIEnabled || provider != Provider::localMLX) return DownloadedModelActivation::verifyThenSelect;
  if (!activeLocalBackend)
    return appleIsAvailable ? DownloadedModelActivation::verifyThenSelect : DownloadedModelActivation::loadNow;
  if (*activeLocalBackend == LocalAIBackendKind::appleFoundationModels) return DownloadedModelActivation::verifyThenSelect;
  return status.kind == AIStatus::Kind::unloadedToSaveMemory ? DownloadedModelActivation::verifyThenSelect
                                                             : DownloadedModelActivation::loadNow;
}

std::string_view Policy::selectionChangeName(SelectionChange change) {
  switch (change) {
    case SelectionChange::persistOnly: return "persistOnly";
    case SelectionChange::stayAsleep: return "stayAsleep";
    case SelectionChange::reload: return "reload";
    case SelectionChange::reroute: return "reroute";
  }
  return "persistOnly";
}

Policy::SelectionChange Policy::selectionChange(Provider provider, bool isAIEnabled,
                                                std::optional<LocalAIBackendKind> activeLocalBackend,
                                                const AIStatus& status) {
  if (!isAIEnabled || provider != Provider::localMLX) return SelectionChange::persistOnly;
  if (!activeLocalBackend) return SelectionChange::reroute;
  if (*activeLocalBackend == LocalAIBackendKind::appleFoundationModels) return SelectionChange::persistOnly;
  if (status.kind == AIStatus::Kind::unloadedToSaveMemory) return SelectionChange::stayAsleep;
  if (isFailedKind(status.kind)) return SelectionChange::reroute;
  return SelectionChange::reload;
}

std::string Policy::selectionAfterDeleting(const std::string& deletedModelId, const std::string& selectedModelId,
                                           const std::vector<std::string>& catalogModelIds,
                                           const std::string& defaultModelId, const IdTest& isDownloaded,
                                           const IdTest& failedToLoad) {
  if (deletedModelId != selectedModelId) return selectedModelId;
  auto usable = [&](const std::string& id) { return isDownloaded(id) && !failedToLoad(id); };
  auto remaining = without(catalogModelIds, deletedModelId);
  if (contains(remaining, defaultModelId) && usable(defaultModelId)) return defaultModelId;
  for (const auto& id : remaining)
    if (usable(id)) return id;
  return defaultModelId;
}

bool Policy::isStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.lexically_normal())
      if (!part.empty()) parts.push_back(part.string());
    return parts;
  };
  auto inner = components(path);
  auto outer = components(root);
  if (inner.size() <= outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::vector<std::filesystem::path> Policy::deletionTargets(const std::string& modelId,
                                                           const std::vector<std::string>& catalogModelIds,
                                                           const ModelCacheRoots& roots) {
  if (!ModelRegistry::isValidModelId(modelId)) return {};
  auto slash = modelId.find('/');
  std::string org = modelId.substr(0, slash);
  std::string name = modelId.substr(slash + 1);
  bool nameShared = false;
  for (const auto& other : catalogModelIds) {
    if (other == modelId) continue;
    std::string_view view = other;
    while (!view.empty() && view.back() == '/') view.remove_suffix(1);
    auto last = view.substr(view.rfind('/') == std::string_view::npos ? 0 : view.rfind('/') + 1);
    if (last == name) nameShared = true;
  }
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> candidates;
  if (!nameShared) {
    if (roots.appModels) candidates.emplace_back(*roots.appModels / name, *roots.appModels);
    if (roots.legacyAppModels) candidates.emplace_back(*roots.legacyAppModels / name, *roots.legacyAppModels);
  }
  if (roots.mlxModels) candidates.emplace_back(*roots.mlxModels / org / name, *roots.mlxModels);
  // The hub cache belongs to the Hugging Face tools and the other programs using them: nothing of
  // ours is ever deleted there.
  std::vector<std::filesystem::path> kept;
  std::set<std::filesystem::path> seen;
  for (auto& [folder, root] : candidates) {
    if (!isStrictlyInside(folder, root)) continue;
    auto normal = folder.lexically_normal();
    if (seen.insert(normal).second) kept.push_back(folder);
  }
  return kept;
}

bool Policy::modelFolderIsComplete(const std::vector<std::string>& fileNames) {
  if (contains(fileNames, downloadInProgressMarker)) return false;
  return weightFilesAreComplete(fileNames);
}

bool Policy::weightFilesAreComplete(const std::vector<std::string>& fileNames) {
  std::map<std::string, std::pair<std::uint64_t, std::set<std::uint64_t>>> groups;
  bool any = false;
  for (const auto& name : fileNames) {
    if (!endsWith(name, ".gguf")) continue;
    any = true;
    std::string stem = name.substr(0, name.size() - 5);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
      auto dash = stem.find('-', start);
      pieces.push_back(stem.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    if (pieces.size() < 3 || pieces[pieces.size() - 2] != "of") continue;
    auto index = decimal(pieces[pieces.size() - 3]);
    auto total = decimal(pieces.back());
    if (!index || !total || *total == 0) continue;
    std::string prefix;
    for (std::size_t i = 0; i + 3 < pieces.size(); ++i) prefix += (i ? "-" : "") + pieces[i];
    auto& group = groups[prefix + "#" + std::to_string(*total)];
    group.first = *total;
    group.second.insert(*index);
  }
  if (!any) return false;
  for (const auto& [key, group] : groups) {
    // Counted over the indices present, so a name claiming billions of shards costs nothing.
    auto inRange = std::count_if(group.second.begin(), group.second.end(),
                                 [&](std::uint64_t i) { return i >= 1 && i <= group.first; });
    if (static_cast<std::uint64_t>(inRange) != group.first) return false;
  }
  return true;
}

}  // namespace murmory::ai
