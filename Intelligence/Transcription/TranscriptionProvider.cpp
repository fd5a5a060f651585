#include "Intelligence/Transcription/TranscriptionProvider.h"

#include <algorithm>
#include <cctype>

#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {
namespace {

const std::string service(platform::kApplicationId);
constexpr const char* geminiAccount = TranscriptionConfig::geminiKeychainAccount;
constexpr const char* deepgramAccount = TranscriptionConfig::deepgramKeychainAccount;

const platform::Logger& log() {
  static const platform::Logger logger("Transcription");
  return logger;
}

// A failing keychain counts as an empty one; the secret is never part of a message.
std::optional<std::string> readKey(platform::Keychain& keychain, const char* account) {
  try {
    return keychain.read(service, account);
  } catch (const std::exception&) {
    log().error("Could not read an API key from the keychain");
    return std::nullopt;
  }
}

bool writeKey(platform::Keychain& keychain, const char* account, const std::string& value) {
  try {
    if (value.empty()) keychain.remove(service, account);
    else keychain.write(service, account, value);
    return true;
  } catch (const std::exception&) {
    log().error("Could not store an API key in the keychain");
    return false;
  }
}

std::string loadKey(platform::UserDefaults& defaults, platform::Keychain& keychain, const char* account) {
  if (auto stored = readKey(keychain, account); stored) return *stored;
  const std::string legacy = defaults.text(account);
  if (legacy.empty()) return {};
  if (writeKey(keychain, account, legacy)) defaults.remove(account);
  return legacy;
}

}  // namespace

std::string_view TranscriptionProviders::rawValue(TranscriptionProvider p) {
  switch (p) {
    case TranscriptionProvider::apple: return "apple-speech";
    case TranscriptionProvider::local: return "whisperkit";
    case TranscriptionProvider::murmoryCloud: return "murmory-cloud";
    case TranscriptionProvider::gemini: return "gemini-cloud";
    case TranscriptionProvider::deepgram: break;
  }
  return "deepgram";
}

std::optional<TranscriptionProvider> TranscriptionProviders::fromRawValue(std::string_view raw) {
  for (auto p : allCases)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::string TranscriptionProviders::displayName(TranscriptionProvider p) {
  switch (p) {
    case TranscriptionProvider::apple: return "System Speech (PocketSphinx)";
    case TranscriptionProvider::local: return "Local (whisper.cpp)";
    case TranscriptionProvider::murmoryCloud: return "Murmory Cloud (Whisper Large v3 Turbo)";
    case TranscriptionProvider::gemini: return "Gemini Cloud";
    case TranscriptionProvider::deepgram: break;
  }
  return "Deepgram Nova-3 (Cloud)";
}

std::string TranscriptionProviders::description(TranscriptionProvider p) {
  switch (p) {
    case TranscriptionProvider::apple:
      return "On-device transcription using the system's PocketSphinx recognizer. 0 MB download, private and instant.";
    case TranscriptionProvider::local: return "On-device transcription using whisper.cpp. Private and offline-capable.";
    case TranscriptionProvider::murmoryCloud:
      return "Cloud transcription with Murmory Cloud. The audio leaves this computer for Cloudflare Workers AI.";
    case TranscriptionProvider::gemini: return "Cloud transcription using Google's Gemini. Requires API key.";
    case TranscriptionProvider::deepgram: break;
  }
  return "Ultra-fast cloud transcription with native multi-channel & neural speaker diarization. Requires API key.";
}

bool TranscriptionProviders::isAppleSpeechAvailable() { return AppleSpeechTranscriber::Model::standard().isAvailable(); }

TranscriptionProvider TranscriptionProviders::defaultLocalProvider() {
  return isAppleSpeechAvailable() ? TranscriptionProvider::apple : TranscriptionProvider::local;
}

TranscriptionProvider TranscriptionProviders::supportedProvider(std::optional<TranscriptionProvider> provider) {
  if (!provider) return defaultLocalProvider();
  if (*provider == TranscriptionProvider::apple)
    return isAppleSpeechAvailable() ? TranscriptionProvider::apple : TranscriptionProvider::local;
  return *provider;
}

std::string GeminiModel::displayName() const {
  if (rawValue == "gemini-3.5-transcribe") return "Gemini 3.5 Transcribe (Recommended)";
  if (rawValue == "gemini-3.1-flash-lite") return "Gemini 3.1 Flash Lite";
  if (rawValue == "gemini-3.5-flash") return "Gemini 3.5 Flash (Best quality)";
  return rawValue;
}

std::string GeminiModel::description() const {
  if (rawValue == "gemini-3.5-transcribe")
    return "Google's dedicated speech-to-text model with native diarization and timestamps.";
  if (rawValue == "gemini-3.1-flash-lite") return "Stable, fast, and cost-effective for meeting transcription.";
  if (rawValue == "gemini-3.5-flash") return "Higher-quality transcription for difficult recordings.";
  return "Gemini model: " + rawValue;
}

bool GeminiModel::isTranscriptModel() const {
  std::string lower = rawValue;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("transcribe") != std::string::npos;
}

std::string_view GeminiAIModels::rawValue(GeminiAIModel m) {
  switch (m) {
    case GeminiAIModel::gemini25FlashLite: return "gemini-2.5-flash-lite";
    case GeminiAIModel::gemini25Flash: return "gemini-2.5-flash";
    case GeminiAIModel::gemini3Flash: return "gemini-3-flash-preview";
    case GeminiAIModel::gemini3Pro: return "gemini-3-pro-preview";
    case GeminiAIModel::gemini38Flash: break;
  }
  return "gemini-3.8-flash";
}

std::optional<GeminiAIModel> GeminiAIModels::fromRawValue(std::string_view raw) {
  for (auto m : allCases)
    if (rawValue(m) == raw) return m;
  return std::nullopt;
}

std::string GeminiAIModels::displayName(GeminiAIModel m) {
  switch (m) {
    case GeminiAIModel::gemini25FlashLite: return "Gemini 2.5 Flash Lite (Cheapest)";
    case GeminiAIModel::gemini25Flash: return "Gemini 2.5 Flash";
    case GeminiAIModel::gemini3Flash: return "Gemini 3 Flash";
    case GeminiAIModel::gemini3Pro: return "Gemini 3 Pro (Best quality)";
    case GeminiAIModel::gemini38Flash: break;
  }
  return "Gemini 3.8 Flash";
}

std::string GeminiAIModels::description(GeminiAIModel m) {
  switch (m) {
    case GeminiAIModel::gemini25FlashLite: return "$0.10/M input, $0.40/M output. Fast and cost-effective for summaries and chat.";
    case GeminiAIModel::gemini25Flash: return "$0.15/M input, $0.60/M output. Good balance of quality and cost.";
    case GeminiAIModel::gemini3Flash: return "Latest Flash model. Fast with good quality.";
    case GeminiAIModel::gemini3Pro: return "Highest quality. Best for complex analysis and detailed responses.";
    case GeminiAIModel::gemini38Flash: break;
  }
  return "Google's intelligent workhorse model.";
}

TranscriptionConfig::TranscriptionConfig(TranscriptionProvider provider, std::string whisperModel, std::string geminiAPIKey,
                                         GeminiModel geminiModel, std::string deepgramAPIKey)
    : provider(provider == TranscriptionProvider::apple && !TranscriptionProviders::isAppleSpeechAvailable()
                   ? TranscriptionProvider::local
                   : provider),
      whisperModel(std::move(whisperModel)), geminiAPIKey(std::move(geminiAPIKey)), geminiModel(std::move(geminiModel)),
      deepgramAPIKey(std::move(deepgramAPIKey)) {}

const std::set<std::string>& TranscriptionConfig::deprecatedOrInvalidGeminiModels() {
  static const std::set<std::string> models = {"gemini-2.5-flash-lite", "gemini-3-flash-preview"};
  return models;
}

TranscriptionConfig TranscriptionConfig::load(platform::UserDefaults& defaults, platform::Keychain& keychain) {
  std::optional<TranscriptionProvider> stored;
  if (auto raw = defaults.optionalText("transcriptionProvider")) stored = TranscriptionProviders::fromRawValue(*raw);
  GeminiModel gemini = GeminiModel::gemini35Transcribe();
  if (auto model = defaults.optionalText("geminiModel")) {
    if (!model->empty() && !deprecatedOrInvalidGeminiModels().contains(*model)) {
      gemini = GeminiModel{*model};
    } else {
      // Only the value read is replaced: a model set meanwhile by another program stays.
      defaults.update("geminiModel", [seen = *model](const std::optional<nlohmann::json>& current) -> std::optional<nlohmann::json> {
        if (current && current->is_string() && current->get<std::string>() == seen)
          return nlohmann::json(GeminiModel::gemini35Transcribe().rawValue);
        return current;
      });
    }
  }
  const auto provider = TranscriptionProviders::supportedProvider(stored);
  const std::string whisper = defaults.optionalText("whisperModel").value_or("small.en");
  return TranscriptionConfig(provider, whisper, loadKey(defaults, keychain, geminiAccount), std::move(gemini),
                             loadKey(defaults, keychain, deepgramAccount));
}

void TranscriptionConfig::saveChanges(platform::UserDefaults& defaults, platform::Keychain& keychain,
                                      const TranscriptionConfig& before) const {
  if (provider != before.provider)
    defaults.setText("transcriptionProvider", std::string(TranscriptionProviders::rawValue(provider)));
  if (whisperModel != before.whisperModel) defaults.setText("whisperModel", whisperModel);
  if (geminiModel != before.geminiModel) defaults.setText("geminiModel", geminiModel.rawValue);
  if (geminiAPIKey != before.geminiAPIKey && writeKey(keychain, geminiAccount, geminiAPIKey)) defaults.remove(geminiAccount);
  if (deepgramAPIKey != before.deepgramAPIKey && writeKey(keychain, deepgramAccount, deepgramAPIKey))
    defaults.remove(deepgramAccount);
}

void TranscriptionConfig::save(platform::UserDefaults& defaults, platform::Keychain& keychain) const {
  defaults.setText("transcriptionProvider", std::string(TranscriptionProviders::rawValue(provider)));
  defaults.setText("whisperModel", whisperModel);
  defaults.setText("geminiModel", geminiModel.rawValue);
  if (writeKey(keychain, geminiAccount, geminiAPIKey)) defaults.remove(geminiAccount);
  if (writeKey(keychain, deepgramAccount, deepgramAPIKey)) defaults.remove(deepgramAccount);
}

}  // namespace murmory::ai
