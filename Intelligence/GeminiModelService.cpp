#include "Intelligence/GeminiModelService.h"

#include <nlohmann/json.hpp>

#include <algorithm>

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "Intelligence/GeminiRequestBuilder.h"
#include "Intelligence/GeminiSOCKSProxy.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool mentionsTranscribe(const std::string& id) {
  return platform::unicode::lowercased(id).find("transcribe") != std::string::npos;
}

}  // namespace

std::optional<GeminiAPIModel> GeminiAPIModel::from(const nlohmann::json& element) {
  if (!element.is_object() || element.empty()) return std::nullopt;
  const auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  GeminiAPIModel model;
  model.id = name->get<std::string>();
  if (model.id.rfind("models/", 0) == 0) model.id.erase(0, 7);
  if (!GeminiRequestBuilder::isValidModelId(model.id)) return std::nullopt;
  const auto display = element.find("displayName");
  model.displayName = display != element.end() && display->is_string() ? display->get<std::string>() : model.id;
  const auto description = element.find("description");
  model.description = description != element.end() && description->is_string() ? description->get<std::string>() : "";
  const auto methods = element.find("supportedGenerationMethods");
  if (methods != element.end() && methods->is_array() &&
      std::all_of(methods->begin(), methods->end(), [](const auto& m) { return m.is_string(); })) {
    model.supportedGenerationMethods = methods->get<std::vector<std::string>>();
  }
  return model;
}

const std::vector<GeminiAPIModel>& GeminiModelViews::defaultTranscriptionModels() {
  static const std::vector<GeminiAPIModel> models = {
      {"gemini-3.5-transcribe", "Gemini 3.5 Transcribe (Recommended)",
       "Google's dedicated speech-to-text model with native diarization and timestamps.",
       {"generateContent", "transcribe"}},
      {"gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite", "Stable, fast, and cost-effective for meeting transcription.",
       {"generateContent"}},
      {"gemini-3.5-flash", "Gemini 3.5 Flash (Best quality)", "Higher-quality transcription for difficult recordings.",
       {"generateContent"}},
  };
  return models;
}

const std::vector<GeminiAPIModel>& GeminiModelViews::defaultAIModels() {
  static const std::vector<std::string> methods = {"generateContent", "streamGenerateContent"};
  static const std::vector<GeminiAPIModel> models = {
      {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite (Cheapest)",
       "$0.10/M input, $0.40/M output. Fast and cost-effective for summaries and chat.", methods},
      {"gemini-2.5-flash", "Gemini 2.5 Flash", "$0.15/M input, $0.60/M output. Good balance of quality and cost.",
       methods},
      {"gemini-3-flash-preview", "Gemini 3 Flash", "Latest Flash model. Fast with good quality.", methods},
      {"gemini-3-pro-preview", "Gemini 3 Pro (Best quality)",
       "Highest quality. Best for complex analysis and detailed responses.", methods},
      {"gemini-3.8-flash", "Gemini 3.8 Flash", "Google's intelligent workhorse model.", methods},
  };
  return models;
}

std::vector<GeminiAPIModel> GeminiModelViews::transcriptionModels(const std::vector<GeminiAPIModel>& models,
                                                                  const std::optional<std::string>& ensureSelected) {
  std::vector<GeminiAPIModel> list;
  for (const auto& m : models) {
    if (mentionsTranscribe(m.id) || contains(m.supportedGenerationMethods, "generateContent")) list.push_back(m);
  }
  if (list.empty()) list = defaultTranscriptionModels();
  std::stable_sort(list.begin(), list.end(), [](const GeminiAPIModel& a, const GeminiAPIModel& b) {
    const bool at = mentionsTranscribe(a.id), bt = mentionsTranscribe(b.id);
    if (at != bt) return at;
    const bool af = a.id == "gemini-3.5-transcribe", bf = b.id == "gemini-3.5-transcribe";
    if (at && af != bf) return af;
    return a.id < b.id;
  });
  if (ensureSelected && !ensureSelected->empty() &&
      std::none_of(list.begin(), list.end(), [&](const auto& m) { return m.id == *ensureSelected; })) {
    GeminiAPIModel selected{*ensureSelected, *ensureSelected, "Gemini model: " + *ensureSelected, {"generateContent"}};
    for (const auto& d : defaultTranscriptionModels()) {
      if (d.id == *ensureSelected) {
        selected.displayName = d.displayName;
        selected.description = d.description;
      }
    }
    list.insert(list.begin(), selected);
  }
  return list;
}

std::vector<GeminiAPIModel> GeminiModelViews::aiModels(const std::vector<GeminiAPIModel>& models,
                                                       const std::optional<std::string>& ensureSelected) {
  std::vector<GeminiAPIModel> list;
  for (const auto& m : models) {
    if (!mentionsTranscribe(m.id) && (contains(m.supportedGenerationMethods, "generateContent") ||
                                      contains(m.supportedGenerationMethods, "streamGenerateContent"))) {
      list.push_back(m);
    }
  }
  if (list.empty()) list = defaultAIModels();
  std::stable_sort(list.begin(), list.end(), [](const GeminiAPIModel& a, const GeminiAPIModel& b) {
    const bool af = a.id.find("flash") != std::string::npos, bf = b.id.find("flash") != std::string::npos;
    if (af != bf) return af;
    return a.id < b.id;
  });
  if (ensureSelected && !ensureSelected->empty() &&
      std::none_of(list.begin(), list.end(), [&](const auto& m) { return m.id == *ensureSelected; })) {
    GeminiAPIModel selected{*ensureSelected, *ensureSelected, "", {"generateContent"}};
    for (const auto& d : defaultAIModels()) {
      if (d.id == *ensureSelected) {
        selected.displayName = d.displayName;
        selected.description = d.description;
      }
    }
    list.insert(list.begin(), selected);
  }
  return list;
}

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("GeminiModelService");
  return log;
}

nlohmann::json encoded(const std::vector<GeminiAPIModel>& models) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : models) {
    list.push_back({{"id", m.id},
                    {"displayName", m.displayName},
                    {"description", m.description},
                    {"supportedGenerationMethods", m.supportedGenerationMethods}});
  }
  return list;
}

std::optional<std::vector<GeminiAPIModel>> decoded(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<GeminiAPIModel> models;
  try {
    for (const auto& m : list) {
      models.push_back({m.at("id").get<std::string>(), m.at("displayName").get<std::string>(),
                        m.at("description").get<std::string>(),
                        m.at("supportedGenerationMethods").get<std::vector<std::string>>()});
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return models;
}

}  // namespace

GeminiModelService::GeminiModelService(platform::UserDefaults& defaults, std::string baseURL)
    : defaults_(defaults), baseURL_(std::move(baseURL)) {
  if (const auto cached = defaults_.value(cacheKey)) {
    if (auto models = decoded(*cached)) models_ = std::move(*models);
  }
}

std::vector<GeminiAPIModel> GeminiModelService::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}
bool GeminiModelService::isLoading() const {
  std::lock_guard lock(mutex_);
  return isLoading_;
}
std::optional<std::string> GeminiModelService::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void GeminiModelService::store(const std::vector<GeminiAPIModel>& models) {
  try {
    defaults_.setValue(cacheKey, encoded(models));
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written; the cache is then left as it was.
  }
}

void GeminiModelService::setModels(std::vector<GeminiAPIModel> models) {
  {
    std::lock_guard lock(mutex_);
    models_ = models;
  }
  store(models);
}

void GeminiModelService::clearForTesting() {
  {
    std::lock_guard lock(mutex_);
    models_.clear();
  }
  defaults_.remove(cacheKey);
}

std::vector<GeminiAPIModel> GeminiModelService::transcriptionModels(const std::optional<std::string>& ensureSelected) const {
  return GeminiModelViews::transcriptionModels(models(), ensureSelected);
}
std::vector<GeminiAPIModel> GeminiModelService::aiModels(const std::optional<std::string>& ensureSelected) const {
  return GeminiModelViews::aiModels(models(), ensureSelected);
}

asio::awaitable<std::vector<GeminiAPIModel>> GeminiModelService::fetchModels(std::string apiKey, bool forceRefresh) {
  const std::string key = platform::unicode::trim(apiKey);
  auto current = models();
  if (key.empty()) co_return current.empty() ? GeminiModelViews::defaultTranscriptionModels() : current;
  if (!forceRefresh && !current.empty()) co_return current;
  {
    std::lock_guard lock(mutex_);
    isLoading_ = true;
    lastError_.reset();
  }
  auto fail = [this](const std::string& message) {
    std::lock_guard lock(mutex_);
    lastError_ = message;
  };
  // A client of its own for each fetch, so a changed proxy setting counts at once.
  platform::HttpClientConfiguration configuration;
  GeminiSOCKSProxy::apply(configuration, defaults_);
  platform::HttpClient client(configuration);
  platform::HttpRequest request;
  std::string base = baseURL_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + "/v1beta/models";
  request.headers = {{"x-goog-api-key", key}};
  request.idleTimeout = 15;
  platform::HttpResult result;
  std::exception_ptr failure;
  try {
    result = co_await client.fetch(request, maxAnswerBytes);
  } catch (const platform::UrlError& error) {
    if (error.code() == platform::UrlErrorCode::dataLengthExceedsMaximum) {
      result.head.status = -1;  // read as unparsable below
    } else {
      logger().error("Failed to reach Gemini models API: {}", platform::failure(error));
      fail(error.what());
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    isLoading_ = false;
  }
  if (failure) std::rethrow_exception(failure);
  if (result.head.status != 200 && result.head.status != -1) {
    fail("Gemini models API returned HTTP " + std::to_string(result.head.status));
    throw platform::UrlError::forStatus(result.head.status);
  }
  const auto root = result.head.status == -1 ? nlohmann::json() : nlohmann::json::parse(result.body, nullptr, false);
  const auto list = root.is_object() ? root.find("models") : root.end();
  if (!root.is_object() || root.empty() || list == root.end() || !list->is_array() ||
      !std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); })) {
    fail("Failed to parse Gemini models list");
    throw platform::UrlError(static_cast<platform::UrlErrorCode>(-1017), "Failed to parse Gemini models list");
  }
  std::vector<GeminiAPIModel> fetched;
  for (const auto& element : *list) {
    if (auto model = GeminiAPIModel::from(element)) fetched.push_back(std::move(*model));
  }
  if (fetched.empty()) co_return current.empty() ? GeminiModelViews::defaultTranscriptionModels() : current;
  setModels(fetched);
  logger().info("Successfully fetched {} models from official Gemini models API", fetched.size());
  co_return fetched;
}

}  // namespace murmory::ai
