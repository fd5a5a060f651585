#pragma once
// The AI service's values that other subsystems read: provider, status, settings record, readiness,
// install progress and failures, its errors, and the progress of long generations.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/RAG/AppleModelAvailability.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Platform/Error.h"

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::ai {

enum class Provider { localMLX, murmoryCloud, openAICompatible, gemini };
std::string_view providerRawValue(Provider provider);
std::optional<Provider> providerFromRawValue(std::string_view raw);
inline constexpr Provider allProviders[] = {Provider::localMLX, Provider::murmoryCloud, Provider::openAICompatible,
                                            Provider::gemini};

enum class LocalAIBackendKind { appleFoundationModels, mlxFallback };


struct AIStatus {
  enum class Kind { unloadedToSaveMemory, downloading, loading, ready, error, fallbackDownloadRequired, notConfigured };
  Kind kind = Kind::notConfigured;
  std::string modelName;  // every kind but error and notConfigured
  double progress = 0;    // downloading
  std::string message;    // error
  double sizeGB = 0;      // fallbackDownloadRequired
  AppleModelUnavailableReason appleReason = AppleModelUnavailableReason::unsupportedOS;  // fallbackDownloadRequired

  static AIStatus unloadedToSaveMemory(std::string modelName) { return make(Kind::unloadedToSaveMemory, std::move(modelName)); }
  static AIStatus downloading(double progress, std::string modelName) {
    auto status = make(Kind::downloading, std::move(modelName));
    status.progress = progress;
    return status;
  }
  static AIStatus loading(std::string modelName) { return make(Kind::loading, std::move(modelName)); }
  static AIStatus ready(std::string modelName) { return make(Kind::ready, std::move(modelName)); }
  static AIStatus error(std::string message) {
    auto status = make(Kind::error, {});
    status.message = std::move(message);
    return status;
  }
  static AIStatus fallbackDownloadRequired(std::string modelName, double sizeGB, AppleModelUnavailableReason reason) {
    auto status = make(Kind::fallbackDownloadRequired, std::move(modelName));
    status.sizeGB = sizeGB;
    status.appleReason = reason;
    return status;
  }
  static AIStatus make(Kind kind, std::string modelName) {
    AIStatus status;
    status.kind = kind;
    status.modelName = std::move(modelName);
    return status;
  }
  static AIStatus notConfigured() { return {}; }
  bool operator==(const AIStatus&) const = default;
};
std::string_view statusKindName(AIStatus::Kind kind);

// The user's AI settings. The two API keys live in the keychain and memory only.
struct AIConfig {
  Provider provider = Provider::localMLX;
  std::string selectedModelId;  // the catalog default when built by defaults()
  std::string openAIKey;
  std::string openAIBaseURL;
  std::string openAIModel = "gpt-4o-mini";
  float openAITemperature = 1.0f;
  std::string geminiKey;
  std::string geminiAIModel = "gemini-2.5-flash-lite";
  float geminiTemperature = 0.3f;
  bool autoIndexTranscripts = true;
  bool autoUnloadEnabled = true;
  std::int64_t autoUnloadMinutes = 2;

  static AIConfig defaults();
  // Points a selection the catalog no longer holds at its default; true when it changed anything.
  bool migrateLocalModelDefaults();
  AIConfig withFallbackSelection(std::string id) const;
  AIConfig applyingSettings(const AIConfig& other) const;
  bool hasSameApplySettings(const AIConfig& other) const { return applyingSettings(other) == *this; }
  bool operator==(const AIConfig&) const = default;

  // The stored JSON: ten keys, never the API keys.
  nlohmann::json toJson() const;
  // nullopt when a key is missing, mistyped, or the provider is none of the four.
  static std::optional<AIConfig> fromJson(const nlohmann::json& json);
  // The OpenAI-compatible base URL a key may be sent to: https to any host, plain http only to the
  // loopback host, no user-info. None refuses it (the key is then sent nowhere).
  static std::optional<std::string> acceptableOpenAIBaseURL(const std::string& text);
};

struct ModelInstall {
  std::string modelId;
  bool loading = false;  // false: downloading
  double progress = 0;
  bool operator==(const ModelInstall&) const = default;
};

struct ModelInstallFailure {
  // Why, in the few cases a user can act on.
  // server: the model hub answered an HTTP status that refuses the download (httpStatus).
  enum class Reason { offline, noSpace, damaged, server, other };
  std::string modelId;
  std::string message;
  Reason reason = Reason::other;
  int httpStatus = 0;  // server: what the hub answered
  bool operator==(const ModelInstallFailure&) const = default;
};

struct GenerationReadiness {
  enum class Kind { ready, preparing, unavailable };
  enum class Reason { none, downloadNeeded, installFailed, failed, terminating, aiDisabled, notConfigured };
  GenerationReadiness(Kind kind = Kind::unavailable, Reason reason = Reason::notConfigured, std::string text = {})
      : kind(kind), reason(reason), text(std::move(text)) {}
  Kind kind;
  Reason reason;
  std::string text;  // the model name (downloadNeeded) or message (installFailed, failed)
  bool operator==(const GenerationReadiness&) const = default;
};

GenerationReadiness generationReadiness(const AIStatus& status, Provider provider, bool isAIEnabled, bool isTerminating,
                                        std::optional<LocalAIBackendKind> activeLocalBackend,
                                        const std::optional<ModelInstall>& install,
                                        const std::optional<ModelInstallFailure>& installFailure);

enum class AIErrorCode {
  modelNotFound,
  insufficientStorage,
  loadFailed,
  notInitialized,
  metalNotAvailable,
  openAINotConfigured,
  geminiNotConfigured,
  cloudNotConfigured,
};
class AIError : public platform::TypedError<AIErrorCode> {
 public:
  using TypedError::TypedError;
  static AIError modelNotFound(const std::string& id);
  static AIError insufficientStorage(double available, double required);
  static AIError loadFailed(const std::string& reason);
  static AIError notInitialized();
  static AIError metalNotAvailable();
  static AIError openAINotConfigured();
  static AIError geminiNotConfigured();
  static AIError cloudNotConfigured();
  // The bare reason of loadFailed, the figures of insufficientStorage.
  std::string detail;
  double available = 0;
  double required = 0;
};

// Why a local model is not loaded while its file does not hash to its digest.
inline constexpr std::string_view damagedLocalModelMessage =
    "The model's file is damaged (it does not match its digest): run `murmory ai install` to download it again.";

inline constexpr std::string_view cloudSignInGuidance =
    "Sign in to Murmory Cloud in Settings to use AI, or choose another AI provider.";

enum class LocalModelChangeErrorCode { downloadRunning, busy, notInCatalog };
class LocalModelChangeError : public platform::TypedError<LocalModelChangeErrorCode> {
 public:
  explicit LocalModelChangeError(LocalModelChangeErrorCode code);
};

class AIApplyOvertakenError : public platform::Error {
 public:
  static constexpr const char* message =
      "Another change to the AI settings finished first. Apply again to use these settings.";
  AIApplyOvertakenError() : Error(0, message) {}
};

struct AIGenerationProgress {
  struct Step {
    enum class Kind { window, topicSummary, topicActionItems, findingTopics, overview, keyDecisions, outcomes, writingClosing };
    Kind kind = Kind::findingTopics;
    int number = 0;  // window, topicSummary, topicActionItems
    bool operator==(const Step&) const = default;
  };
  static constexpr const char* notificationName = "Murmory.aiGenerationProgress";
  static constexpr const char* userInfoKey = "progress";

  std::int64_t recordingId = 0;
  LLMGenerationTask task = LLMGenerationTask::summary;
  Step step;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> topicCount;

  double fraction() const;
  std::int64_t windowCount() const;
  // Posts the notification with "progress" holding the value as JSON text (the user-info map holds
  // scalars only); fromJson reads it back.
  void post(platform::NotificationCenter& center) const;
  nlohmann::json toJson() const;
  static std::optional<AIGenerationProgress> fromJson(const nlohmann::json& json);
  bool operator==(const AIGenerationProgress&) const = default;
};

}  // namespace murmory::ai
