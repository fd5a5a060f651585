#include "Intelligence/GeminiModelService.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "Intelligence/GeminiRequestBuilder.h"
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

}  // namespace murmory::ai
