// The AI settings record, its stored form and the keys' move to the keychain.
#include <gtest/gtest.h>

#include <fstream>

#include "AIServiceTestSupport.h"
#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using murmory::testing::TempFolder;

class AISettingsStoreTest : public ::testing::Test {
 protected:
  std::string settingsText() {
    std::ifstream in(folder.path() / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  nlohmann::json storedJson(AIConfig config) { return config.toJson(); }

  TempFolder folder;
  platform::UserDefaults defaults{folder.path() / "settings.json"};
  testing::FlakyKeychain keychain;
  AISettingsStore store{defaults, keychain};
};

TEST_F(AISettingsStoreTest, NoStoredSettingsGiveTheDefaults) {
  auto config = store.load();
  EXPECT_EQ(config.provider, Provider::localMLX);
  EXPECT_EQ(config.selectedModelId, ModelRegistry::defaultModel().id);
  EXPECT_EQ(config.openAIModel, "gpt-4o-mini");
  EXPECT_FLOAT_EQ(config.openAITemperature, 1.0f);
  EXPECT_EQ(config.geminiAIModel, "gemini-2.5-flash-lite");
  EXPECT_FLOAT_EQ(config.geminiTemperature, 0.3f);
  EXPECT_TRUE(config.autoIndexTranscripts);
  EXPECT_TRUE(config.autoUnloadEnabled);
  EXPECT_EQ(config.autoUnloadMinutes, 2);
}

TEST_F(AISettingsStoreTest, BadStoredRecordsLoadAsDefaultsAndStayStored) {
  auto good = AIConfig::defaults();
  good.provider = Provider::gemini;
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
  } cases[] = {
      {"missing key", [](auto& j) { j.erase("geminiAIModel"); }},
      {"unknown provider", [](auto& j) { j["provider"] = "claude"; }},
      {"minutes as text", [](auto& j) { j["autoUnloadMinutes"] = "2"; }},
      {"minutes fractional", [](auto& j) { j["autoUnloadMinutes"] = 2.5; }},
      {"temperature out of range", [](auto& j) { j["openAITemperature"] = 1e30; }},
      {"not an object", [](auto& j) { j = nlohmann::json::array(); }},
  };
  for (const auto& c : cases) {
    auto json = good.toJson();
    c.spoil(json);
    defaults.setValue(AISettingsStore::configKey, json);
    EXPECT_EQ(store.load(), AIConfig::defaults()) << c.name;
    EXPECT_EQ(defaults.value(AISettingsStore::configKey), json) << c.name;
  }
}

TEST_F(AISettingsStoreTest, StaleSelectionMigratesAndIsWrittenBack) {
  struct Case {
    Provider provider;
    std::int64_t minutes, expectedMinutes;
  } cases[] = {{Provider::localMLX, 5, 2}, {Provider::localMLX, 7, 7}, {Provider::gemini, 5, 5}};
  for (const auto& c : cases) {
    auto config = AIConfig::defaults();
    config.selectedModelId = "gone/model";
    config.provider = c.provider;
    config.autoUnloadMinutes = c.minutes;
    defaults.setValue(AISettingsStore::configKey, config.toJson());
    auto loaded = store.load();
    EXPECT_EQ(loaded.selectedModelId, ModelRegistry::defaultModel().id);
    EXPECT_EQ(loaded.autoUnloadMinutes, c.expectedMinutes);
    EXPECT_EQ(defaults.value(AISettingsStore::configKey)->at("selectedModelId"), ModelRegistry::defaultModel().id);
  }
}

TEST_F(AISettingsStoreTest, KeysLiveInTheKeychainNeverInTheStoredJson) {
  auto config = AIConfig::defaults();
  config.openAIKey = "sk-secret-openai";
  config.geminiKey = "gm-secret-gemini";
  murmory::testing::LogCapture logs;
  EXPECT_TRUE(store.save(config));
  EXPECT_EQ(settingsText().find("secret"), std::string::npos);
  EXPECT_EQ(store.load(), config);
  config.geminiKey.clear();  // an empty key removes its item
  EXPECT_TRUE(store.save(config));
  EXPECT_FALSE(keychain.read(AISettingsStore::keychainService, AISettingsStore::geminiKeyAccount));
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
}

TEST_F(AISettingsStoreTest, PlainTextKeysMoveOnlyOnceTheKeychainTakesThem) {
  auto json = AIConfig::defaults().toJson();
  json["openAIKey"] = "sk-legacy";
  json["geminiKey"] = "";
  defaults.setValue(AISettingsStore::configKey, json);

  keychain.failWrites = true;
  murmory::testing::LogCapture logs;
  auto config = store.load();
  EXPECT_EQ(config.openAIKey, "sk-legacy");  // still usable
  EXPECT_EQ(defaults.value(AISettingsStore::configKey)->value("openAIKey", ""), "sk-legacy");  // not lost
  EXPECT_FALSE(store.save(config));  // a save while the keychain fails keeps it too
  EXPECT_EQ(defaults.value(AISettingsStore::configKey)->value("openAIKey", ""), "sk-legacy");
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("sk-legacy"), std::string::npos);

  keychain.failWrites = false;
  config = store.load();
  EXPECT_EQ(config.openAIKey, "sk-legacy");
  EXPECT_FALSE(defaults.value(AISettingsStore::configKey)->contains("openAIKey"));
  EXPECT_FALSE(defaults.value(AISettingsStore::configKey)->contains("geminiKey"));
  EXPECT_EQ(keychain.read(AISettingsStore::keychainService, AISettingsStore::openAIKeyAccount), "sk-legacy");
  EXPECT_EQ(settingsText().find("sk-legacy"), std::string::npos);
}

TEST_F(AISettingsStoreTest, EnabledFlagAndFailedModels) {
  EXPECT_TRUE(store.isEnabled());
  defaults.setText(AISettingsStore::aiEnabledKey, "perhaps");  // no yes or no: the default
  EXPECT_TRUE(store.isEnabled());
  defaults.setBoolean(AISettingsStore::aiEnabledKey, false);
  EXPECT_FALSE(store.isEnabled());
  store.saveModelsThatFailedToLoad({"b/x", "a/y"});
  EXPECT_EQ(defaults.textList(AISettingsStore::failedToLoadKey), (std::vector<std::string>{"a/y", "b/x"}));
  EXPECT_EQ(store.modelsThatFailedToLoad(), (std::set<std::string>{"a/y", "b/x"}));
}

TEST(AIConfigTest, ApplySettingsAndRecordValues) {
  auto a = AIConfig::defaults();
  auto b = a;
  b.selectedModelId = "o/other";
  b.autoUnloadMinutes = 9;
  b.autoUnloadEnabled = false;
  EXPECT_TRUE(a.hasSameApplySettings(b));
  b.geminiTemperature = 0.9f;
  EXPECT_FALSE(a.hasSameApplySettings(b));
  EXPECT_EQ(a.applyingSettings(b).geminiTemperature, 0.9f);
  EXPECT_EQ(a.applyingSettings(b).selectedModelId, a.selectedModelId);

  EXPECT_STREQ(AIError::insufficientStorage(1.5, 4).what(), "Insufficient storage: 1.5GB available, 4.0GB required");
  AIGenerationProgress progress{1, LLMGenerationTask::summary, {}, 0, 0, std::nullopt};
  EXPECT_EQ(progress.fraction(), 0);
  progress.total = 10;
  progress.completed = 12;
  EXPECT_EQ(progress.fraction(), 1.0);
  EXPECT_EQ(progress.windowCount(), 7);
  progress.topicCount = 4;
  EXPECT_EQ(progress.windowCount(), 4);
  EXPECT_EQ(AIGenerationProgress::fromJson(progress.toJson()), progress);
  progress.task = LLMGenerationTask::actionItems;
  progress.topicCount.reset();
  EXPECT_EQ(progress.windowCount(), 10);
}

TEST(AIConfigTest, ReadinessTable) {
  using R = GenerationReadiness;
  using S = AIStatus;
  ModelInstall install{"o/m", false, 0.2};
  ModelInstallFailure failure{"o/m", "disk full"};
  struct Case {
    const char* name;
    S status;
    Provider provider;
    bool enabled, terminating;
    std::optional<LocalAIBackendKind> backend;
    std::optional<ModelInstall> install;
    std::optional<ModelInstallFailure> failure;
    R expected;
  } cases[] = {
      {"terminating", S::ready("x"), Provider::localMLX, true, true, {}, {}, {}, {R::Kind::unavailable, R::Reason::terminating}},
      {"disabled", S::ready("x"), Provider::localMLX, false, false, {}, {}, {}, {R::Kind::unavailable, R::Reason::aiDisabled}},
      {"asleep", S::unloadedToSaveMemory("x"), Provider::localMLX, true, false, {}, {}, {}, {R::Kind::ready, R::Reason::none}},
      {"loading", S::loading("x"), Provider::localMLX, true, false, {}, {}, {}, {R::Kind::preparing, R::Reason::none}},
      {"installing", S::notConfigured(), Provider::localMLX, true, false, {}, install, {}, {R::Kind::preparing, R::Reason::none}},
      {"install failed", S::error("e"), Provider::localMLX, true, false, {}, {}, failure,
       {R::Kind::unavailable, R::Reason::installFailed, "disk full"}},
      {"failed", S::error("e"), Provider::gemini, true, false, {}, {}, failure, {R::Kind::unavailable, R::Reason::failed, "e"}},
      {"download needed", S::fallbackDownloadRequired("LFM", 0.6, AppleModelUnavailableReason::unsupportedOS),
       Provider::localMLX, true, false, {}, {}, {}, {R::Kind::unavailable, R::Reason::downloadNeeded, "LFM"}},
      {"not configured", S::notConfigured(), Provider::openAICompatible, true, false, {}, install, {},
       {R::Kind::unavailable, R::Reason::notConfigured}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generationReadiness(c.status, c.provider, c.enabled, c.terminating, c.backend, c.install, c.failure),
              c.expected) << c.name;
}

}  // namespace
}  // namespace murmory::ai
