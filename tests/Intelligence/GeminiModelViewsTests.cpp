#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Intelligence/GeminiModelService.h"

namespace murmory::ai {
namespace {

using nlohmann::json;

std::vector<std::string> ids(const std::vector<GeminiAPIModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

TEST(GeminiAPIModelTest, ReadsOneListElement) {
  EXPECT_EQ(GeminiAPIModel::from(json{{"name", "models/gemini-2.5-flash"}})->id, "gemini-2.5-flash");
  EXPECT_EQ(GeminiAPIModel::from(json{{"name", "models/models/x"}}), std::nullopt);  // "models/x" is no path-safe id
  const auto bare = GeminiAPIModel::from(json{{"name", "plain"}, {"supportedGenerationMethods", 5}});
  EXPECT_EQ(*bare, (GeminiAPIModel{"plain", "plain", "", {}}));
  EXPECT_EQ(GeminiAPIModel::from(json::object()), std::nullopt);
  EXPECT_EQ(GeminiAPIModel::from(json{{"name", 5}}), std::nullopt);
  EXPECT_EQ(GeminiAPIModel::from(json{{"name", "models/a:b"}}), std::nullopt);
}

TEST(GeminiModelViewsTest, DefaultViewsAndTheirOrder) {
  EXPECT_EQ(ids(GeminiModelViews::transcriptionModels({}, std::nullopt)),
            (std::vector<std::string>{"gemini-3.5-transcribe", "gemini-3.1-flash-lite", "gemini-3.5-flash"}));
  EXPECT_EQ(ids(GeminiModelViews::aiModels({}, std::nullopt)),
            (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-3-flash-preview",
                                      "gemini-3.8-flash", "gemini-3-pro-preview"}));
}

TEST(GeminiModelViewsTest, FiltersSortsAndEnsuresTheSelection) {
  const std::vector<GeminiAPIModel> models = {{"a-transcribe", "A", "", {}},
                                              {"gemini-3.5-transcribe", "T", "", {}},
                                              {"b-model", "B", "", {"generateContent"}},
                                              {"x-Flash", "X", "", {"generateContent"}},
                                              {"c-flash", "C", "", {"streamGenerateContent"}},
                                              {"embed", "E", "", {"embedContent"}}};
  EXPECT_EQ(ids(GeminiModelViews::transcriptionModels(models, std::nullopt)),
            (std::vector<std::string>{"gemini-3.5-transcribe", "a-transcribe", "b-model", "x-Flash"}));
  EXPECT_EQ(ids(GeminiModelViews::aiModels(models, std::nullopt)), (std::vector<std::string>{"c-flash", "b-model", "x-Flash"}));
  const auto ensured = GeminiModelViews::transcriptionModels(models, "gemini-3.5-flash");
  EXPECT_EQ(ensured.front(), (GeminiAPIModel{"gemini-3.5-flash", "Gemini 3.5 Flash (Best quality)",
                                             "Higher-quality transcription for difficult recordings.", {"generateContent"}}));
  EXPECT_EQ(GeminiModelViews::transcriptionModels(models, "odd").front().description, "Gemini model: odd");
  EXPECT_EQ(GeminiModelViews::aiModels(models, "odd").front(), (GeminiAPIModel{"odd", "odd", "", {"generateContent"}}));
  EXPECT_EQ(GeminiModelViews::aiModels(models, "").size(), 3u);
  EXPECT_EQ(GeminiModelViews::aiModels(models, "b-model").size(), 3u);
}

}  // namespace
}  // namespace murmory::ai
