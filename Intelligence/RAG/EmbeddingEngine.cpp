#include "Intelligence/RAG/EmbeddingEngine.h"

#include <fmt/format.h>

#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

TextEmbeddingEngine::TextEmbeddingEngine(std::string language, std::string label, Loader loader)
    : language_(std::move(language)), label_(std::move(label)), loader_(std::move(loader)) {}

TextEmbeddingEngine::~TextEmbeddingEngine() { worker_.stop(); }

bool TextEmbeddingEngine::isModelLoaded() const {
  std::lock_guard lock(mutex_);
  return modelLoaded_;
}

std::shared_ptr<platform::TextEmbedder> TextEmbeddingEngine::embedder() const {
  std::lock_guard lock(mutex_);
  return modelLoaded_ ? embedder_ : nullptr;
}

asio::awaitable<void> TextEmbeddingEngine::loadModel() {
  if (isModelLoaded()) {
    logger_.debug("Model already loaded, skipping");
    co_return;
  }
  logger_.info("Loading sentence embedding model for language {}", pub(language_));
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<platform::TextEmbedder> made;
  std::exception_ptr failure;
  try {
    auto load = [loader = loader_](std::stop_token stop) -> std::shared_ptr<platform::TextEmbedder> {
      return std::shared_ptr<platform::TextEmbedder>(loader(stop));
    };
    made = co_await platform::offload(std::move(load));
    if (!made) throw std::runtime_error("no embedding model was made");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (platform::isCancellation(failure)) std::rethrow_exception(failure);
    // Its text can name the model file's path: type and code only.
    logger_.error("Sentence embedding model failed to load: {}", platform::failure(failure));
    throw EmbeddingError::embeddingFailed("Model initialization failed: " + platform::describe(failure));
  }
  {
    std::lock_guard lock(mutex_);
    embedder_ = std::move(made);
    modelLoaded_ = true;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger_.info("Sentence embedding model loaded in {}s", pub(fmt::format("{:.2f}", seconds)));
}

asio::awaitable<std::vector<float>> TextEmbeddingEngine::embed(std::string text, TextEmbeddingRole role) {
  auto model = embedder();
  if (!model) throw EmbeddingError::modelNotLoaded();
  std::string trimmed = platform::unicode::trim(text);
  if (trimmed.empty()) throw EmbeddingError::emptyInput();
  const auto characters = platform::unicode::characterCount(trimmed);
  std::vector<std::vector<float>> vectors;
  try {
    auto work = [model, trimmed = std::move(trimmed), role](std::stop_token stop) {
      return model->embed({trimmed}, role, 0, stop);
    };
    vectors = co_await worker_.run(platform::PriorityWorker::Priority::urgent, std::move(work));
  } catch (const platform::TextEmbedderError& e) {
    // The text stays out of the log.
    logger_.error("Embedding failed for text: {}", platform::failure(e));
    throw EmbeddingError::embeddingFailed(e.what());
  }
  if (vectors.size() != 1 || vectors[0].empty()) throw EmbeddingError::embeddingFailed("The model gave no vector.");
  logger_.debug("Generated embedding with {} dimensions for text of length {}", vectors[0].size(), characters);
  co_return std::move(vectors[0]);
}

asio::awaitable<std::vector<std::vector<float>>> TextEmbeddingEngine::embedDocuments(std::vector<std::string> texts) {
  auto model = embedder();
  if (!model) throw EmbeddingError::modelNotLoaded();
  for (const auto& text : texts)
    if (text.empty()) throw EmbeddingError::emptyInput();
  if (texts.empty()) co_return std::vector<std::vector<float>>{};
  const auto count = texts.size();
  std::vector<std::vector<float>> vectors;
  try {
    auto work = [model, texts = std::move(texts)](std::stop_token stop) {
      return model->embed(texts, TextEmbeddingRole::document, 0, stop);
    };
    vectors = co_await worker_.run(platform::PriorityWorker::Priority::background, std::move(work));
  } catch (const platform::TextEmbedderError& e) {
    if (e.code() == platform::TextEmbedderErrorCode::cancelled) platform::throwCancelled();
    logger_.error("Embedding failed for {} texts: {}", count, platform::failure(e));
    throw EmbeddingError::embeddingFailed(e.what());
  }
  if (vectors.size() != count) throw EmbeddingError::embeddingFailed("The model gave no vector for every text.");
  co_return vectors;
}

void TextEmbeddingEngine::unloadModel() {
  {
    std::lock_guard lock(mutex_);
    embedder_.reset();
    modelLoaded_ = false;
  }
  logger_.info("Sentence embedding model unloaded");
}

}  // namespace murmory::ai
