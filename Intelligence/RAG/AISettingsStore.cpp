#include "Intelligence/RAG/AISettingsStore.h"

#include <vector>

#include "Platform/Keychain.h"
#include "Platform/Logger.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {
namespace {
const platform::Logger logger("AIService");
}

AISettingsStore::AISettingsStore(platform::UserDefaults& defaults, platform::Keychain& keychain)
    : defaults_(defaults), keychain_(keychain) {}

bool AISettingsStore::isEnabled() const { return isEnabled(defaults_); }

bool AISettingsStore::isEnabled(const platform::UserDefaults& defaults) {
  auto value = defaults.value(aiEnabledKey);
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::string AISettingsStore::selectedModelId(const platform::UserDefaults& defaults) {
  const auto stored = defaults.value(configKey);
  std::optional<AIConfig> decoded = stored ? AIConfig::fromJson(*stored) : std::nullopt;
  AIConfig config = decoded ? *decoded : AIConfig::defaults();
  config.migrateLocalModelDefaults();
  return config.selectedModelId;
}

AIConfig AISettingsStore::load() {
  auto stored = defaults_.value(configKey);
  std::optional<AIConfig> decoded = stored ? AIConfig::fromJson(*stored) : std::nullopt;
  AIConfig config = AIConfig::defaults();
  if (!decoded) {
    logger.debug("[AIService] No saved config found, using defaults - model: {}", platform::pub(config.selectedModelId));
  } else {
    config = *decoded;
    logger.debug("[AIService] Loaded saved config - model: {}, provider: {}", platform::pub(config.selectedModelId),
                 platform::pub(providerRawValue(config.provider)));
    if (config.migrateLocalModelDefaults()) {
      auto migrated = *stored;
      auto fields = config.toJson();
      for (auto& [key, value] : fields.items()) migrated[key] = value;
      replaceIfUnchanged(*stored, migrated);
      logger.debug("[AIService] Migrated stale local config → '{}'", platform::pub(config.selectedModelId));
    }
  }

  auto readKey = [&](const char* account) -> std::string {
    try {
      return keychain_.read(keychainService, account).value_or("");
    } catch (const std::exception&) {
      logger.error("[AIService] Couldn't read the {} from the keychain", platform::pub(std::string(account)));
      return {};
    }
  };
  config.openAIKey = readKey(openAIKeyAccount);
  config.geminiKey = readKey(geminiKeyAccount);

  // Settings written before the keys moved to the keychain still carry them in plain text.
  if (stored && stored->is_object() && (stored->contains("openAIKey") || stored->contains("geminiKey"))) {
    bool moved = true;
    struct Legacy {
      const char* account;
      std::string* target;
    };
    for (auto [account, target] : {Legacy{openAIKeyAccount, &config.openAIKey}, Legacy{geminiKeyAccount, &config.geminiKey}}) {
      auto it = stored->find(account);
      if (it == stored->end() || !it->is_string() || it->get<std::string>().empty()) continue;
      auto legacy = it->get<std::string>();
      if (target->empty()) *target = legacy;
      if (!storeKey(account, legacy)) moved = false;
    }
    if (moved) {
      auto cleaned = *stored;
      cleaned.erase("openAIKey");
      cleaned.erase("geminiKey");
      replaceIfUnchanged(*stored, cleaned);
    } else {
      logger.error("[AIService] API keys stay in the settings until the keychain accepts them");
    }
  }
  return config;
}

void AISettingsStore::replaceIfUnchanged(const nlohmann::json& read, const nlohmann::json& next) {
  // A tidy-up of the record read, never a save of it: a record another program changed since is left
  // as that program wrote it.
  defaults_.update(configKey, [&](const std::optional<nlohmann::json>& current) -> std::optional<nlohmann::json> {
    if (current && *current == read) return next;
    return current;
  });
}

bool AISettingsStore::storeKey(const char* account, const std::string& key) {
  try {
    if (key.empty())
      keychain_.remove(keychainService, account);
    else
      keychain_.write(keychainService, account, key);
    return true;
  } catch (const std::exception&) {
    logger.error("[AIService] Couldn't store the {} in the keychain", platform::pub(std::string(account)));
    return false;
  }
}

bool AISettingsStore::save(const AIConfig& config) {
  // A record that still holds plain-text keys keeps them until the keychain has taken them.
  auto previous = defaults_.value(configKey);
  bool openAIStored = storeKey(openAIKeyAccount, config.openAIKey);
  bool geminiStored = storeKey(geminiKeyAccount, config.geminiKey);
  auto json = config.toJson();
  if (previous && previous->is_object()) {
    if (!openAIStored && previous->contains("openAIKey")) json["openAIKey"] = (*previous)["openAIKey"];
    if (!geminiStored && previous->contains("geminiKey")) json["geminiKey"] = (*previous)["geminiKey"];
  }
  defaults_.setValue(configKey, json);
  logger.debug("[AIService] Config saved - model: {}, provider: {}", platform::pub(config.selectedModelId),
               platform::pub(providerRawValue(config.provider)));
  return openAIStored && geminiStored;
}

std::set<std::string> AISettingsStore::modelsThatFailedToLoad() const { return modelsThatFailedToLoad(defaults_); }

std::set<std::string> AISettingsStore::modelsThatFailedToLoad(const platform::UserDefaults& defaults) {
  auto list = defaults.textList(failedToLoadKey);
  return {list.begin(), list.end()};
}

void AISettingsStore::saveModelsThatFailedToLoad(const std::set<std::string>& ids) {
  defaults_.setTextList(failedToLoadKey, std::vector<std::string>(ids.begin(), ids.end()));
}

}  // namespace murmory::ai
