#pragma once
// The user's choice of speech recognizer and its settings: the providers with their settings texts,
// the Gemini model identifiers, and the configuration kept in the settings (API keys in the keychain).
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Keychain.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

enum class TranscriptionProvider { apple, local, murmoryCloud, gemini, deepgram };

struct TranscriptionProviders {
  static constexpr std::array<TranscriptionProvider, 5> allCases = {
      TranscriptionProvider::apple, TranscriptionProvider::local, TranscriptionProvider::murmoryCloud,
      TranscriptionProvider::gemini, TranscriptionProvider::deepgram};
  static std::string_view rawValue(TranscriptionProvider p);
  static std::optional<TranscriptionProvider> fromRawValue(std::string_view raw);  // exact match
  static std::string displayName(TranscriptionProvider p);
  static std::string description(TranscriptionProvider p);
  // The system recognizer runs when its model is installed.
  static bool isAppleSpeechAvailable();
  static TranscriptionProvider defaultLocalProvider();
  static TranscriptionProvider defaultProvider() { return defaultLocalProvider(); }
  static TranscriptionProvider supportedProvider(std::optional<TranscriptionProvider> provider);
};

// Any identifier makes a model; three are known by name.
struct GeminiModel {
  std::string rawValue;
  static GeminiModel gemini35Transcribe() { return {"gemini-3.5-transcribe"}; }
  static GeminiModel gemini31FlashLite() { return {"gemini-3.1-flash-lite"}; }
  static GeminiModel gemini35Flash() { return {"gemini-3.5-flash"}; }
  static std::array<GeminiModel, 3> allCases() { return {gemini35Transcribe(), gemini31FlashLite(), gemini35Flash()}; }
  std::string displayName() const;
  std::string description() const;
  bool isTranscriptModel() const;  // contains "transcribe", any letter case
  bool operator==(const GeminiModel&) const = default;
};

enum class GeminiAIModel { gemini25FlashLite, gemini25Flash, gemini3Flash, gemini3Pro, gemini38Flash };

struct GeminiAIModels {
  static constexpr std::array<GeminiAIModel, 5> allCases = {GeminiAIModel::gemini25FlashLite, GeminiAIModel::gemini25Flash,
                                                            GeminiAIModel::gemini3Flash, GeminiAIModel::gemini3Pro,
                                                            GeminiAIModel::gemini38Flash};
  static std::string_view rawValue(GeminiAIModel m);
  static std::optional<GeminiAIModel> fromRawValue(std::string_view raw);
  static std::string displayName(GeminiAIModel m);
  static std::string description(GeminiAIModel m);
};

struct TranscriptionConfig {
  TranscriptionProvider provider = TranscriptionProvider::local;
  std::string whisperModel = "small.en";
  std::string geminiAPIKey;
  GeminiModel geminiModel = GeminiModel::gemini35Transcribe();
  std::string deepgramAPIKey;

  // A requested `apple` becomes `local` when the system recognizer cannot run.
  TranscriptionConfig(TranscriptionProvider provider, std::string whisperModel, std::string geminiAPIKey,
                      GeminiModel geminiModel, std::string deepgramAPIKey);
  bool operator==(const TranscriptionConfig&) const = default;

  // The keychain items of the two keys; their service is the application's id.
  static constexpr const char* geminiKeychainAccount = "geminiAPIKey";
  static constexpr const char* deepgramKeychainAccount = "deepgramAPIKey";

  static const std::set<std::string>& deprecatedOrInvalidGeminiModels();
  // Never fails: missing or unreadable values take their defaults; API keys left in the settings by
  // an older version move to the keychain.
  static TranscriptionConfig load(platform::UserDefaults& defaults, platform::Keychain& keychain);
  void save(platform::UserDefaults& defaults, platform::Keychain& keychain) const;
  // Saves only the values that differ from `before`: a change of one setting never writes back the
  // others, which another program may have changed since `before` was read.
  void saveChanges(platform::UserDefaults& defaults, platform::Keychain& keychain, const TranscriptionConfig& before) const;
};

}  // namespace murmory::ai
