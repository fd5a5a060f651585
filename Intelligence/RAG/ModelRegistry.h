#pragma once
// The catalog of local language models the application can download and run: a built-in list until
// the catalog sync installs the maker's list. Every member is static and safe from any thread; the
// synced list is guarded by one lock and read as a copy.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::ai {

class ModelRegistry {
 public:
  enum class Tier { tiny, light, standard, pro };

  struct ModelInfo {
    std::string id;  // "org/name" on the model hub
    std::string displayName;
    std::string description;
    double sizeGB = 0;    // download size, decimal gigabytes
    double memoryGB = 0;  // memory the loaded model needs
    bool isDefault = false;
    Tier tier = Tier::tiny;
    std::optional<std::string> minAppVersion;

    std::string sizeString() const { return formattedSize(sizeGB); }
    bool operator==(const ModelInfo&) const = default;
  };

  // Posted (no user info) whenever the synced list is replaced or cleared.
  static std::string modelsDidChangeNotification();

  static const std::vector<ModelInfo>& bundledDefaultModels();
  static std::vector<ModelInfo> availableModels();
  static std::optional<std::chrono::system_clock::time_point> lastUpdated();
  // Keeps the entries with well-formed ids; a list without any leaves the catalog as it is and
  // posts nothing. Otherwise installs them and posts on `center` when one is given.
  static void updateModels(const std::vector<ModelInfo>& models,
                           std::optional<std::chrono::system_clock::time_point> updatedAt,
                           platform::NotificationCenter* center = nullptr);
  static void resetToBundledDefaults(platform::NotificationCenter* center = nullptr);

  static std::optional<ModelInfo> model(std::string_view id);
  static ModelInfo defaultModel();
  static std::optional<std::string> runningAppVersion();
  static bool isSupported(const ModelInfo& model, const std::optional<std::string>& appVersion);
  // -1 when a < b, 0 when equal, 1 when a > b (pieces at ".", non-numbers count as 0).
  static int compareVersions(std::string_view a, std::string_view b);
  static std::vector<ModelInfo> supportedModels();
  static ModelInfo supportedDefaultModel();
  static bool isValidModelId(std::string_view id);
  static double estimatedMemoryGB(std::string_view id);
  static double requiredStorageGB(std::string_view id, double headroom);
  static std::string formattedSize(double sizeGB);

  static std::string tierName(Tier tier);
  static std::optional<Tier> tierFromName(std::string_view name);
};

// JSON form of a catalog entry. Reading throws nlohmann::json::exception (type_error or
// out_of_range) for a missing or mistyped key, an unknown tier, or a
// size or memory figure that is negative or not finite (such a figure would pass any storage check).
void to_json(nlohmann::json& json, const ModelRegistry::ModelInfo& model);
void from_json(const nlohmann::json& json, ModelRegistry::ModelInfo& model);

}  // namespace murmory::ai
