#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Intelligence/RAG/EmbeddingEngine.h"
#include "Intelligence/RAG/EmbeddingModelTable.h"
#include "Platform/Concurrency.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace murmory::ai {
namespace {

using namespace std::chrono_literals;

// Texts read in one batch round their sums differently from texts read alone.
void expectNear(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 2e-4) << i;
}

std::filesystem::path tinyEmbedding() {
  return std::filesystem::path(MURMORY_TINY_MODELS_DIR) / "tiny-gemma-embedding.gguf";
}

class TextEmbeddingEngineTinyEmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override { thread_ = std::thread([this] { context_.run(); }); }
  void TearDown() override {
    engine_.reset();
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  std::unique_ptr<TextEmbeddingEngine> makeEngine(bool failing = false) {
    auto configuration = standardEmbeddingModel().embedderConfiguration();
    configuration.dimensions = 32;
    return std::make_unique<TextEmbeddingEngine>(
        "en", "tiny:32", [this, failing, configuration](std::stop_token stop) -> std::unique_ptr<platform::TextEmbedder> {
          ++loads_;
          const auto file = failing ? std::filesystem::path("/nonexistent/model.gguf") : tinyEmbedding();
          return platform::loadLlamaTextEmbedder(file, configuration, stop);
        });
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future).get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future);
  }
  static EmbeddingErrorCode codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const EmbeddingError& e) {
      return e.code();
    }
    ADD_FAILURE() << "no EmbeddingError";
    return EmbeddingErrorCode::embeddingFailed;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_;
  std::atomic<int> loads_{0};
  std::unique_ptr<TextEmbeddingEngine> engine_;
};

TEST_F(TextEmbeddingEngineTinyEmbeddingTest, LoadsOnceEmbedsTrimmedTextAndUnloads) {
  testing::LogCapture logs;
  engine_ = makeEngine();
  EXPECT_FALSE(engine_->isModelLoaded());
  // Before the load even an empty text is "not loaded": that test comes first.
  EXPECT_EQ(codeOf([&] { run(engine_->embed("")); }), EmbeddingErrorCode::modelNotLoaded);
  run(engine_->loadModel());
  run(engine_->loadModel());
  EXPECT_EQ(loads_.load(), 1);
  EXPECT_TRUE(logs.contains("EmbeddingEngine", "Model already loaded, skipping"));
  EXPECT_TRUE(engine_->isModelLoaded());

  for (const char* blank : {"", "   ", "\n\t"}) {
    try {
      run(engine_->embed(blank));
      ADD_FAILURE() << "embedded a blank text";
    } catch (const EmbeddingError& e) {
      EXPECT_EQ(e.code(), EmbeddingErrorCode::emptyInput);
      EXPECT_STREQ(e.what(), "Cannot embed empty text");
    }
  }
  const auto padded = run(engine_->embed("  hello  "));
  const auto word = run(engine_->embed("hello"));
  ASSERT_EQ(padded.size(), 32u);
  EXPECT_EQ(padded, word);
  EXPECT_TRUE(logs.contains("EmbeddingEngine", "Generated embedding with 32 dimensions for text of length 5"));
  double norm = 0;
  for (float x : padded) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // The two roles are asked with their own prompts.
  EXPECT_NE(run(engine_->embed("hello", TextEmbeddingRole::document)), word);
  const auto documents = run(engine_->embedDocuments({"hello", "[Ana] the agenda"}));
  ASSERT_EQ(documents.size(), 2u);
  expectNear(documents[0], run(engine_->embed("hello", TextEmbeddingRole::document)));

  engine_->unloadModel();
  EXPECT_FALSE(engine_->isModelLoaded());
  EXPECT_EQ(codeOf([&] { run(engine_->embed("hello")); }), EmbeddingErrorCode::modelNotLoaded);
  run(engine_->loadModel());
  EXPECT_EQ(run(engine_->embed("hello")), word);
}

TEST_F(TextEmbeddingEngineTinyEmbeddingTest, AFailedLoadLeavesTheEngineUnloadedWithItsCause) {
  engine_ = makeEngine(true);
  try {
    run(engine_->loadModel());
    FAIL() << "loaded";
  } catch (const EmbeddingError& e) {
    EXPECT_EQ(e.code(), EmbeddingErrorCode::embeddingFailed);
    EXPECT_EQ(std::string(e.what()).rfind("Embedding failed: Model initialization failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(engine_->isModelLoaded());
}

// The model file's path names the user's home folder: the failed load is logged by its kind.
TEST_F(TextEmbeddingEngineTinyEmbeddingTest, AFailedLoadLogsNoPath) {
  testing::LogCapture logs;
  engine_ = std::make_unique<TextEmbeddingEngine>("en", "tiny:32", [](std::stop_token) -> std::unique_ptr<platform::TextEmbedder> {
    throw std::filesystem::filesystem_error("cannot open the model", "/home/ann/.local/share/Murmory/models/e.gguf",
                                            std::make_error_code(std::errc::permission_denied));
  });
  EXPECT_EQ(codeOf([&] { run(engine_->loadModel()); }), EmbeddingErrorCode::embeddingFailed);
  EXPECT_EQ(logs.countStartingWith("EmbeddingEngine", "Sentence embedding model failed to load: "), 1u);
  EXPECT_FALSE(logs.mentions("/home/ann"));
}

// A question while recording is answered; the index's batches wait until the recording ends.
TEST_F(TextEmbeddingEngineTinyEmbeddingTest, QuestionsAreAnsweredWhileDocumentBatchesAreHeld) {
  engine_ = makeEngine();
  run(engine_->loadModel());
  engine_->holdBackgroundWork(true);
  auto batch = start(engine_->embedDocuments({"[Ana] budget"}));
  EXPECT_EQ(run(engine_->embed("budget")).size(), 32u);
  EXPECT_EQ(batch.wait_for(50ms), std::future_status::timeout);
  engine_->holdBackgroundWork(false);
  EXPECT_EQ(batch.get().size(), 1u);
  // Stopped, the engine ends what waits and refuses more.
  engine_->holdBackgroundWork(true);
  auto held = start(engine_->embedDocuments({"[Ana] budget"}));
  engine_->stop();
  EXPECT_THROW(held.get(), platform::ConcurrencyError);
}

}  // namespace
}  // namespace murmory::ai
