#include "Intelligence/RAG/ModelRegistry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "Platform/Paths.h"
#include "Platform/NotificationCenter.h"

#ifndef MURMORY_VERSION
#define MURMORY_VERSION "0"
#endif

namespace murmory::ai {
namespace {

struct SyncedCatalog {
  std::mutex mutex;
  std::optional<std::vector<ModelRegistry::ModelInfo>> models;
  std::optional<std::chrono::system_clock::time_point> updatedAt;
};

SyncedCatalog& synced() {
  static SyncedCatalog catalog;
  return catalog;
}

void postChange(platform::NotificationCenter* center) {
  if (center != nullptr) center->post(ModelRegistry::modelsDidChangeNotification());
}

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::vector<std::int64_t> versionPieces(std::string_view version) {
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  while (start <= version.size()) {
    auto end = version.find('.', start);
    if (end == std::string_view::npos) end = version.size();
    auto piece = version.substr(start, end - start);
    if (!piece.empty()) {
      std::int64_t value = 0;
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec != std::errc() || ptr != piece.data() + piece.size()) value = 0;
      pieces.push_back(value);
    }
    start = end + 1;
  }
  return pieces;
}

}  // namespace

std::string ModelRegistry::modelsDidChangeNotification() {
  return std::string(platform::kApplicationId) + ".modelsDidChange";
}

const std::vector<ModelRegistry::ModelInfo>& ModelRegistry::bundledDefaultModels() {
  static const std::vector<ModelInfo> models{{
      "mlx-community/LFM2.5-1.2B-Instruct-4bit",
      "LFM2.5 1.2B",
      "Fast local fallback for summaries, extraction, and chat.",
      0.659,
      1.6,
      true,
      Tier::tiny,
      std::nullopt,
  }};
  return models;
}

std::vector<ModelRegistry::ModelInfo> ModelRegistry::availableModels() {
  auto& catalog = synced();
  std::lock_guard lock(catalog.mutex);
  return catalog.models ? *catalog.models : bundledDefaultModels();
}

std::optional<std::chrono::system_clock::time_point> ModelRegistry::lastUpdated() {
  auto& catalog = synced();
  std::lock_guard lock(catalog.mutex);
  return catalog.updatedAt;
}

void ModelRegistry::updateModels(const std::vector<ModelInfo>& models,
                                 std::optional<std::chrono::system_clock::time_point> updatedAt,
                                 platform::NotificationCenter* center) {
  std::vector<ModelInfo> kept;
  for (const auto& model : models)
    if (isValidModelId(model.id)) kept.push_back(model);
  if (kept.empty()) return;
  {
    auto& catalog = synced();
    std::lock_guard lock(catalog.mutex);
    catalog.models = std::move(kept);
    catalog.updatedAt = updatedAt;
  }
  postChange(center);
}

void ModelRegistry::resetToBundledDefaults(platform::NotificationCenter* center) {
  {
    auto& catalog = synced();
    std::lock_guard lock(catalog.mutex);
    catalog.models.reset();
    catalog.updatedAt.reset();
  }
  postChange(center);
}

std::optional<ModelRegistry::ModelInfo> ModelRegistry::model(std::string_view id) {
  for (auto& entry : availableModels())
    if (entry.id == id) return entry;
  return std::nullopt;
}

ModelRegistry::ModelInfo ModelRegistry::defaultModel() {
  auto models = availableModels();
  for (auto& entry : models)
    if (entry.isDefault) return entry;
  return models.front();
}

std::optional<std::string> ModelRegistry::runningAppVersion() { return std::string(MURMORY_VERSION); }

int ModelRegistry::compareVersions(std::string_view a, std::string_view b) {
  auto left = versionPieces(a);
  auto right = versionPieces(b);
  auto count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto l = i < left.size() ? left[i] : 0;
    auto r = i < right.size() ? right[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

bool ModelRegistry::isSupported(const ModelInfo& model, const std::optional<std::string>& appVersion) {
  if (!model.minAppVersion) return true;
  std::string_view minimum = *model.minAppVersion;
  while (!minimum.empty() && isHorizontalSpace(minimum.front())) minimum.remove_prefix(1);
  while (!minimum.empty() && isHorizontalSpace(minimum.back())) minimum.remove_suffix(1);
  if (minimum.empty() || !appVersion) return true;
  return compareVersions(*appVersion, minimum) >= 0;
}

std::vector<ModelRegistry::ModelInfo> ModelRegistry::supportedModels() {
  std::vector<ModelInfo> supported;
  for (auto& entry : availableModels())
    if (isSupported(entry, runningAppVersion())) supported.push_back(entry);
  return supported;
}

ModelRegistry::ModelInfo ModelRegistry::supportedDefaultModel() {
  auto supported = supportedModels();
  for (auto& entry : supported)
    if (entry.isDefault) return entry;
  if (!supported.empty()) return supported.front();
  return defaultModel();
}

bool ModelRegistry::isValidModelId(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) return false;
  for (auto part : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

double ModelRegistry::estimatedMemoryGB(std::string_view id) {
  if (auto entry = model(id)) return entry->memoryGB;
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  struct Rule {
    std::vector<const char*> markers;
    double gigabytes;
  };
  static const std::vector<Rule> rules{
      {{"0.6b", "0.8b", "270m", "360m", "500m"}, 1.0}, {{"1.2b"}, 1.6}, {{"1b", "1.7b"}, 1.5},
      {{"2b"}, 2.0}, {{"13b", "14b"}, 10.0}, {{"3b"}, 2.5}, {{"4b"}, 3.5}, {{"7b", "8b"}, 5.5},
  };
  for (const auto& rule : rules)
    for (const char* marker : rule.markers)
      if (lower.find(marker) != std::string::npos) return rule.gigabytes;
  return 2.0;
}

double ModelRegistry::requiredStorageGB(std::string_view id, double headroom) {
  auto entry = model(id);
  double base = entry ? entry->sizeGB : estimatedMemoryGB(id) * 0.4;
  return (headroom + 1.0) * base;
}

std::string ModelRegistry::formattedSize(double sizeGB) {
  if (sizeGB < 1.0) return fmt::format("{:.0f} MB", sizeGB * 1000);
  return fmt::format("{:.1f} GB", sizeGB);
}

std::string ModelRegistry::tierName(Tier tier) {
  switch (tier) {
    case Tier::tiny: return "Tiny";
    case Tier::light: return "Light";
    case Tier::standard: return "Standard";
    case Tier::pro: return "Pro";
  }
  return "Tiny";
}

std::optional<ModelRegistry::Tier> ModelRegistry::tierFromName(std::string_view name) {
  for (auto tier : {Tier::tiny, Tier::light, Tier::standard, Tier::pro})
    if (tierName(tier) == name) return tier;
  return std::nullopt;
}

void to_json(nlohmann::json& json, const ModelRegistry::ModelInfo& model) {
  json = {{"id", model.id},           {"displayName", model.displayName},
          {"description", model.description}, {"sizeGB", model.sizeGB},
          {"memoryGB", model.memoryGB},       {"isDefault", model.isDefault},
          {"tier", ModelRegistry::tierName(model.tier)}};
  if (model.minAppVersion) json["minAppVersion"] = *model.minAppVersion;
}

void from_json(const nlohmann::json& json, ModelRegistry::ModelInfo& model) {
  using Json = nlohmann::json;
  if (!json.is_object()) throw Json::type_error::create(302, "catalog entry is not an object", nullptr);
  auto text = [&](const char* key) {
    const auto& value = json.at(key);
    if (!value.is_string()) throw Json::type_error::create(302, std::string(key) + " is not a string", nullptr);
    return value.get<std::string>();
  };
  auto figure = [&](const char* key) {
    const auto& value = json.at(key);
    if (!value.is_number()) throw Json::type_error::create(302, std::string(key) + " is not a number", nullptr);
    double number = value.get<double>();
    if (!std::isfinite(number) || number < 0)
      throw Json::type_error::create(302, std::string(key) + " is negative or not finite", nullptr);
    return number;
  };
  ModelRegistry::ModelInfo decoded;
  decoded.id = text("id");
  decoded.displayName = text("displayName");
  decoded.description = text("description");
  decoded.sizeGB = figure("sizeGB");
  decoded.memoryGB = figure("memoryGB");
  const auto& isDefault = json.at("isDefault");
  if (!isDefault.is_boolean()) throw Json::type_error::create(302, "isDefault is not a boolean", nullptr);
  decoded.isDefault = isDefault.get<bool>();
  auto tier = ModelRegistry::tierFromName(text("tier"));
  if (!tier) throw Json::type_error::create(302, "unknown tier", nullptr);
  decoded.tier = *tier;
  if (auto it = json.find("minAppVersion"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw Json::type_error::create(302, "minAppVersion is not a string", nullptr);
    decoded.minAppVersion = it->get<std::string>();
  }
  model = std::move(decoded);
}

}  // namespace murmory::ai
