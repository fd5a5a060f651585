#pragma once
// The live frame embedder: turns a video frame or a search question into a unit vector of 768
// numbers with the installed visual search model (Platform's FrameEmbeddingModel). Made by the
// provider in one of two roles: indexing (frames only: the projector is loaded and the tokenizer is
// the image-only one) or query (questions only: the text model alone). Not safe for concurrent use:
// load, embed and unload run on the caller's one embedder thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/FrameRing.h"
#include "Intelligence/FrameSearch/ImageOnlyTokenizer.h"

namespace murmory::platform {
class FrameEmbeddingModel;
}

namespace murmory::ai {

// How many loaded embedders hold the model runtime's buffer-cache limit; the limit that held before
// the first is put back when the last lets go. Process-wide, thread-safe.
class MLXCacheLimitHolders {
 public:
  static MLXCacheLimitHolders& shared();
  void take(std::int64_t limitBytes);
  void release();
  std::int64_t holders() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t holders_ = 0;
  std::int64_t savedLimit_ = 0;
};

class MLXFrameEmbedder final : public FrameEmbedder {
 public:
  enum class TokenizerMode { full, imageOnly };

  struct Options {
    std::filesystem::path modelDirectory;
    std::string modelID;
    std::int64_t softTokens = 70;  // image tokens per frame: one of supportedSoftTokenBudgets
    std::int64_t cacheLimitBytes = 0;
    TokenizerMode tokenizer = TokenizerMode::imageOnly;
    bool loadsVision = true;
    std::string searchQueryPrompt;
    bool operator==(const Options&) const = default;
  };

  static constexpr std::int64_t supportedSoftTokenBudgets[] = {70, 140, 280};
  static constexpr std::int64_t embeddingDimension = 768;

  // Throws FrameEmbedderError::internalError for options that break validate's rules.
  explicit MLXFrameEmbedder(Options options);
  ~MLXFrameEmbedder() override;

  std::string modelID() const override { return options_.modelID; }
  std::int64_t dimension() const override { return embeddingDimension; }
  void load() override;
  std::vector<float> embed(const cv::Mat& image) override;
  std::vector<float> embed(const std::string& query) override;
  void unload() noexcept override;

  const Options& options() const { return options_; }
  bool isLoaded() const { return model_ != nullptr; }
  // The image tokens the last frame became (0 before any).
  std::int64_t lastFrameTokens() const;
  // The image-only tokenizer's encode requests (none without one).
  std::int64_t encodeCalls() const { return stub_ ? stub_->encodeCalls() : 0; }

  // The first rule `options` breaks, in order. Throws FrameEmbedderError::internalError.
  static void validate(const Options& options);
  static std::string promptedQuery(const std::string& query, const std::string& prompt) { return prompt + query; }
  // `vector` of `dimension` finite numbers as a unit vector (unchanged when within 0.0001 of 1).
  // Throws unexpectedDimension or invalidEmbedding.
  static std::vector<float> checkedUnitVector(std::vector<float> vector, std::int64_t dimension);
  // Any error as a FrameEmbedderError.
  static FrameEmbedderError embedderError(const std::exception_ptr& error);
  // "questions", "frames" or "frames+questions": how log lines name an embedder.
  std::string kindWord() const;

 private:
  Options options_;
  std::unique_ptr<platform::FrameEmbeddingModel> model_;
  std::unique_ptr<ImageOnlyTokenizer> stub_;
  std::unique_ptr<FrameRing> ring_;
  bool holdsCacheLimit_ = false;
};

// The application's embedder maker for the visual search model: knows the model's id, the tuning and
// where the installed model is; never loads anything. Immutable, callable from any thread.
class MLXFrameEmbedderProvider final : public FrameEmbedderProviding {
 public:
  MLXFrameEmbedderProvider(std::string modelID, FrameIndexingConfiguration configuration,
                           std::function<std::optional<std::filesystem::path>()> modelDirectory);
  std::optional<std::string> currentModelID() const override;
  std::shared_ptr<FrameEmbedder> make(FrameEmbedderRole role) const override;

 private:
  std::string modelID_;
  FrameIndexingConfiguration configuration_;
  std::function<std::optional<std::filesystem::path>()> modelDirectory_;
};

}  // namespace murmory::ai
