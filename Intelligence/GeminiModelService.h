#pragma once
// The Gemini models the settings pickers offer: the service's own list (cached in the settings)
// or built-in defaults, split into transcription and text-generation views.
#include <asio.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace murmory::platform {
class UserDefaults;
}

namespace murmory::ai {

struct GeminiAPIModel {
  std::string id;
  std::string displayName;
  std::string description;
  std::vector<std::string> supportedGenerationMethods;
  bool operator==(const GeminiAPIModel&) const = default;

  // One element of the service's list; none without a string "name". Ids that would change a
  // request path (anything beyond [A-Za-z0-9._-]) are dropped too.
  static std::optional<GeminiAPIModel> from(const nlohmann::json& element);
};

// The list views; pure functions of the current models.
struct GeminiModelViews {
  static const std::vector<GeminiAPIModel>& defaultTranscriptionModels();
  static const std::vector<GeminiAPIModel>& defaultAIModels();
  static std::vector<GeminiAPIModel> transcriptionModels(const std::vector<GeminiAPIModel>& models,
                                                         const std::optional<std::string>& ensureSelected);
  static std::vector<GeminiAPIModel> aiModels(const std::vector<GeminiAPIModel>& models,
                                              const std::optional<std::string>& ensureSelected);
};

// The catalogue the settings screens read: the service's model list, fetched on demand through
// the user's SOCKS proxy, cached in the settings. Thread-safe; the key is never logged or stored.
class GeminiModelService {
 public:
  static constexpr const char* cacheKey = "gemini_cached_api_models";
  // The list is read at most this far; a longer answer is the unparsable case.
  static constexpr std::size_t maxAnswerBytes = 4u << 20;

  // Loads the cached list (a missing or broken entry leaves it empty).
  GeminiModelService(platform::UserDefaults& defaults, std::string baseURL);

  std::vector<GeminiAPIModel> models() const;
  bool isLoading() const;
  std::optional<std::string> lastError() const;

  // Blank key: the models or the default transcription list, no request. Cached models are
  // returned unless `forceRefresh`. Throws the transport's UrlError, or UrlError with the status
  // as code, badServerResponse, or cannotParseResponse (-1017).
  asio::awaitable<std::vector<GeminiAPIModel>> fetchModels(std::string apiKey, bool forceRefresh);
  std::vector<GeminiAPIModel> transcriptionModels(const std::optional<std::string>& ensureSelected) const;
  std::vector<GeminiAPIModel> aiModels(const std::optional<std::string>& ensureSelected) const;
  void setModels(std::vector<GeminiAPIModel> models);
  void clearForTesting();

 private:
  void store(const std::vector<GeminiAPIModel>& models);

  platform::UserDefaults& defaults_;
  std::string baseURL_;
  mutable std::mutex mutex_;
  std::vector<GeminiAPIModel> models_;     // GUARDED_BY(mutex_)
  bool isLoading_ = false;                 // GUARDED_BY(mutex_)
  std::optional<std::string> lastError_;   // GUARDED_BY(mutex_)
};

}  // namespace murmory::ai
