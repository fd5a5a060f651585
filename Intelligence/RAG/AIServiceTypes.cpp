#include "Intelligence/RAG/AIServiceTypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/NotificationCenter.h"

namespace murmory::ai {

std::string_view providerRawValue(Provider provider) {
  switch (provider) {
    case Provider::localMLX: return "local-mlx";
    case Provider::murmoryCloud: return "murmory-cloud";
    case Provider::openAICompatible: return "openai";
    case Provider::gemini: return "gemini";
  }
  return "local-mlx";
}

std::optional<Provider> providerFromRawValue(std::string_view raw) {
  for (auto provider : allProviders)
    if (providerRawValue(provider) == raw) return provider;
  return std::nullopt;
}

std::string_view statusKindName(AIStatus::Kind kind) {
  switch (kind) {
    case AIStatus::Kind::unloadedToSaveMemory: return "unloadedToSaveMemory";
    case AIStatus::Kind::downloading: return "downloading";
    case AIStatus::Kind::loading: return "loading";
    case AIStatus::Kind::ready: return "ready";
    case AIStatus::Kind::error: return "error";
    case AIStatus::Kind::fallbackDownloadRequired: return "fallbackDownloadRequired";
    case AIStatus::Kind::notConfigured: return "notConfigured";
  }
  return "notConfigured";
}

AIConfig AIConfig::defaults() {
  AIConfig config;
  config.selectedModelId = ModelRegistry::defaultModel().id;
  return config;
}

bool AIConfig::migrateLocalModelDefaults() {
  if (ModelRegistry::model(selectedModelId)) return false;
  selectedModelId = ModelRegistry::defaultModel().id;
  if (provider == Provider::localMLX && autoUnloadMinutes == 5) autoUnloadMinutes = 2;
  return true;
}

AIConfig AIConfig::withFallbackSelection(std::string id) const {
  AIConfig copy = *this;
  copy.selectedModelId = std::move(id);
  return copy;
}

AIConfig AIConfig::applyingSettings(const AIConfig& other) const {
  AIConfig copy = *this;
  copy.provider = other.provider;
  copy.openAIKey = other.openAIKey;
  copy.openAIBaseURL = other.openAIBaseURL;
  copy.openAIModel = other.openAIModel;
  copy.openAITemperature = other.openAITemperature;
  copy.geminiKey = other.geminiKey;
  copy.geminiAIModel = other.geminiAIModel;
  copy.geminiTemperature = other.geminiTemperature;
  return copy;
}

std::optional<std::string> AIConfig::acceptableOpenAIBaseURL(const std::string& text) {
  auto scheme = text.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string lowerScheme = text.substr(0, scheme);
  std::transform(lowerScheme.begin(), lowerScheme.end(), lowerScheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = text.substr(scheme + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  std::string host = authority;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (lowerScheme == "https") return text;
  if (lowerScheme == "http" && loopback) return text;
  return std::nullopt;
}

nlohmann::json AIConfig::toJson() const {
  return {{"provider", providerRawValue(provider)},
          {"selectedModelId", selectedModelId},
          {"openAIBaseURL", openAIBaseURL},
          {"openAIModel", openAIModel},
          {"openAITemperature", openAITemperature},
          {"geminiAIModel", geminiAIModel},
          {"geminiTemperature", geminiTemperature},
          {"autoIndexTranscripts", autoIndexTranscripts},
          {"autoUnloadEnabled", autoUnloadEnabled},
          {"autoUnloadMinutes", autoUnloadMinutes}};
}

std::optional<AIConfig> AIConfig::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto find = [&](const char* key) -> const nlohmann::json* {
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto* value = find(key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  };
  auto temperature = [&](const char* key) -> std::optional<float> {
    auto* value = find(key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    double number = value->get<double>();
    // A stored temperature out of any sampler's range is bad input, not a setting to keep.
    if (!std::isfinite(number) || number < 0 || number > 2) return std::nullopt;
    return static_cast<float>(number);
  };
  auto providerText = text("provider");
  auto provider = providerText ? providerFromRawValue(*providerText) : std::nullopt;
  auto selected = text("selectedModelId");
  auto baseURL = text("openAIBaseURL");
  auto openAIModel = text("openAIModel");
  auto openAITemperature = temperature("openAITemperature");
  auto geminiModel = text("geminiAIModel");
  auto geminiTemperature = temperature("geminiTemperature");
  auto autoIndex = flag("autoIndexTranscripts");
  auto autoUnload = flag("autoUnloadEnabled");
  auto* minutes = find("autoUnloadMinutes");
  if (!provider || !selected || !baseURL || !openAIModel || !openAITemperature || !geminiModel ||
      !geminiTemperature || !autoIndex || !autoUnload || minutes == nullptr || !minutes->is_number_integer())
    return std::nullopt;
  AIConfig config;
  config.provider = *provider;
  config.selectedModelId = *selected;
  config.openAIBaseURL = *baseURL;
  config.openAIModel = *openAIModel;
  config.openAITemperature = *openAITemperature;
  config.geminiAIModel = *geminiModel;
  config.geminiTemperature = *geminiTemperature;
  config.autoIndexTranscripts = *autoIndex;
  config.autoUnloadEnabled = *autoUnload;
  config.autoUnloadMinutes = minutes->get<std::int64_t>();
  return config;
}

GenerationReadiness generationReadiness(const AIStatus& status, Provider provider, bool isAIEnabled, bool isTerminating,
                                        std::optional<LocalAIBackendKind> activeLocalBackend,
                                        const std::optional<ModelInstall>& install,
                                        const std::optional<ModelInstallFailure>& installFailure) {
  using R = GenerationReadiness;
  using K = AIStatus::Kind;
  if (isTerminating) return {R::Kind::unavailable, R::Reason::terminating};
  if (!isAIEnabled) return {R::Kind::unavailable, R::Reason::aiDisabled};
  switch (status.kind) {
    case K::ready:
    case K::unloadedToSaveMemory: return {R::Kind::ready, R::Reason::none};
    case K::downloading:
    case K::loading: return {R::Kind::preparing, R::Reason::none};
    default: break;
  }
  if (install && provider == Provider::localMLX && !activeLocalBackend) return {R::Kind::preparing, R::Reason::none};
  if (provider == Provider::localMLX && installFailure)
    return {R::Kind::unavailable, R::Reason::installFailed, installFailure->message};
  if (status.kind == K::error) return {R::Kind::unavailable, R::Reason::failed, status.message};
  if (status.kind == K::fallbackDownloadRequired) return {R::Kind::unavailable, R::Reason::downloadNeeded, status.modelName};
  return {R::Kind::unavailable, R::Reason::notConfigured};
}

AIError AIError::modelNotFound(const std::string& id) {
  AIError error(AIErrorCode::modelNotFound, "Model not found: " + id);
  error.detail = id;
  return error;
}
AIError AIError::insufficientStorage(double available, double required) {
  AIError error(AIErrorCode::insufficientStorage,
                fmt::format("Insufficient storage: {:.1f}GB available, {:.1f}GB required", available, required));
  error.available = available;
  error.required = required;
  return error;
}
AIError AIError::loadFailed(const std::string& reason) {
  AIError error(AIErrorCode::loadFailed, "Failed to load model: " + reason);
  error.detail = reason;
  return error;
}
AIError AIError::notInitialized() { return {AIErrorCode::notInitialized, "AI service not initialized"}; }
AIError AIError::metalNotAvailable() {
  return {AIErrorCode::metalNotAvailable, "This computer doesn't support local AI models."};
}
AIError AIError::openAINotConfigured() {
  return {AIErrorCode::openAINotConfigured, "OpenAI API not configured. Please add your API key in settings."};
}
AIError AIError::geminiNotConfigured() {
  return {AIErrorCode::geminiNotConfigured, "Gemini API not configured. Please add your API key in settings."};
}
AIError AIError::cloudNotConfigured() { return {AIErrorCode::cloudNotConfigured, std::string(cloudSignInGuidance)}; }

namespace {
const char* localModelChangeMessage(LocalModelChangeErrorCode code) {
  switch (code) {
    case LocalModelChangeErrorCode::downloadRunning: return "Wait for the download to finish, then try again.";
    case LocalModelChangeErrorCode::busy: return "AI was busy, so nothing was deleted. Try again.";
    case LocalModelChangeErrorCode::notInCatalog: return "This model isn't in the model list anymore, so it wasn't deleted.";
  }
  return "";
}
}  // namespace

LocalModelChangeError::LocalModelChangeError(LocalModelChangeErrorCode code)
    : TypedError(code, localModelChangeMessage(code)) {}

double AIGenerationProgress::fraction() const {
  if (total < 1) return 0;
  return std::min(1.0, static_cast<double>(completed) / static_cast<double>(total));
}

std::int64_t AIGenerationProgress::windowCount() const {
  if (topicCount) return *topicCount;
  return task == LLMGenerationTask::summary ? total - 3 : total;
}

nlohmann::json AIGenerationProgress::toJson() const {
  nlohmann::json json{{"recordingId", recordingId},
                      {"task", static_cast<int>(task)},
                      {"step", static_cast<int>(step.kind)},
                      {"stepNumber", step.number},
                      {"completed", completed},
                      {"total", total}};
  if (topicCount) json["topicCount"] = *topicCount;
  return json;
}

std::optional<AIGenerationProgress> AIGenerationProgress::fromJson(const nlohmann::json& json) {
  try {
    AIGenerationProgress progress;
    progress.recordingId = json.at("recordingId").get<std::int64_t>();
    int task = json.at("task").get<int>();
    int step = json.at("step").get<int>();
    if (task < 0 || task > 3 || step < 0 || step > 7) return std::nullopt;
    progress.task = static_cast<LLMGenerationTask>(task);
    progress.step = {static_cast<Step::Kind>(step), json.at("stepNumber").get<int>()};
    progress.completed = json.at("completed").get<std::int64_t>();
    progress.total = json.at("total").get<std::int64_t>();
    if (json.contains("topicCount")) progress.topicCount = json.at("topicCount").get<std::int64_t>();
    return progress;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void AIGenerationProgress::post(platform::NotificationCenter& center) const {
  center.post(notificationName, {{userInfoKey, toJson().dump()}});
}

}  // namespace murmory::ai
