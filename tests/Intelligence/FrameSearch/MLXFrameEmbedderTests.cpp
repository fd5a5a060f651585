// The live frame embedder and its parts: option checks, vector checks, the model folder, the image-only
// tokenizer, the frame buffers, the cache-limit holders, the provider, and the real model code on the
// tiny random pair.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "Intelligence/FrameSearch/FrameRing.h"
#include "Intelligence/FrameSearch/ImageOnlyTokenizer.h"
#include "Intelligence/FrameSearch/MLXFrameEmbedder.h"
#include "Intelligence/FrameSearch/MLXModelFolder.h"
#include "Platform/Runtime/FrameEmbeddingModel.h"
#include "Platform/Runtime/LanguageModel.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using Code = FrameEmbedderErrorCode;
using Mode = MLXFrameEmbedder::TokenizerMode;

MLXFrameEmbedder::Options options(fs::path folder = "/models", Mode mode = Mode::imageOnly, bool vision = true) {
  return {std::move(folder), "eg2-mlx:v1:t70", 70, 67108864, mode, vision, "task: search result | query: "};
}

template <class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const FrameEmbedderError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MLXFrameEmbedder, OptionsAreCheckedRuleByRule) {
  struct Case {
    std::function<void(MLXFrameEmbedder::Options&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& o) { o.softTokens = 100; }, "Visual search failed: the image budget must be one of 70, 140, 280 soft tokens (got 100)"},
      {[](auto& o) { o.cacheLimitBytes = -1; }, "Visual search failed: the MLX cache limit must be 0 or more bytes (got -1)"},
      {[](auto& o) { o.modelID = "a/b"; }, "Visual search failed: the model id must be letters, digits, '.', '_', '-' or ':' (got 'a/b')"},
      {[](auto& o) { o.modelID = "a b"; }, "Visual search failed: the model id must be letters, digits, '.', '_', '-' or ':' (got 'a b')"},
      {[](auto& o) { o.modelID = "mod\xC3\xA9le"; }, "Visual search failed: the model id must be letters, digits, '.', '_', '-' or ':' (got 'mod\xC3\xA9le')"},
      {[](auto& o) { o.modelID = ""; }, "Visual search failed: the model id must be letters, digits, '.', '_', '-' or ':' (got '')"},
      {[](auto& o) { o.searchQueryPrompt = "   "; }, "Visual search failed: the search prompt is empty, so questions would not be embedded like search queries"},
      {[](auto& o) { o.loadsVision = false; }, "Visual search failed: an embedder without the image model needs the full tokenizer, or it can embed nothing"},
      {[](auto& o) {
         o.softTokens = 1;
         o.cacheLimitBytes = -1;
       },
       "Visual search failed: the image budget must be one of 70, 140, 280 soft tokens (got 1)"},
  };
  for (const auto& c : cases) {
    auto o = options();
    c.change(o);
    EXPECT_EQ(errorOf([&] { MLXFrameEmbedder embedder(o); }), c.message);
  }
  for (std::int64_t budget : {70, 140, 280}) {
    auto o = options();
    o.softTokens = budget;
    o.cacheLimitBytes = 0;
    EXPECT_NO_THROW(MLXFrameEmbedder embedder(o));
  }
  MLXFrameEmbedder both(options("/m", Mode::full, true));
  EXPECT_EQ(both.kindWord(), "frames+questions");
  EXPECT_EQ(MLXFrameEmbedder(options("/m", Mode::full, false)).kindWord(), "questions");
  EXPECT_EQ(MLXFrameEmbedder(options()).kindWord(), "frames");
}

TEST(MLXFrameEmbedder, VectorsAreCheckedAndMadeUnit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(errorOf([] { MLXFrameEmbedder::checkedUnitVector(std::vector<float>(767, 1.0f), 768); }),
            "The visual search model returned 767 numbers where 768 were expected.");
  std::vector<float> withNan(768, 0.0f);
  withNan[3] = nan;
  EXPECT_EQ(errorOf([&] { MLXFrameEmbedder::checkedUnitVector(withNan, 768); }), FrameEmbedderError::invalidEmbedding().what());
  EXPECT_EQ(errorOf([] { MLXFrameEmbedder::checkedUnitVector(std::vector<float>(768, 0.0f), 768); }),
            FrameEmbedderError::invalidEmbedding().what());
  std::vector<float> two(768, 0.0f);
  two[0] = 2.0f;
  EXPECT_EQ(MLXFrameEmbedder::checkedUnitVector(two, 768)[0], 1.0f);
  std::vector<float> almost(768, 0.0f);
  almost[0] = 1.00005f;
  EXPECT_EQ(MLXFrameEmbedder::checkedUnitVector(almost, 768)[0], 1.00005f);  // unchanged
  EXPECT_EQ(MLXFrameEmbedder::promptedQuery("ticket", "task: search result | query: "), "task: search result | query: ticket");
  EXPECT_EQ(MLXFrameEmbedder::embedderError(std::make_exception_ptr(std::runtime_error("x"))), FrameEmbedderError::internalError("x"));
  EXPECT_EQ(MLXFrameEmbedder::embedderError(std::make_exception_ptr(FrameEmbedderError::notLoaded())), FrameEmbedderError::notLoaded());
}

TEST(MLXModelFolder, ChecksTheSourceFolder) {
  testing::TempFolder folder;
  const auto path = folder.path();
  EXPECT_EQ(errorOf([&] { MLXModelFolder::checkSource(path / "absent"); }),
            "The visual search model's files can't be used: the model folder does not exist: " + (path / "absent").string());
  // Both missing: the text model is named first.
  EXPECT_EQ(errorOf([&] { MLXModelFolder::checkSource(path); }),
            "The visual search model's files can't be used: the model folder has no embeddinggemma-2-Q8_0.gguf: " + path.string());
  std::ofstream(path / MLXModelFolder::textModelFileName) << "x";
  EXPECT_EQ(errorOf([&] { MLXModelFolder::checkSource(path); }),
            "The visual search model's files can't be used: the model folder has no mmproj-embeddinggemma-2-Q8_0.gguf: " + path.string());
  std::ofstream(path / MLXModelFolder::projectorFileName) << "x";
  std::ofstream(path / ".DS_Store") << "x";
  std::ofstream(path / "README.md") << "x";
  EXPECT_EQ(MLXModelFolder::checkSource(path),
            (std::vector<std::string>{"README.md", "embeddinggemma-2-Q8_0.gguf", "mmproj-embeddinggemma-2-Q8_0.gguf"}));
}

TEST(ImageOnlyTokenizer, KnowsTheBeginAndEndTokensAndCountsEncodes) {
  ImageOnlyTokenizer t(2, 1);
  EXPECT_EQ(t.tokenToId("<bos>"), 2);
  EXPECT_EQ(t.tokenToId("<eos>"), 1);
  EXPECT_EQ(t.tokenToId("<BOS>"), std::nullopt);
  EXPECT_EQ(t.idToToken(2), "<bos>");
  EXPECT_EQ(t.idToToken(1), "<eos>");
  EXPECT_EQ(t.idToToken(7), std::nullopt);
  EXPECT_EQ(ImageOnlyTokenizer(3, 3).idToToken(3), "<bos>");
  EXPECT_EQ(t.decode({5, 6}), "");
  EXPECT_EQ(t.unknownToken(), std::nullopt);
  EXPECT_TRUE(t.encode("hello").empty());
  EXPECT_TRUE(t.encode("again", false).empty());
  EXPECT_EQ(t.encodeCalls(), 2);
  EXPECT_THROW(t.applyChatTemplate({"hi"}), platform::LanguageModelError);
  testing::TempFolder folder;
  std::ofstream(folder.path() / MLXModelFolder::textModelFileName) << "not a model";
  EXPECT_EQ(errorOf([&] { ImageOnlyTokenizer::make(folder.path()); }),
            "The visual search model's files can't be used: cannot read " + (folder.path() / MLXModelFolder::textModelFileName).string());
}

TEST(FrameRing, ReusesTwoBuffersUntilTheSizeChanges) {
  FrameRing ring;
  const cv::Mat small(90, 160, CV_8UC3, cv::Scalar(10, 20, 30));
  const auto first = ring.nextBuffer(small);
  EXPECT_EQ(ring.allocations(), 1);
  const auto second = ring.nextBuffer(small);
  const auto third = ring.nextBuffer(small);
  EXPECT_NE(first.data, second.data);
  EXPECT_EQ(first.data, third.data);
  EXPECT_EQ(ring.allocations(), 1);
  EXPECT_EQ(third.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 255));
  const cv::Mat large(180, 320, CV_8UC3, cv::Scalar(1, 2, 3));
  ring.nextBuffer(large);
  EXPECT_EQ(ring.allocations(), 2);
  ring.nextBuffer(small);
  EXPECT_EQ(ring.allocations(), 3);
  const cv::Mat empty(0, 1280, CV_8UC3);
  EXPECT_EQ(errorOf([&] { ring.nextBuffer(empty); }), "Visual search failed: the frame is 1280x0 pixels");
  EXPECT_EQ(ring.width(), 160);  // unchanged
  const cv::Mat transparent(90, 160, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  const auto cleared = ring.nextBuffer(transparent);
  EXPECT_EQ(cv::countNonZero(cleared.reshape(1)), 0);
}

TEST(MLXCacheLimitHolders, TheFirstLimitComesBackWithTheLastHolder) {
  auto& holders = MLXCacheLimitHolders::shared();
  platform::ModelBufferCache::setLimit(1000);
  holders.take(100);
  holders.take(200);
  EXPECT_EQ(platform::ModelBufferCache::limit(), 200);
  holders.release();
  EXPECT_EQ(platform::ModelBufferCache::limit(), 200);
  holders.release();
  EXPECT_EQ(platform::ModelBufferCache::limit(), 1000);
  holders.release();  // nothing held: nothing changes
  EXPECT_EQ(platform::ModelBufferCache::limit(), 1000);
}

TEST(MLXFrameEmbedderProvider, MakesAnEmbedderOfTheRoleWhileTheModelIsInstalled) {
  std::optional<fs::path> installed;
  MLXFrameEmbedderProvider provider("eg2-mlx:v1:t70", FrameIndexingConfiguration::standard, [&] { return installed; });
  testing::LogCapture logs;
  EXPECT_EQ(provider.currentModelID(), std::nullopt);
  EXPECT_EQ(provider.make(FrameEmbedderRole::indexing), nullptr);
  installed = "/models/eg2";
  EXPECT_EQ(provider.currentModelID(), "eg2-mlx:v1:t70");
  auto indexing = std::dynamic_pointer_cast<MLXFrameEmbedder>(provider.make(FrameEmbedderRole::indexing));
  auto query = std::dynamic_pointer_cast<MLXFrameEmbedder>(provider.make(FrameEmbedderRole::query));
  ASSERT_TRUE(indexing && query);
  EXPECT_EQ(indexing->options(), options("/models/eg2", Mode::imageOnly, true));
  EXPECT_EQ(query->options(), options("/models/eg2", Mode::full, false));
  EXPECT_NE(provider.make(FrameEmbedderRole::query), query);
  EXPECT_TRUE(logs.messages("FrameSearch").empty());
  auto broken = FrameIndexingConfiguration::standard;
  broken.searchQueryPrompt = "   ";
  MLXFrameEmbedderProvider refusing("eg2-mlx:v1:t70", broken, [&] { return installed; });
  EXPECT_EQ(refusing.make(FrameEmbedderRole::indexing), nullptr);
  EXPECT_EQ(refusing.make(FrameEmbedderRole::query), nullptr);
  EXPECT_EQ(refusing.currentModelID(), "eg2-mlx:v1:t70");
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "No frame embedder for eg2-mlx:v1:t70: FrameEmbedderError "), 2u);
}

// ---- on the tiny random pair

fs::path tinyPair() { return fs::path(std::getenv("MURMORY_TINY_MODELS_DIR") ? std::getenv("MURMORY_TINY_MODELS_DIR") : MURMORY_TINY_MODELS_DIR) / "tiny-embeddinggemma-2"; }

cv::Mat frame(int shift, int width = 1920, int height = 1080) {
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::rectangle(picture, cv::Rect(100 + shift, 120, 500, 300), cv::Scalar(30, 120, 220), cv::FILLED);
  cv::putText(picture, "Ticket 4821", cv::Point(200, 800), cv::FONT_HERSHEY_SIMPLEX, 4.0, cv::Scalar(0, 0, 0), 8);
  return picture;
}

TEST(MLXFrameEmbedderTinyModel, FramesBecomeDeterministicUnitVectors) {
  testing::LogCapture logs;
  MLXFrameEmbedder embedder(options(tinyPair()));
  EXPECT_EQ(errorOf([&] { embedder.embed(frame(0)); }), FrameEmbedderError::notLoaded().what());
  embedder.load();
  embedder.load();  // loaded already: nothing happens
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Frame embedder frames loaded eg2-mlx:v1:t70 in "), 1u);
  const auto a = embedder.embed(frame(0));
  const auto b = embedder.embed(frame(700));
  ASSERT_EQ(a.size(), 768u);
  double norm = 0;
  for (float v : a) norm += double(v) * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
  EXPECT_EQ(embedder.embed(frame(0)), a);
  EXPECT_NE(a, b);
  EXPECT_EQ(embedder.encodeCalls(), 0);  // no text was tokenized for the frames
  EXPECT_EQ(errorOf([&] { embedder.embed(std::string("ticket")); }), FrameEmbedderError::textNeedsFullTokenizer().what());
  embedder.unload();
  embedder.unload();
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Frame embedder frames unloaded"), 1u);
  EXPECT_EQ(errorOf([&] { embedder.embed(frame(0)); }), FrameEmbedderError::notLoaded().what());
  embedder.load();  // an unloaded embedder loads again
  EXPECT_EQ(embedder.embed(frame(0)), a);
}

TEST(MLXFrameEmbedderTinyModel, TheBudgetSetsTheFramesTokenCount) {
  std::int64_t tokens[2];
  int i = 0;
  for (std::int64_t budget : {70, 280}) {
    auto o = options(tinyPair());
    o.softTokens = budget;
    MLXFrameEmbedder embedder(o);
    embedder.load();
    embedder.embed(frame(0));
    tokens[i++] = embedder.lastFrameTokens();
  }
  EXPECT_LE(tokens[0], 70);
  EXPECT_LE(tokens[1], 280);
  EXPECT_GT(tokens[1], tokens[0]);
}

TEST(MLXFrameEmbedderTinyModel, QuestionsComeFromTheTextModelAlone) {
  MLXFrameEmbedder embedder(options(tinyPair(), Mode::full, false));
  EXPECT_EQ(errorOf([&] { embedder.embed(frame(0)); }),
            "Visual search failed: this embedder reads questions only: it was loaded without the image model");
  embedder.load();
  const auto q = embedder.embed(std::string("ticket 4821"));
  ASSERT_EQ(q.size(), 768u);
  EXPECT_EQ(embedder.embed(std::string("ticket 4821")), q);
  EXPECT_NE(embedder.embed(std::string("agenda")), q);
  EXPECT_EQ(errorOf([&] { embedder.embed(std::string(" \n ")); }), "Visual search failed: an empty question can't be embedded");
}

// A model file the runtime would abort on is refused as a folder problem: the process lives on.
TEST(MLXFrameEmbedderTinyModel, BrokenModelFilesAreRefusedWithoutAnAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto models = tinyPair().parent_path();
  for (const std::string broken : {"5-layers", "bad-tokens", "truncated"}) {
    testing::TempFolder folder;
    fs::copy_file(tinyPair() / MLXModelFolder::projectorFileName, folder.path() / MLXModelFolder::projectorFileName);
    const auto text = folder.path() / MLXModelFolder::textModelFileName;
    if (broken == "truncated") {
      std::ifstream in(tinyPair() / MLXModelFolder::textModelFileName, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      std::ofstream(text, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    } else {
      fs::copy_file(models / ("tiny-embeddinggemma-2-" + broken + ".gguf"), text);
    }
    EXPECT_EXIT(
        {
          MLXFrameEmbedder embedder(options(folder.path()));
          try {
            embedder.load();
          } catch (const FrameEmbedderError& e) {
            std::_Exit(e.code() == Code::modelFolder && !embedder.isLoaded() ? 0 : 2);
          }
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "")
        << broken;
  }
}

}  // namespace
}  // namespace murmory::ai
