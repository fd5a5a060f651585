// The frame-search embedding model on the tiny random gemma-embedding2 pair: real loading and running
// code, not answer quality; and the files it refuses before the runtime sees them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Platform/Runtime/FrameEmbeddingModel.h"
#include "PlatformRuntime/TinyModels.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

using testing::tinyModel;
using Code = FrameEmbeddingModelErrorCode;

std::filesystem::path textModel() { return tinyModel("tiny-embeddinggemma-2") / "embeddinggemma-2-Q8_0.gguf"; }
std::filesystem::path projector() { return tinyModel("tiny-embeddinggemma-2") / "mmproj-embeddinggemma-2-Q8_0.gguf"; }

cv::Mat slide(int shift, int width = 640, int height = 360) {
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(240, 240, 240));
  cv::rectangle(picture, cv::Rect(40 + shift, 40, 200, 120), cv::Scalar(20, 90, 200), cv::FILLED);
  cv::putText(picture, "Ticket 4821", cv::Point(60, 300), cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(0, 0, 0), 4);
  return picture;
}

TEST(FrameEmbeddingModel, InspectsThePair) {
  const auto facts = FrameEmbeddingModel::inspect(textModel(), projector());
  EXPECT_EQ(facts.layers, 6);
  EXPECT_EQ(facts.outputDimension, 768);
  EXPECT_LT(facts.beginToken, facts.vocabularySize);
}

TEST(FrameEmbeddingModel, EmbedsPicturesAndTextsDeterministically) {
  FrameEmbeddingModelOptions options;
  options.textModel = textModel();
  options.projector = projector();
  auto model = FrameEmbeddingModel::load(options);
  ASSERT_TRUE(model->readsPictures());
  const auto begin = model->facts().beginToken;
  const auto a = model->embedPicture(slide(0), begin);
  const auto again = model->embedPicture(slide(0), begin);
  const auto b = model->embedPicture(slide(200), begin);
  ASSERT_EQ(a.size(), 768u);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  for (float v : a) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(model->lastPictureTokens(), 0);
  EXPECT_LE(model->lastPictureTokens(), 70);
  const auto q = model->embedText("task: search result | query: ticket");
  ASSERT_EQ(q.size(), 768u);
  EXPECT_EQ(q, model->embedText("task: search result | query: ticket"));
  EXPECT_NE(q, model->embedText("task: search result | query: agenda"));
}

TEST(FrameEmbeddingModel, TheImageBudgetSetsTheTokenCount) {
  FrameEmbeddingModelOptions options;
  options.textModel = textModel();
  options.projector = projector();
  std::int64_t tokens[2];
  int i = 0;
  for (int budget : {70, 280}) {
    options.imageMaxTokens = budget;
    auto model = FrameEmbeddingModel::load(options);
    model->embedPicture(slide(0, 1920, 1080), model->facts().beginToken);
    tokens[i++] = model->lastPictureTokens();
    EXPECT_LE(model->lastPictureTokens(), budget);
  }
  EXPECT_LT(tokens[0], tokens[1]);
}

TEST(FrameEmbeddingModel, TheTextModelAloneReadsNoPicture) {
  FrameEmbeddingModelOptions options;
  options.textModel = textModel();
  auto model = FrameEmbeddingModel::load(options);
  EXPECT_FALSE(model->readsPictures());
  EXPECT_EQ(model->embedText("hello").size(), 768u);
  try {
    model->embedPicture(slide(0), model->facts().beginToken);
    FAIL();
  } catch (const FrameEmbeddingModelError& e) {
    EXPECT_EQ(e.code(), Code::invalidArgument);
  }
}

// Each refused before the runtime sees it; a runtime abort would end this test process.
TEST(FrameEmbeddingModel, RefusesFilesTheRuntimeWouldAbortOn) {
  murmory::testing::TempFolder folder;
  const auto truncated = folder.path() / "truncated.gguf";
  {
    std::ifstream in(textModel(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  struct Case {
    std::filesystem::path text;
    std::optional<std::filesystem::path> projector;
    Code code;
  };
  const Case cases[] = {
      {tinyModel("tiny-embeddinggemma-2-5-layers.gguf"), std::nullopt, Code::unsupportedModel},
      {tinyModel("tiny-embeddinggemma-2-bad-tokens.gguf"), std::nullopt, Code::unsupportedModel},
      {truncated, std::nullopt, Code::invalidModelFile},
      {tinyModel("tiny-llama.gguf"), std::nullopt, Code::unsupportedModel},
      {textModel(), textModel(), Code::unsupportedModel},  // a text model is no projector
      {folder.path() / "absent.gguf", std::nullopt, Code::fileUnreadable},
  };
  for (const auto& c : cases) {
    FrameEmbeddingModelOptions options;
    options.textModel = c.text;
    options.projector = c.projector;
    try {
      FrameEmbeddingModel::load(options);
      ADD_FAILURE() << c.text;
    } catch (const FrameEmbeddingModelError& e) {
      EXPECT_EQ(e.code(), c.code) << c.text << ": " << e.what();
    }
  }
  // A model of another output length is refused as well.
  EXPECT_THROW(FrameEmbeddingModel::inspect(textModel(), projector(), 512), FrameEmbeddingModelError);
}

}  // namespace
}  // namespace murmory::platform
