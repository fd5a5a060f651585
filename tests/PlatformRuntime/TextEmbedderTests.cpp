#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/Runtime/TextEmbedder.h"
#include "PlatformRuntime/SpeechAudio.h"
#include "PlatformRuntime/TinyModels.h"

namespace murmory::platform {
namespace {

using testing::testFolder;
using testing::tinyModel;

TextEmbedderConfiguration configuration(int dimensions) {
  auto c = TextEmbedderConfiguration::standard;
  c.queryPrefix = "task: search result | query: ";
  c.documentPrefix = "title: none | text: ";
  c.dimensions = dimensions;
  return c;
}

// llama.cpp's own embedding tool on the same file and texts, read in one run as one batch (as the
// embedder reads them): the pooled vectors as the model gives them.
std::vector<std::vector<float>> reference(const std::filesystem::path& model, const std::vector<std::string>& texts) {
  const auto input = testFolder() / ("embedding-input." + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream file(input, std::ios::binary);
    for (std::size_t i = 0; i < texts.size(); ++i) file << (i ? "<#next#>" : "") << texts[i];
  }
  const std::string command = std::string("'") + MURMORY_RUNTIME_BIN + "/llama-embedding' -m '" + model.string() +
                              "' -f '" + input.string() + "' --embd-normalize -1 --embd-output-format array -t 2 " +
                              "--embd-separator '<#next#>' 2>/dev/null";
  // The tool prints its vectors through its logger's own thread, and on a busy machine it can exit
  // before that thread has written them (exit status 0, nothing or half a line on stdout): such a
  // run is run again. Two suites at once lost a tenth of the runs and, once, five in a row.
  nlohmann::json json;
  for (int attempt = 0; attempt < 40 && !json.is_array(); ++attempt) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      ::pclose(p);
    }
    json = nlohmann::json::parse(out, nullptr, false);
  }
  std::filesystem::remove(input);
  if (!json.is_array()) return {};
  return json.get<std::vector<std::vector<float>>>();
}

// The leading components, of unit length: what the embedder keeps of a vector.
std::vector<float> prefixNormalized(std::vector<float> v, std::size_t dimensions) {
  v.resize(std::min(v.size(), dimensions));
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

class TextEmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    embedder_ = loadLlamaTextEmbedder(tinyModel("tiny-gemma-embedding.gguf"), configuration(32)).release();
  }
  static void TearDownTestSuite() {
    delete embedder_;
    embedder_ = nullptr;
  }
  static TextEmbedder& embedder() { return *embedder_; }

  static TextEmbedder* embedder_;
};
TextEmbedder* TextEmbedderTest::embedder_ = nullptr;

TEST_F(TextEmbedderTest, MatchesLlamaCppForEachRoleAndTextInOneCall) {
  EXPECT_EQ(embedder().architecture(), "gemma-embedding");
  EXPECT_EQ(embedder().dimensions(), 32);
  EXPECT_EQ(embedder().maxTokensPerText(), 2048u);
  const std::vector<std::string> texts = {"hello world", " the meeting notes\n agenda", "café naïve 日本語 🙂",
                                          "hello"};
  for (auto role : {TextEmbeddingRole::query, TextEmbeddingRole::document}) {
    const auto vectors = embedder().embed(texts, role, 2);
    ASSERT_EQ(vectors.size(), texts.size());
    const std::string prefix = role == TextEmbeddingRole::query ? "task: search result | query: " : "title: none | text: ";
    std::vector<std::string> prefixed;
    for (const auto& text : texts) prefixed.push_back(prefix + text);
    const auto expected = reference(tinyModel("tiny-gemma-embedding.gguf"), prefixed);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      const auto kept = prefixNormalized(expected[i], 32);
      ASSERT_EQ(vectors[i].size(), 32u);
      for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(vectors[i][k], kept[k], 1e-5) << k;
    }
  }
  // The same text alone and among others: each text is read on its own (the others change only
  // the rounding of the batch's sums).
  const auto alone = embedder().embed({texts[1]}, TextEmbeddingRole::document, 2);
  const auto batched = embedder().embed(texts, TextEmbeddingRole::document, 2);
  for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(alone[0][k], batched[1][k], 2e-4);
}

TEST_F(TextEmbedderTest, ATextPastTheWindowIsReadAsFarAsTheWindowReaches) {
  std::string tenThousand, twenty;
  for (int i = 0; i < 10000; ++i) tenThousand += " meeting";
  for (int i = 0; i < 20000; ++i) twenty += " meeting";
  const auto vectors = embedder().embed({tenThousand, twenty, "meeting"}, TextEmbeddingRole::document, 2);
  ASSERT_EQ(vectors.size(), 3u);
  double norm = 0;
  for (float x : vectors[0]) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(vectors[0][k], vectors[1][k], 1e-6);
  float difference = 0;
  for (std::size_t k = 0; k < 32; ++k) difference += std::abs(vectors[0][k] - vectors[2][k]);
  EXPECT_GT(difference, 1e-3f);
}

TEST_F(TextEmbedderTest, AStoppedCallEndsCancelled) {
  std::stop_source stop;
  stop.request_stop();
  try {
    embedder().embed({"hello"}, TextEmbeddingRole::query, 2, stop.get_token());
    FAIL() << "no error";
  } catch (const TextEmbedderError& e) {
    EXPECT_EQ(e.code(), TextEmbedderErrorCode::cancelled);
  }
}

TEST(TextEmbedderFiles, NaNWeightsGiveATypedErrorNotAVector) {
  auto embedder = loadLlamaTextEmbedder(tinyModel("tiny-gemma-embedding-nan.gguf"), configuration(0));
  try {
    embedder->embed({"hello world"}, TextEmbeddingRole::document, 2);
    FAIL() << "no error";
  } catch (const TextEmbedderError& e) {
    EXPECT_EQ(e.code(), TextEmbedderErrorCode::invalidOutput);
  }
}

// Each would have llama.cpp end the process, or give no vector to keep; every one is refused with
// its error while this process goes on.
TEST(TextEmbedderFiles, OddFilesAreRefusedWithTheirError) {
  const auto truncated = testFolder() / ("truncated-embedding." + std::to_string(::getpid()) + ".gguf");
  {
    std::ifstream in(tinyModel("tiny-gemma-embedding.gguf"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  struct Case {
    std::filesystem::path file;
    TextEmbedderErrorCode code;
  };
  const std::vector<Case> cases = {
      {tinyModel("tiny-gemma-embedding-all-sliding.gguf"), TextEmbedderErrorCode::unsupportedModel},
      {tinyModel("tiny-gemma-embedding-no-pooling.gguf"), TextEmbedderErrorCode::unsupportedModel},
      {tinyModel("tiny-llama.gguf"), TextEmbedderErrorCode::unsupportedModel},
      {truncated, TextEmbedderErrorCode::invalidModelFile},
      {tinyModel("tiny-whisper.bin"), TextEmbedderErrorCode::invalidModelFile},
      {testFolder() / "no-such-embedding.gguf", TextEmbedderErrorCode::fileUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    try {
      loadLlamaTextEmbedder(c.file, configuration(0));
      ADD_FAILURE() << "loaded";
    } catch (const TextEmbedderError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
  std::filesystem::remove(truncated);
}

}  // namespace
}  // namespace murmory::platform
