#pragma once
// How the visual search model is described to indexing and search: an embedder turns a frame or a
// question into a vector, a provider makes embedders of the installed model for one role. An
// embedder is not safe for concurrent use: every load, embed and unload of one embedder runs on one
// FrameEmbedderThread; modelID and dimension may be read anywhere.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

enum class FrameEmbedderRole { indexing, query };

enum class FrameEmbedderErrorCode { modelFolder, unexpectedDimension, internalError, notLoaded, invalidEmbedding,
                                    textNeedsFullTokenizer };

// The texts are what the user sees when visual search fails.
class FrameEmbedderError : public platform::TypedError<FrameEmbedderErrorCode> {
 public:
  static FrameEmbedderError modelFolder(std::string detail);
  static FrameEmbedderError unexpectedDimension(std::int64_t expected, std::int64_t got);
  static FrameEmbedderError internalError(std::string detail);
  static FrameEmbedderError notLoaded();
  static FrameEmbedderError invalidEmbedding();
  static FrameEmbedderError textNeedsFullTokenizer();

  const std::string& detail() const noexcept { return detail_; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t got() const noexcept { return got_; }
  // Case and payload.
  bool operator==(const FrameEmbedderError& other) const {
    return code() == other.code() && detail_ == other.detail_ && expected_ == other.expected_ && got_ == other.got_;
  }

 private:
  FrameEmbedderError(FrameEmbedderErrorCode code, const std::string& message, std::string detail, std::int64_t expected,
                     std::int64_t got)
      : TypedError(code, message), detail_(std::move(detail)), expected_(expected), got_(got) {}
  std::string detail_;
  std::int64_t expected_ = 0;
  std::int64_t got_ = 0;
};

class FrameEmbedder {
 public:
  virtual ~FrameEmbedder() = default;
  // The model whose vectors this embedder makes; stored with every vector.
  virtual std::string modelID() const = 0;
  // The length of every vector it returns.
  virtual std::int64_t dimension() const = 0;
  // Loads the model; called before any embedding. Throws.
  virtual void load() = 0;
  // A frame (BGR, CV_8UC3) or a question typed by the user to a vector. Throw.
  virtual std::vector<float> embed(const cv::Mat& image) = 0;
  virtual std::vector<float> embed(const std::string& query) = 0;
  // Frees the model; never throws. The embedder can be loaded again.
  virtual void unload() noexcept = 0;
};

// Makes embedders. Safe to call from any thread; answers at once.
class FrameEmbedderProviding {
 public:
  virtual ~FrameEmbedderProviding() = default;
  // The id of the model make() would use now; none when no usable model is installed.
  virtual std::optional<std::string> currentModelID() const = 0;
  // A new, unloaded embedder for `role`, or none when no model is available. Never throws.
  virtual std::shared_ptr<FrameEmbedder> make(FrameEmbedderRole role) const = 0;
};

}  // namespace murmory::ai
