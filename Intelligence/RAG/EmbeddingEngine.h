#pragma once
// Text embeddings for chat and retrieval: the engine the AI service loads once and the retrieval
// pipeline embeds questions, transcript segments and recording texts with. The abstract engine is
// what the service and the pipeline call (tests script it); TextEmbeddingEngine is the one on the
// local text-embedding model.
//
// Thread safety: every method may be called from any thread or coroutine; the awaitables resume on
// the caller's executor.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Logger.h"
#include "Platform/PriorityWorker.h"
#include "Platform/Runtime/TextEmbedder.h"

namespace murmory::ai {

enum class EmbeddingErrorCode { embeddingFailed, modelNotLoaded, emptyInput };
class EmbeddingError : public platform::TypedError<EmbeddingErrorCode> {
 public:
  static EmbeddingError embeddingFailed(const std::string& message) {
    return EmbeddingError(EmbeddingErrorCode::embeddingFailed, "Embedding failed: " + message, message);
  }
  static EmbeddingError modelNotLoaded() {
    return EmbeddingError(EmbeddingErrorCode::modelNotLoaded, "Embedding model is not loaded. Call loadModel() first.", "");
  }
  static EmbeddingError emptyInput() { return EmbeddingError(EmbeddingErrorCode::emptyInput, "Cannot embed empty text", ""); }
  // The message embeddingFailed carries; empty for the others.
  const std::string& detail() const { return detail_; }

 private:
  EmbeddingError(EmbeddingErrorCode code, const std::string& description, std::string detail)
      : TypedError(code, description), detail_(std::move(detail)) {}
  std::string detail_;
};

using platform::TextEmbeddingRole;

class EmbeddingEngine {
 public:
  virtual ~EmbeddingEngine() = default;
  // Makes the engine ready; nothing happens when it is. Throws EmbeddingError::embeddingFailed
  // ("Model initialization failed: " and the cause) when the model cannot be loaded.
  virtual asio::awaitable<void> loadModel() = 0;
  virtual bool isModelLoaded() const = 0;
  // The vector of the text, trimmed of white space at both ends, for its role (a question, or a
  // text to be found). Throws EmbeddingError: modelNotLoaded first, then emptyInput, else
  // embeddingFailed with the cause.
  virtual asio::awaitable<std::vector<float>> embed(std::string text, TextEmbeddingRole role = TextEmbeddingRole::query) = 0;
  // The vectors of texts to be found, in order, as background work: it yields to questions and may
  // be held back (while a recording runs). Throws as embed does, and the cancellation when the
  // awaiting coroutine is cancelled.
  virtual asio::awaitable<std::vector<std::vector<float>>> embedDocuments(std::vector<std::string> texts) = 0;
  // Drops the model; the engine is as after creation.
  virtual void unloadModel() = 0;
  // Ends the work still waiting and stops what runs; the engine refuses work from now on (the
  // application quits).
  virtual void stop() {}
  // Names the model and its vectors ("<repo>@<commit>/<file>:<dims>"): vectors with another label are
  // not comparable with this engine's.
  virtual std::string modelLabel() const = 0;
};

// The engine on a local text-embedding model. One model serves every caller, on one thread of its
// own: questions go before document batches, which use at most textEmbedderThreads() threads and
// wait while background work is held.
class TextEmbeddingEngine final : public EmbeddingEngine {
 public:
  // Makes the model; throws a description of why it cannot (a TextEmbedderError).
  using Loader = std::function<std::unique_ptr<platform::TextEmbedder>(std::stop_token)>;

  TextEmbeddingEngine(std::string language, std::string label, Loader loader);
  ~TextEmbeddingEngine() override;

  asio::awaitable<void> loadModel() override;
  bool isModelLoaded() const override;
  asio::awaitable<std::vector<float>> embed(std::string text, TextEmbeddingRole role = TextEmbeddingRole::query) override;
  asio::awaitable<std::vector<std::vector<float>>> embedDocuments(std::vector<std::string> texts) override;
  void unloadModel() override;
  std::string modelLabel() const override { return label_; }

  // Holds document batches back (a recording runs) or lets them go; questions are never held.
  void holdBackgroundWork(bool held) { worker_.holdBackground(held); }
  void stop() override { worker_.stop(); }

 private:
  std::shared_ptr<platform::TextEmbedder> embedder() const;

  const platform::Logger logger_{"EmbeddingEngine"};
  const std::string language_;
  const std::string label_;
  Loader loader_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::TextEmbedder> embedder_;  // REQUIRES: mutex_
  bool modelLoaded_ = false;                          // REQUIRES: mutex_
  platform::PriorityWorker worker_;
};

}  // namespace murmory::ai
