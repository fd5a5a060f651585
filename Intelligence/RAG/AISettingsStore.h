#pragma once
// Where the AI settings live: the record as JSON in the user defaults under "AIService.config", the
// two API keys in the keychain only, and the ids of models that failed to load. Calls block on the
// keychain: the AI service makes them through offload(). Safe for concurrent use (no own state).
#include <set>
#include <string>

#include "Intelligence/RAG/AIServiceTypes.h"

namespace murmory::platform {
class Keychain;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::ai {

class AISettingsStore {
 public:
  static constexpr const char* configKey = "AIService.config";
  static constexpr const char* failedToLoadKey = "AIService.modelsThatFailedToLoad";
  static constexpr const char* aiEnabledKey = "aiEnabled";
  static constexpr const char* keychainService = "com.larkwell.Murmory.AIService";
  static constexpr const char* openAIKeyAccount = "openAIKey";
  static constexpr const char* geminiKeyAccount = "geminiKey";

  AISettingsStore(platform::UserDefaults& defaults, platform::Keychain& keychain);

  // The stored record (defaults when absent or unreadable), migrated to a catalog model, with the
  // keys from the keychain. Keys still in the stored JSON move to the keychain and leave the JSON
  // only once every keychain write succeeded; until then they are read from the JSON.
  AIConfig load();
  // Writes the JSON, then the keys (an empty key removes its item). False when a keychain write
  // failed: the JSON is written either way and holds no key.
  bool save(const AIConfig& config);

  std::set<std::string> modelsThatFailedToLoad() const;
  void saveModelsThatFailedToLoad(const std::set<std::string>& ids);

  // "aiEnabled": absent or not a Boolean means enabled.
  bool isEnabled() const;

  // For readers other than the AI service: the stored choices without the keys, and nothing
  // written back (the service migrates the record when it loads it).
  static bool isEnabled(const platform::UserDefaults& defaults);
  static std::string selectedModelId(const platform::UserDefaults& defaults);
  static std::set<std::string> modelsThatFailedToLoad(const platform::UserDefaults& defaults);

 private:
  bool storeKey(const char* account, const std::string& key);
  // Writes `next` for the record only while the settings still hold `read`.
  void replaceIfUnchanged(const nlohmann::json& read, const nlohmann::json& next);
  platform::UserDefaults& defaults_;
  platform::Keychain& keychain_;
};

}  // namespace murmory::ai
