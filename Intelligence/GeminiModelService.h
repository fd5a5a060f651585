#pragma once
// The Gemini models the settings pickers offer: the service's own list (cached in the settings)
// or built-in defaults, split into transcription and text-generation views.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace murmory::ai
