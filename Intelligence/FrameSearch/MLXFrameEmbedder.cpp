#include "Intelligence/FrameSearch/MLXFrameEmbedder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Intelligence/FrameSearch/MLXModelFolder.h"
#include "Platform/Runtime/FrameEmbeddingModel.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

using platform::pub;

MLXCacheLimitHolders& MLXCacheLimitHolders::shared() {
  static MLXCacheLimitHolders holders;
  return holders;
}

void MLXCacheLimitHolders::take(std::int64_t limitBytes) {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) savedLimit_ = platform::ModelBufferCache::limit();
  ++holders_;
  platform::ModelBufferCache::setLimit(limitBytes);
}

void MLXCacheLimitHolders::release() {
  std::lock_guard lock(mutex_);
  if (holders_ < 1) return;
  if (--holders_ == 0) platform::ModelBufferCache::setLimit(savedLimit_);
}

std::int64_t MLXCacheLimitHolders::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

namespace {

bool blank(const std::string& text) {
  for (char32_t c : platform::unicode::toCodePoints(text))
    if (!platform::unicode::isWhitespace(c)) return false;
  return true;
}

}  // namespace

void MLXFrameEmbedder::validate(const Options& o) {
  if (std::find(std::begin(supportedSoftTokenBudgets), std::end(supportedSoftTokenBudgets), o.softTokens) ==
      std::end(supportedSoftTokenBudgets))
    throw FrameEmbedderError::internalError("the image budget must be one of 70, 140, 280 soft tokens (got " +
                                            std::to_string(o.softTokens) + ")");
  if (o.cacheLimitBytes < 0)
    throw FrameEmbedderError::internalError("the MLX cache limit must be 0 or more bytes (got " +
                                            std::to_string(o.cacheLimitBytes) + ")");
  static constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-:";
  if (o.modelID.empty() || o.modelID.find_first_not_of(allowed) != std::string::npos)
    throw FrameEmbedderError::internalError("the model id must be letters, digits, '.', '_', '-' or ':' (got '" + o.modelID + "')");
  if (blank(o.searchQueryPrompt))
    throw FrameEmbedderError::internalError("the search prompt is empty, so questions would not be embedded like search queries");
  if (!o.loadsVision && o.tokenizer == TokenizerMode::imageOnly)
    throw FrameEmbedderError::internalError("an embedder without the image model needs the full tokenizer, or it can embed nothing");
}

MLXFrameEmbedder::MLXFrameEmbedder(Options options) : options_(std::move(options)) { validate(options_); }

MLXFrameEmbedder::~MLXFrameEmbedder() { unload(); }

std::string MLXFrameEmbedder::kindWord() const {
  if (!options_.loadsVision) return "questions";
  return options_.tokenizer == TokenizerMode::imageOnly ? "frames" : "frames+questions";
}

std::int64_t MLXFrameEmbedder::lastFrameTokens() const { return model_ ? model_->lastPictureTokens() : 0; }

void MLXFrameEmbedder::load() {
  if (model_) return;
  const auto start = std::chrono::steady_clock::now();
  MLXModelFolder::checkSource(options_.modelDirectory);
  std::unique_ptr<ImageOnlyTokenizer> stub;
  if (options_.tokenizer == TokenizerMode::imageOnly)
    stub = ImageOnlyTokenizer::make(options_.modelDirectory);
  MLXCacheLimitHolders::shared().take(options_.cacheLimitBytes);
  platform::FrameEmbeddingModelOptions modelOptions;
  modelOptions.textModel = options_.modelDirectory / MLXModelFolder::textModelFileName;
  if (options_.loadsVision) modelOptions.projector = options_.modelDirectory / MLXModelFolder::projectorFileName;
  modelOptions.imageMaxTokens = static_cast<int>(options_.softTokens);
  try {
    model_ = platform::FrameEmbeddingModel::load(modelOptions, embeddingDimension);
  } catch (const platform::Error& e) {
    platform::ModelBufferCache::clear();
    MLXCacheLimitHolders::shared().release();
    FrameSearchLog::logger().error("Frame embedder {} failed to load: {} {} {}", pub(kindWord()),
                                   pub(FrameSearchLog::domain(std::current_exception())), e.rawCode(),
                                   std::string(e.what()));
    throw FrameEmbedderError::modelFolder("the model could not be loaded: " + std::string(e.what()));
  }
  stub_ = std::move(stub);
  holdsCacheLimit_ = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  FrameSearchLog::logger().info("Frame embedder {} loaded {} in {} ms; MLX holds {} MiB", pub(kindWord()),
                                pub(options_.modelID), static_cast<std::uint64_t>(elapsed.count()),
                                platform::ModelBufferCache::activeBytes() / 1048576);
}

std::vector<float> MLXFrameEmbedder::embed(const cv::Mat& image) {
  if (!options_.loadsVision)
    throw FrameEmbedderError::internalError("this embedder reads questions only: it was loaded without the image model");
  if (!model_) throw FrameEmbedderError::notLoaded();
  if (!ring_) ring_ = std::make_unique<FrameRing>();
  const auto buffer = ring_->nextBuffer(image);
  const auto before = encodeCalls();
  std::vector<float> vector;
  try {
    // The sequence is the begin token by its id, then the picture: no text is tokenized for a frame.
    const auto begin = stub_ ? static_cast<std::int32_t>(stub_->bosID()) : model_->facts().beginToken;
    vector = model_->embedPicture(buffer, begin);
  } catch (...) {
    throw embedderError(std::current_exception());
  }
  if (stub_ && encodeCalls() != before) throw FrameEmbedderError::textNeedsFullTokenizer();
  return checkedUnitVector(std::move(vector), embeddingDimension);
}

std::vector<float> MLXFrameEmbedder::embed(const std::string& query) {
  if (options_.tokenizer == TokenizerMode::imageOnly) throw FrameEmbedderError::textNeedsFullTokenizer();
  if (!model_) throw FrameEmbedderError::notLoaded();
  if (blank(query)) throw FrameEmbedderError::internalError("an empty question can't be embedded");
  std::vector<float> vector;
  try {
    vector = model_->embedText(promptedQuery(query, options_.searchQueryPrompt));
  } catch (...) {
    throw embedderError(std::current_exception());
  }
  return checkedUnitVector(std::move(vector), embeddingDimension);
}

void MLXFrameEmbedder::unload() noexcept {
  if (!model_ && !ring_ && !holdsCacheLimit_) return;
  model_.reset();
  ring_.reset();
  stub_.reset();
  platform::ModelBufferCache::clear();
  if (holdsCacheLimit_) {
    MLXCacheLimitHolders::shared().release();
    holdsCacheLimit_ = false;
  }
  FrameSearchLog::logger().debug("Frame embedder {} unloaded", pub(kindWord()));
}

std::vector<float> MLXFrameEmbedder::checkedUnitVector(std::vector<float> vector, std::int64_t dimension) {
  if (static_cast<std::int64_t>(vector.size()) != dimension)
    throw FrameEmbedderError::unexpectedDimension(dimension, static_cast<std::int64_t>(vector.size()));
  double sum = 0;
  for (float v : vector) {
    if (!std::isfinite(v)) throw FrameEmbedderError::invalidEmbedding();
    sum += static_cast<double>(v) * v;
  }
  const double norm = std::sqrt(sum);
  if (!std::isfinite(norm) || norm <= 0) throw FrameEmbedderError::invalidEmbedding();
  if (std::abs(norm - 1.0) <= 0.0001) return vector;
  for (auto& v : vector) v = static_cast<float>(v / norm);
  return vector;
}

FrameEmbedderError MLXFrameEmbedder::embedderError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FrameEmbedderError& e) {
    return e;
  } catch (const std::exception& e) {
    return FrameEmbedderError::internalError(e.what());
  } catch (...) {
    return FrameEmbedderError::internalError("unknown error");
  }
}

MLXFrameEmbedderProvider::MLXFrameEmbedderProvider(std::string modelID, FrameIndexingConfiguration configuration,
                                                   std::function<std::optional<std::filesystem::path>()> modelDirectory)
    : modelID_(std::move(modelID)), configuration_(std::move(configuration)), modelDirectory_(std::move(modelDirectory)) {}

std::optional<std::string> MLXFrameEmbedderProvider::currentModelID() const {
  if (!modelDirectory_ || !modelDirectory_()) return std::nullopt;
  return modelID_;
}

std::shared_ptr<FrameEmbedder> MLXFrameEmbedderProvider::make(FrameEmbedderRole role) const {
  const auto folder = modelDirectory_ ? modelDirectory_() : std::nullopt;
  if (!folder) return nullptr;
  MLXFrameEmbedder::Options o;
  o.modelDirectory = *folder;
  o.modelID = modelID_;
  o.softTokens = configuration_.softTokens;
  o.cacheLimitBytes = configuration_.mlxCacheLimitBytes;
  o.tokenizer = role == FrameEmbedderRole::indexing ? MLXFrameEmbedder::TokenizerMode::imageOnly
                                                    : MLXFrameEmbedder::TokenizerMode::full;
  o.loadsVision = role == FrameEmbedderRole::indexing;
  o.searchQueryPrompt = configuration_.searchQueryPrompt;
  try {
    return std::make_shared<MLXFrameEmbedder>(std::move(o));
  } catch (const platform::Error& e) {
    FrameSearchLog::logger().error("No frame embedder for {}: {} {}", pub(modelID_),
                                   pub(FrameSearchLog::domain(std::current_exception())), e.rawCode());
    return nullptr;
  }
}

}  // namespace murmory::ai
