#pragma once
// The multimodal embedding model frame search runs: a gemma-embedding2 text model (GGUF) that makes
// one pooled vector of a token sequence, and, for pictures, its gemma4v projector (GGUF) that turns a
// picture into embedding rows, both on llama.cpp and its multimodal library, CPU only. Both files'
// headers are checked before the runtime reads them: a damaged or unsuitable file is an error here,
// never an abort of the process.
//
// A loaded model is used by one thread at a time (the embedder thread that loaded it); its calls
// block while they wait for their threads from the thread budget and while they compute there, at
// the caller's priority.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/Error.h"

namespace murmory::platform {

enum class FrameEmbeddingModelErrorCode {
  fileUnreadable,    // missing, not a regular file, or unreadable
  invalidModelFile,  // not a well-formed GGUF file within the reader's limits
  unsupportedModel,  // well formed, but not the model this embedder runs (architecture, sizes, tokens)
  invalidArgument,   // an empty picture or text, a picture the projector can't take
  embeddingFailed,   // the runtime failed while embedding
};

class FrameEmbeddingModelError : public TypedError<FrameEmbeddingModelErrorCode> {
 public:
  using TypedError::TypedError;
};

// The processor threads one model call uses: at most 4, fewer on a small machine.
int frameEmbeddingThreads();

struct FrameEmbeddingModelFacts {
  std::int64_t layers = 0;
  std::int64_t width = 0;            // the text model's input width (the projector's output)
  std::int64_t outputDimension = 0;  // the pooled vector's length
  std::int64_t vocabularySize = 0;
  std::int32_t beginToken = 0;       // from the text model's metadata
  std::int32_t endToken = 0;
};

struct FrameEmbeddingModelOptions {
  std::filesystem::path textModel;
  // None: the text model alone (questions only).
  std::optional<std::filesystem::path> projector;
  // The most image tokens the projector makes of one picture.
  int imageMaxTokens = 70;
  // A picture waits for all of them (the projector's width is fixed when it loads), at most the
  // budget's capacity; a question takes what is free. 0: frameEmbeddingThreads(), fewer for a text
  // model too small to use them (see ComputeThreadBudget::threadsForWeights).
  int threads = 0;
  // Where the threads come from; none: the process's shared budget.
  ComputeThreadBudget* threadBudget = nullptr;
};

class FrameEmbeddingModel {
 public:
  // What this runtime requires of the pair: a gemma-embedding2 text model of at least 6 layers with
  // a pooled output of `requiredDimension`, begin and end tokens inside its vocabulary, and (when
  // given) a clip projector with a gemma4v vision encoder whose output width is the text model's.
  static constexpr std::int64_t minimumLayers = 6;

  // Checks the files' headers without loading anything. Throws FrameEmbeddingModelError.
  static FrameEmbeddingModelFacts inspect(const std::filesystem::path& textModel,
                                          const std::optional<std::filesystem::path>& projector,
                                          std::int64_t requiredDimension = 768);

  // Checks, then loads. Throws FrameEmbeddingModelError.
  static std::unique_ptr<FrameEmbeddingModel> load(const FrameEmbeddingModelOptions& options,
                                                   std::int64_t requiredDimension = 768);
  virtual ~FrameEmbeddingModel() = default;

  virtual const FrameEmbeddingModelFacts& facts() const = 0;
  virtual bool readsPictures() const = 0;

  // The pooled vector of the sequence `beginToken`, then the picture (BGR or BGRA, 8 bits): no text
  // is tokenized. Throws FrameEmbeddingModelError (invalidArgument for a token outside the
  // vocabulary or a picture without a projector).
  virtual std::vector<float> embedPicture(const cv::Mat& picture, std::int32_t beginToken) = 0;
  // The image tokens the last picture became.
  virtual std::int64_t lastPictureTokens() const = 0;
  // The pooled vector of `text` as the model's own tokenizer reads it.
  virtual std::vector<float> embedText(std::string_view text) = 0;
};

// The model runtime's buffer cache as embedders see it: a limit they hold while loaded, a way to give
// cached memory back, and how much memory the process's allocator holds. Thread-safe.
struct ModelBufferCache {
  static std::int64_t limit();
  static void setLimit(std::int64_t bytes);
  // Returns freed heap pages to the system.
  static void clear();
  static std::int64_t activeBytes();
};

}  // namespace murmory::platform
