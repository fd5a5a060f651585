// The text embedder on llama.cpp, CPU only.
#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>

#include "Platform/Logger.h"
#include "Platform/Runtime/GgufFile.h"
#include "Platform/Runtime/LanguageModel.h"
#include "Platform/Runtime/RuntimeSupport.h"
#include "Platform/Runtime/TextEmbedder.h"

namespace murmory::platform {

const TextEmbedderConfiguration TextEmbedderConfiguration::standard{};

namespace {

const Logger& log() {
  static const Logger l("TextEmbedder");
  return l;
}

[[noreturn]] void fail(TextEmbedderErrorCode code, const std::string& message) { throw TextEmbedderError(code, message); }

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};

// llama.cpp's pooling types that give one vector per sequence.
constexpr std::int64_t poolingMean = 1, poolingCls = 2, poolingLast = 3;

// What llama.cpp would refuse by ending the process, or cannot embed with, in a file that names
// the gemma-embedding architecture; empty when nothing.
std::string embeddingProblem(const GgufSummary& s) {
  const std::string arch = "gemma-embedding";
  const auto number = [&](const std::string& name) { return s.largestInteger(arch + "." + name); };
  if (auto problem = ggufShapeProblem(s, arch); !problem.empty()) return problem;
  const auto layers = *number("block_count");
  const auto width = *number("embedding_length");
  const auto heads = number("attention.head_count").value_or(0);
  const auto kvHeads = number("attention.head_count_kv").value_or(heads);
  if (heads < 1 || heads > 1024 || kvHeads < 1 || heads % kvHeads != 0) return "its attention heads are out of bounds";
  const auto context = number("context_length").value_or(0);
  if (context < 1 || context > (1 << 20)) return "its context length is out of bounds";
  if (!number("attention.sliding_window")) return "it names no sliding window";
  const auto pooling = number("pooling_type").value_or(0);
  if (pooling != poolingMean && pooling != poolingCls && pooling != poolingLast) return "it has no pooled output";
  for (const char* key : {"dense_2_feat_in", "dense_3_feat_out"})
    if (const auto n = number(key); n && *n != 0 && *n != width) return "its dense layers do not match its width";
  // Which layers slide: a per-layer array, else every layer but each n-th (6 unless the file says).
  bool anyFull = false;
  const std::string patternKey = arch + ".attention.sliding_window_pattern";
  const auto flags = s.integerArrays.find(patternKey);
  if (flags == s.integerArrays.end() && s.arrayLengths.count(patternKey) != 0) return "its sliding-window pattern is out of bounds";
  if (flags != s.integerArrays.end()) {
    for (std::size_t l = 0; l < flags->second.size() && static_cast<std::int64_t>(l) < layers; ++l)
      anyFull = anyFull || flags->second[l] == 0;
    // Layers past the array's end are full attention.
    anyFull = anyFull || static_cast<std::int64_t>(flags->second.size()) < layers;
  } else {
    const auto pattern = s.largestInteger(patternKey).value_or(6);
    if (pattern < 0) return "its sliding-window pattern is out of bounds";
    for (std::int64_t l = 0; l < layers && !anyFull; ++l) anyFull = pattern != 0 && (l % pattern) >= pattern - 1;
  }
  if (!anyFull) return "none of its layers attends to the whole text";
  return {};
}

class LlamaTextEmbedder final : public TextEmbedder {
 public:
  LlamaTextEmbedder(std::unique_ptr<llama_model, ModelDeleter> model, const TextEmbedderConfiguration& configuration)
      : model_(std::move(model)), vocab_(llama_model_get_vocab(model_.get())), configuration_(configuration),
        budget_(configuration.threadBudget ? configuration.threadBudget : &ComputeThreadBudget::shared()) {
    const auto trained = static_cast<std::uint32_t>(std::max(1, llama_model_n_ctx_train(model_.get())));
    batchTokens_ = std::clamp<std::uint32_t>(configuration.batchTokens, 16, 1u << 16);
    maxTokensPerText_ = std::min(trained, batchTokens_);
    maxSequences_ = std::clamp<std::uint32_t>(configuration.maxSequences, 1, 256);
    auto params = llama_context_default_params();
    params.n_ctx = batchTokens_;
    // The whole of every text in one micro-batch: non-causal attention reads each text at once.
    params.n_batch = params.n_ubatch = batchTokens_;
    params.n_seq_max = maxSequences_;
    params.embeddings = true;
    ownThreads_ = ComputeThreadBudget::threadsForWeights(textEmbedderThreads(), llama_model_n_params(model_.get()));
    params.n_threads = params.n_threads_batch = ownThreads_;
    params.no_perf = true;
    params.abort_callback = &LlamaTextEmbedder::shouldAbort;
    params.abort_callback_data = this;
    context_.reset(llama_init_from_model(model_.get(), params));
    if (!context_) fail(TextEmbedderErrorCode::unsupportedModel, "The model could not be prepared for embedding.");
    const auto pooling = llama_pooling_type(context_.get());
    if (pooling == LLAMA_POOLING_TYPE_NONE || pooling == LLAMA_POOLING_TYPE_RANK)
      fail(TextEmbedderErrorCode::unsupportedModel, "The model gives no pooled vector.");
    modelDimensions_ = llama_model_n_embd_out(model_.get());
    if (modelDimensions_ < 1) fail(TextEmbedderErrorCode::unsupportedModel, "The model gives empty vectors.");
    dimensions_ = configuration.dimensions > 0 ? std::min(configuration.dimensions, modelDimensions_) : modelDimensions_;
  }

  std::string architecture() const override { return "gemma-embedding"; }
  int dimensions() const override { return dimensions_; }
  std::uint32_t maxTokensPerText() const override { return maxTokensPerText_; }

  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, TextEmbeddingRole role, int threads,
                                        std::stop_token stop) override {
    const std::string& prefix = role == TextEmbeddingRole::query ? configuration_.queryPrefix : configuration_.documentPrefix;
    std::vector<std::vector<llama_token>> tokens;
    tokens.reserve(texts.size());
    for (const auto& text : texts) {
      if (stop.stop_requested()) fail(TextEmbedderErrorCode::cancelled, "Embedding was cancelled.");
      tokens.push_back(cut(tokenize(prefix + text)));
    }
    std::vector<std::vector<float>> out(texts.size());
    // The context is taken before the threads, so a caller waiting for it holds none.
    std::lock_guard lock(mutex_);
    const bool ran = budget_->run(threads > 0 ? threads : ownThreads_, stop, [&](const ComputeShare& width) {
      // Its share of the threads, read before each decode as other computations start and end.
      int granted = 0;
      currentStop_ = &stop;
      struct ClearStop {
        LlamaTextEmbedder* self;
        ~ClearStop() { self->currentStop_ = nullptr; }
      } clearStop{this};
      std::size_t next = 0;
      while (next < tokens.size()) {
        // As many whole texts as one decode holds.
        std::size_t end = next, count = 0;
        while (end < tokens.size() && end - next < maxSequences_ && count + tokens[end].size() <= batchTokens_) {
          count += tokens[end].size();
          ++end;
        }
        if (const int now = width.forNextStep(); now != granted) llama_set_n_threads(context_.get(), granted = now, now);
        decode(tokens, next, end, count, stop, out);
        next = end;
      }
    });
    if (!ran) fail(TextEmbedderErrorCode::cancelled, "Embedding was cancelled.");
    return out;
  }

 private:
  static bool shouldAbort(void* data) {
    const std::stop_token* stop = static_cast<LlamaTextEmbedder*>(data)->currentStop_.load();
    return stop != nullptr && stop->stop_requested();
  }

  std::vector<llama_token> tokenize(const std::string& text) const {
    // A text far beyond the window is read only as far as the window reaches: tokenizing a
    // megabyte to keep two thousand tokens would cost the whole megabyte.
    const std::size_t byteLimit = static_cast<std::size_t>(maxTokensPerText_) * 64;
    std::string_view view(text);
    if (view.size() > byteLimit) view = view.substr(0, byteLimit);
    const auto length = static_cast<std::int32_t>(view.size());
    std::vector<llama_token> t(view.size() + 8);
    auto n = llama_tokenize(vocab_, view.data(), length, t.data(), static_cast<std::int32_t>(t.size()), true, false);
    if (n < 0 && n != INT32_MIN) {
      t.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab_, view.data(), length, t.data(), static_cast<std::int32_t>(t.size()), true, false);
    }
    if (n < 0) fail(TextEmbedderErrorCode::embeddingFailed, "The text could not be tokenized.");
    t.resize(static_cast<std::size_t>(n));
    return t;
  }

  // The text cut to the window, keeping its closing token where the tokenizer adds one.
  std::vector<llama_token> cut(std::vector<llama_token> t) const {
    if (t.empty()) fail(TextEmbedderErrorCode::embeddingFailed, "The text has no tokens.");
    if (t.size() <= maxTokensPerText_) return t;
    const llama_token last = t.back();
    const bool closes = llama_vocab_get_add_eos(vocab_) && last == llama_vocab_eos(vocab_);
    t.resize(maxTokensPerText_);
    if (closes) t.back() = last;
    return t;
  }

  void decode(const std::vector<std::vector<llama_token>>& tokens, std::size_t begin, std::size_t end,
              std::size_t count, const std::stop_token& stop, std::vector<std::vector<float>>& out) {
    if (stop.stop_requested()) fail(TextEmbedderErrorCode::cancelled, "Embedding was cancelled.");
    llama_batch batch = llama_batch_init(static_cast<std::int32_t>(count), 0, 1);
    struct Free {
      llama_batch& b;
      ~Free() { llama_batch_free(b); }
    } free{batch};
    batch.n_tokens = 0;
    for (std::size_t s = begin; s < end; ++s) {
      const auto seq = static_cast<llama_seq_id>(s - begin);
      for (std::size_t i = 0; i < tokens[s].size(); ++i) {
        const auto at = batch.n_tokens++;
        batch.token[at] = tokens[s][i];
        batch.pos[at] = static_cast<llama_pos>(i);
        batch.n_seq_id[at] = 1;
        batch.seq_id[at][0] = seq;
        batch.logits[at] = 1;
      }
    }
    const auto rc = llama_encode(context_.get(), batch);
    if (stop.stop_requested()) fail(TextEmbedderErrorCode::cancelled, "Embedding was cancelled.");
    if (rc != 0) fail(TextEmbedderErrorCode::embeddingFailed, "The texts could not be read (" + std::to_string(rc) + ").");
    for (std::size_t s = begin; s < end; ++s) {
      const float* pooled = llama_get_embeddings_seq(context_.get(), static_cast<llama_seq_id>(s - begin));
      if (pooled == nullptr) fail(TextEmbedderErrorCode::embeddingFailed, "The model gave no vector for a text.");
      std::vector<float> v(pooled, pooled + dimensions_);
      double norm = 0;
      for (float x : v) {
        if (!std::isfinite(x)) fail(TextEmbedderErrorCode::invalidOutput, "The model gave a vector that is not a number.");
        norm += static_cast<double>(x) * x;
      }
      if (!(norm > 0) || !std::isfinite(norm)) fail(TextEmbedderErrorCode::invalidOutput, "The model gave a vector with no length.");
      const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
      for (float& x : v) x *= scale;
      out[s] = std::move(v);
    }
  }

  std::unique_ptr<llama_model, ModelDeleter> model_;
  const llama_vocab* vocab_;
  TextEmbedderConfiguration configuration_;
  std::unique_ptr<llama_context, ContextDeleter> context_;
  std::uint32_t batchTokens_ = 0;
  std::uint32_t maxTokensPerText_ = 0;
  std::uint32_t maxSequences_ = 0;
  int modelDimensions_ = 0;
  int dimensions_ = 0;
  int ownThreads_ = 1;  // the threads a call asks for when its caller names none
  ComputeThreadBudget* budget_;
  std::mutex mutex_;
  // The running call's stop token, read by the runtime's abort callback on its own threads.
  std::atomic<const std::stop_token*> currentStop_{nullptr};
};

struct LoadState {
  std::stop_token* stop;
};

bool onLoadProgress(float, void* data) { return !static_cast<LoadState*>(data)->stop->stop_requested(); }

}  // namespace

int textEmbedderThreads() { return std::min(ComputeThreadBudget::usableCores(), 4); }

std::unique_ptr<TextEmbedder> loadLlamaTextEmbedder(const std::filesystem::path& file,
                                                    const TextEmbedderConfiguration& configuration,
                                                    std::stop_token stop) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    fail(TextEmbedderErrorCode::fileUnreadable, "The embedding model file is missing or not a regular file.");
  std::string problem;
  std::optional<GgufSummary> summary;
  try {
    summary = inspectGguf(file, configuration.limits, problem);
  } catch (const std::system_error&) {
    fail(TextEmbedderErrorCode::fileUnreadable, "The embedding model file could not be read.");
  }
  if (!summary) {
    log().error("Embedding model file rejected: {}", pub(problem));
    fail(TextEmbedderErrorCode::invalidModelFile, "The embedding model file is damaged: " + problem + ".");
  }
  const auto architecture = summary->value("general.architecture");
  if (architecture != "gemma-embedding")
    fail(TextEmbedderErrorCode::unsupportedModel, "The file is not a gemma-embedding model.");
  const auto vocabulary = summary->arrayLengths.find("tokenizer.ggml.tokens");
  if (vocabulary == summary->arrayLengths.end() || vocabulary->second == 0 || vocabulary->second > INT32_MAX)
    fail(TextEmbedderErrorCode::unsupportedModel, "The embedding model carries no usable vocabulary.");
  if (summary->tensors.empty()) fail(TextEmbedderErrorCode::unsupportedModel, "The embedding model holds no weights.");
  if (const auto why = embeddingProblem(*summary); !why.empty()) {
    log().error("Embedding model file rejected: {}", pub(why));
    fail(TextEmbedderErrorCode::unsupportedModel, "This embedding model cannot be used: " + why + ".");
  }
  if (!probeLanguageModelBackend().available)
    fail(TextEmbedderErrorCode::unavailable, "No compute backend is available for local models.");
  if (stop.stop_requested()) fail(TextEmbedderErrorCode::cancelled, "Loading was cancelled.");
  LoadState state{&stop};
  auto params = llama_model_default_params();
  params.n_gpu_layers = 0;
  params.progress_callback = onLoadProgress;
  params.progress_callback_user_data = &state;
  std::unique_ptr<llama_model, ModelDeleter> model(llama_model_load_from_file(file.c_str(), params));
  if (stop.stop_requested()) fail(TextEmbedderErrorCode::cancelled, "Loading was cancelled.");
  if (!model) fail(TextEmbedderErrorCode::unsupportedModel, "The runtime could not load this embedding model.");
  log().debug("Loaded embedding model with {} tensors", pub(summary->tensors.size()));
  return std::make_unique<LlamaTextEmbedder>(std::move(model), configuration);
}

}  // namespace murmory::platform
