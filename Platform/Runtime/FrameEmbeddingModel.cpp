// The frame-search embedding model on llama.cpp and mtmd, CPU only.
#include "Platform/Runtime/FrameEmbeddingModel.h"

#include <llama.h>
#include <malloc.h>
#include <mtmd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>

#include "Platform/Logger.h"
#include "Platform/Runtime/GgufFile.h"
#include "Platform/Runtime/RuntimeSupport.h"

namespace murmory::platform {

namespace {

using Code = FrameEmbeddingModelErrorCode;

[[noreturn]] void fail(Code code, const std::string& message) { throw FrameEmbeddingModelError(code, message); }

const Logger& log() {
  static const Logger l("FrameSearch");
  return l;
}

constexpr const char* kTextArchitecture = "gemma-embedding2";
constexpr const char* kProjectorType = "gemma4v";
// The pooled vector's length is the text model's own; far above any real model, below overflow.
constexpr std::int64_t kMaxWidth = 1 << 16;

void initializeBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    routeRuntimeLogs();
    llama_backend_init();
    mtmd_log_set([](ggml_log_level, const char* text, void*) {
      static const Logger runtime("Runtime");
      if (text != nullptr) logRuntimeLine(runtime, text);
    }, nullptr);
  });
}

GgufSummary checkedSummary(const std::filesystem::path& file, const char* what) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    fail(Code::fileUnreadable, std::string("The ") + what + " is missing or not a regular file: " + file.string());
  std::string problem;
  std::optional<GgufSummary> summary;
  try {
    summary = inspectGguf(file, GgufLimits{}, problem);
  } catch (const std::system_error&) {
    fail(Code::fileUnreadable, std::string("The ") + what + " could not be read: " + file.string());
  }
  if (!summary) fail(Code::invalidModelFile, std::string("The ") + what + " is damaged: " + problem);
  return *summary;
}

std::int64_t requiredNumber(const GgufSummary& s, const std::string& key, const char* what) {
  const auto value = s.largestInteger(key);
  if (!value) fail(Code::unsupportedModel, std::string("The ") + what + " has no " + key + ".");
  return *value;
}

FrameEmbeddingModelFacts checkText(const GgufSummary& s, std::int64_t requiredDimension) {
  const auto architecture = s.value("general.architecture");
  if (architecture != std::optional<std::string>(kTextArchitecture))
    fail(Code::unsupportedModel, "The text model is not a " + std::string(kTextArchitecture) + " model (" +
                                     architecture.value_or("no architecture") + ").");
  const std::string arch = kTextArchitecture;
  if (const auto problem = ggufShapeProblem(s, arch); !problem.empty())
    fail(Code::unsupportedModel, "The text model can't be run: " + problem + ".");
  FrameEmbeddingModelFacts facts;
  facts.layers = requiredNumber(s, arch + ".block_count", "text model");
  // Fewer layers than one sliding-window period leave the runtime without a global layer: it aborts.
  if (facts.layers < FrameEmbeddingModel::minimumLayers)
    fail(Code::unsupportedModel, "The text model has " + std::to_string(facts.layers) + " layers; at least " +
                                     std::to_string(FrameEmbeddingModel::minimumLayers) + " are needed.");
  facts.width = requiredNumber(s, arch + ".embedding_length", "text model");
  facts.outputDimension = s.largestInteger(arch + ".embedding_length_out").value_or(facts.width);
  if (facts.width < 1 || facts.width > kMaxWidth || facts.outputDimension != requiredDimension)
    fail(Code::unsupportedModel, "The text model makes vectors of " + std::to_string(facts.outputDimension) +
                                     " numbers; " + std::to_string(requiredDimension) + " are needed.");
  for (const char* key : {"embedding_length_per_layer_input", "attention.head_count", "feed_forward_length"}) {
    const auto n = requiredNumber(s, arch + "." + key, "text model");
    if (n < 1 || n > kMaxWidth * 8) fail(Code::unsupportedModel, "The text model's " + std::string(key) + " is out of bounds.");
  }
  const auto vocabulary = s.arrayLengths.find("tokenizer.ggml.tokens");
  if (vocabulary == s.arrayLengths.end() || vocabulary->second == 0 || vocabulary->second > INT32_MAX)
    fail(Code::unsupportedModel, "The text model carries no usable vocabulary.");
  facts.vocabularySize = static_cast<std::int64_t>(vocabulary->second);
  const auto begin = s.largestInteger("tokenizer.ggml.bos_token_id");
  const auto end = s.largestInteger("tokenizer.ggml.eos_token_id");
  if (!begin || !end) fail(Code::unsupportedModel, "The text model names no begin and end tokens.");
  if (*begin < 0 || *begin >= facts.vocabularySize || *end < 0 || *end >= facts.vocabularySize)
    fail(Code::unsupportedModel, "The text model's begin or end token lies outside its vocabulary.");
  facts.beginToken = static_cast<std::int32_t>(*begin);
  facts.endToken = static_cast<std::int32_t>(*end);
  return facts;
}

void checkProjector(const GgufSummary& s, const FrameEmbeddingModelFacts& text) {
  if (s.value("general.architecture") != std::optional<std::string>("clip"))
    fail(Code::unsupportedModel, "The projector is not a clip projector.");
  if (s.value("clip.has_vision_encoder") != std::optional<std::string>("true"))
    fail(Code::unsupportedModel, "The projector has no vision encoder.");
  const auto type = s.value("clip.projector_type") ? s.value("clip.projector_type") : s.value("clip.vision.projector_type");
  if (type != std::optional<std::string>(kProjectorType))
    fail(Code::unsupportedModel, "The projector's vision encoder is not " + std::string(kProjectorType) + ".");
  const auto number = [&](const char* key) { return s.largestInteger(std::string("clip.vision.") + key); };
  const auto width = number("embedding_length"), heads = number("attention.head_count"), layers = number("block_count");
  const auto patch = number("patch_size"), image = number("image_size"), ffn = number("feed_forward_length");
  if (!width || !heads || !layers || !patch || !image || !ffn || *width < 1 || *width > kMaxWidth || *heads < 1 ||
      *width % *heads != 0 || *layers < 1 || *layers > 256 || *patch < 1 || *patch > 256 || *image < *patch ||
      *image > 65536 || *ffn < 1 || *ffn > kMaxWidth * 8)
    fail(Code::unsupportedModel, "The projector's vision encoder has sizes out of bounds.");
  if (const auto merge = s.largestInteger("clip.vision.projector.scale_factor"); merge && (*merge < 1 || *merge > 64))
    fail(Code::unsupportedModel, "The projector's pooling is out of bounds.");
  if (s.arrayLengths.count("clip.vision.image_mean") == 0 || s.arrayLengths.at("clip.vision.image_mean") < 3 ||
      s.arrayLengths.count("clip.vision.image_std") == 0 || s.arrayLengths.at("clip.vision.image_std") < 3)
    fail(Code::unsupportedModel, "The projector has no image mean and spread.");
  const auto projection = std::find_if(s.tensors.begin(), s.tensors.end(),
                                       [](const GgufTensorInfo& t) { return t.name == "mm.input_projection.weight"; });
  if (projection == s.tensors.end() || projection->shape.size() < 2 || projection->shape[0] != *width ||
      projection->shape[1] != text.width)
    fail(Code::unsupportedModel, "The projector's output doesn't fit the text model.");
  const auto position = std::find_if(s.tensors.begin(), s.tensors.end(),
                                     [](const GgufTensorInfo& t) { return t.name == "v.position_embd.weight"; });
  if (position == s.tensors.end() || position->shape.size() < 3 || position->shape[0] != *width || position->shape[2] != 2)
    fail(Code::unsupportedModel, "The projector's position table is not the vision encoder's.");
}

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct MtmdDeleter {
  void operator()(mtmd_context* c) const { mtmd_free(c); }
};
struct BitmapDeleter {
  void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
struct ChunksDeleter {
  void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};
struct BatchDeleter {
  void operator()(llama_batch_ext* b) const { llama_batch_ext_free(b); }
};

// Room for the largest picture the projector makes (its own limit is 1120 tokens) and a question.
constexpr std::uint32_t kContextTokens = 2048;

class LlamaFrameEmbeddingModel final : public FrameEmbeddingModel {
 public:
  LlamaFrameEmbeddingModel(FrameEmbeddingModelFacts facts, std::unique_ptr<llama_model, ModelDeleter> model,
                           std::unique_ptr<llama_context, ContextDeleter> context,
                           std::unique_ptr<mtmd_context, MtmdDeleter> projector, ComputeThreadBudget& budget,
                           int threads)
      : facts_(facts), model_(std::move(model)), context_(std::move(context)), projector_(std::move(projector)),
        vocab_(llama_model_get_vocab(model_.get())), width_(llama_model_n_embd_inp(model_.get())), budget_(budget),
        threads_(threads) {}

  const FrameEmbeddingModelFacts& facts() const override { return facts_; }
  bool readsPictures() const override { return projector_ != nullptr; }
  std::int64_t lastPictureTokens() const override { return lastPictureTokens_; }

  std::vector<float> embedPicture(const cv::Mat& picture, std::int32_t beginToken) override {
    if (!projector_) fail(Code::invalidArgument, "This model was loaded without its projector.");
    if (beginToken < 0 || beginToken >= facts_.vocabularySize) fail(Code::invalidArgument, "The begin token lies outside the vocabulary.");
    if (picture.empty() || picture.depth() != CV_8U || (picture.channels() != 3 && picture.channels() != 4) ||
        picture.cols > 16384 || picture.rows > 16384)
      fail(Code::invalidArgument, "The picture can't be embedded.");
    cv::cvtColor(picture, rgb_, picture.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB);
    if (!rgb_.isContinuous()) rgb_ = rgb_.clone();
    std::unique_ptr<mtmd_bitmap, BitmapDeleter> bitmap(
        mtmd_bitmap_init(static_cast<std::uint32_t>(rgb_.cols), static_cast<std::uint32_t>(rgb_.rows), rgb_.data));
    if (!bitmap) fail(Code::embeddingFailed, "The picture could not be handed to the projector.");
    std::unique_ptr<mtmd_input_chunks, ChunksDeleter> chunks(mtmd_input_chunks_init());
    mtmd_input_part part{nullptr, bitmap.get()};
    const mtmd_input_part* parts[] = {&part};
    if (mtmd_tokenize_from_parts(projector_.get(), chunks.get(), parts, 1, false) != 0)
      fail(Code::embeddingFailed, "The projector could not read the picture.");
    const mtmd_input_chunk* image = nullptr;
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
      const auto* chunk = mtmd_input_chunks_get(chunks.get(), i);
      if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE) image = chunk;
    }
    if (!image) fail(Code::embeddingFailed, "The projector made no image of the picture.");
    const auto tokens = static_cast<std::int64_t>(mtmd_input_chunk_get_n_tokens(image));
    if (tokens < 1 || tokens + 1 > static_cast<std::int64_t>(kContextTokens))
      fail(Code::embeddingFailed, "The projector made " + std::to_string(tokens) + " image tokens.");
    std::vector<float> vector;
    compute(true, [&](int) {
      if (mtmd_encode_chunk(projector_.get(), image) != 0) fail(Code::embeddingFailed, "The projector failed on the picture.");
      const float* rows = mtmd_get_output_embd(projector_.get());
      if (!rows) fail(Code::embeddingFailed, "The projector returned no embedding.");
      lastPictureTokens_ = tokens;
      // One sequence: the begin token by its id, then the picture's rows; non-causal, so all in one batch.
      std::unique_ptr<llama_batch_ext, BatchDeleter> batch(llama_batch_ext_init(context_.get()));
      if (!batch) fail(Code::embeddingFailed, "The model could not take a batch.");
      llama_pos position = 0;
      auto add = [&](std::int32_t index) {
        if (index < 0) fail(Code::embeddingFailed, "The model's batch refused an entry (" + std::to_string(index) + ").");
        llama_batch_ext_set_pos(batch.get(), index, &position);
        llama_batch_ext_set_output_embd(batch.get(), index, true);
        ++position;
      };
      add(llama_batch_ext_add_token(batch.get(), 0, beginToken));
      for (std::int64_t i = 0; i < tokens; ++i)
        add(llama_batch_ext_add_embd(batch.get(), 0, llama_embd{rows + i * width_, 1, static_cast<std::size_t>(width_)}));
      if (llama_process(context_.get(), LLAMA_PROCESS_TYPE_ENCODE, batch.get()) != 0)
        fail(Code::embeddingFailed, "The model failed on the picture.");
      vector = pooled();
    });
    return vector;
  }

  std::vector<float> embedText(std::string_view text) override {
    if (text.empty() || text.size() > 64 * 1024) fail(Code::invalidArgument, "The text can't be embedded.");
    std::vector<llama_token> tokens(text.size() + 8);
    auto n = llama_tokenize(vocab_, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                            static_cast<std::int32_t>(tokens.size()), true, false);
    if (n < 0 && n != INT32_MIN) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab_, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                         static_cast<std::int32_t>(tokens.size()), true, false);
    }
    if (n <= 0) fail(Code::invalidArgument, "The text could not be tokenized.");
    tokens.resize(std::min<std::size_t>(static_cast<std::size_t>(n), kContextTokens));
    std::unique_ptr<llama_batch_ext, BatchDeleter> batch(llama_batch_ext_init(context_.get()));
    if (!batch) fail(Code::embeddingFailed, "The model could not take a batch.");
    llama_pos position = 0;
    for (auto token : tokens) {
      const auto index = llama_batch_ext_add_token(batch.get(), 0, token);
      if (index < 0) fail(Code::embeddingFailed, "The model's batch refused a token.");
      llama_batch_ext_set_pos(batch.get(), index, &position);
      llama_batch_ext_set_output_embd(batch.get(), index, true);
      ++position;
    }
    std::vector<float> vector;
    compute(false, [&](int) {
      if (llama_process(context_.get(), LLAMA_PROCESS_TYPE_ENCODE, batch.get()) != 0)
        fail(Code::embeddingFailed, "The model failed on the text.");
      vector = pooled();
    });
    return vector;
  }

 private:
  // Runs `computation` on threads of the budget: all of the model's with `fixedWidth` (the
  // projector's count was fixed when it loaded), else as many of them as are free.
  void compute(bool fixedWidth, const std::function<void(int threads)>& computation) {
    budget_.run(threads_, {}, [&](int threads) {
      llama_set_n_threads(context_.get(), threads, threads);
      computation(threads);
    }, {.niceness = 0, .fixedWidth = fixedWidth});
  }

  std::vector<float> pooled() {
    const float* values = llama_get_embeddings_seq(context_.get(), 0);
    if (!values) fail(Code::embeddingFailed, "The model pooled no vector.");
    return std::vector<float>(values, values + facts_.outputDimension);
  }

  FrameEmbeddingModelFacts facts_;
  std::unique_ptr<llama_model, ModelDeleter> model_;
  std::unique_ptr<llama_context, ContextDeleter> context_;
  std::unique_ptr<mtmd_context, MtmdDeleter> projector_;
  const llama_vocab* vocab_;
  std::int64_t width_;
  ComputeThreadBudget& budget_;
  const int threads_;
  cv::Mat rgb_;
  std::int64_t lastPictureTokens_ = 0;
};

std::atomic<std::int64_t> cacheLimitBytes{0};

}  // namespace

int frameEmbeddingThreads() { return std::min(ComputeThreadBudget::usableCores(), 4); }

FrameEmbeddingModelFacts FrameEmbeddingModel::inspect(const std::filesystem::path& textModel,
                                                      const std::optional<std::filesystem::path>& projector,
                                                      std::int64_t requiredDimension) {
  const auto facts = checkText(checkedSummary(textModel, "text model"), requiredDimension);
  if (projector) checkProjector(checkedSummary(*projector, "projector"), facts);
  return facts;
}

std::unique_ptr<FrameEmbeddingModel> FrameEmbeddingModel::load(const FrameEmbeddingModelOptions& options,
                                                               std::int64_t requiredDimension) {
  const auto facts = inspect(options.textModel, options.projector, requiredDimension);
  if (options.imageMaxTokens < 1 || options.imageMaxTokens > static_cast<int>(kContextTokens) - 1)
    fail(Code::invalidArgument, "The image budget is out of bounds.");
  initializeBackend();
  auto& budget = options.threadBudget ? *options.threadBudget : ComputeThreadBudget::shared();
  auto modelParams = llama_model_default_params();
  modelParams.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelDeleter> model(llama_model_load_from_file(options.textModel.c_str(), modelParams));
  if (!model) fail(Code::unsupportedModel, "The runtime could not load the text model.");
  const int wanted = options.threads > 0 ? options.threads
                                         : ComputeThreadBudget::threadsForWeights(frameEmbeddingThreads(),
                                                                                  llama_model_n_params(model.get()));
  // A picture's computation never holds more threads than the budget has.
  const int threads = std::clamp(wanted, 1, std::min(64, budget.capacity()));
  auto contextParams = llama_context_default_params();
  contextParams.n_ctx = kContextTokens;
  contextParams.n_batch = contextParams.n_ubatch = kContextTokens;
  contextParams.n_seq_max = 1;
  contextParams.n_threads = contextParams.n_threads_batch = threads;
  contextParams.embeddings = true;
  contextParams.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  contextParams.no_perf = true;
  std::unique_ptr<llama_context, ContextDeleter> context(llama_init_from_model(model.get(), contextParams));
  if (!context) fail(Code::unsupportedModel, "The text model could not be prepared for embedding.");
  std::unique_ptr<mtmd_context, MtmdDeleter> projector;
  if (options.projector) {
    auto params = mtmd_context_params_default();
    params.use_gpu = false;
    params.print_timings = false;
    params.n_threads = threads;
    params.warmup = false;
    params.image_max_tokens = options.imageMaxTokens;
    projector.reset(mtmd_init_from_file(options.projector->c_str(), model.get(), params));
    if (!projector || !mtmd_support_vision(projector.get()))
      fail(Code::unsupportedModel, "The runtime could not load the projector.");
  }
  log().debug("Frame embedding model loaded: {} layers, {} out, pictures: {}", facts.layers, facts.outputDimension,
              projector != nullptr);
  return std::make_unique<LlamaFrameEmbeddingModel>(facts, std::move(model), std::move(context), std::move(projector),
                                                    budget, threads);
}

std::int64_t ModelBufferCache::limit() { return cacheLimitBytes.load(); }
void ModelBufferCache::setLimit(std::int64_t bytes) { cacheLimitBytes.store(std::max<std::int64_t>(bytes, 0)); }
void ModelBufferCache::clear() { ::malloc_trim(0); }
std::int64_t ModelBufferCache::activeBytes() {
  const auto info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace murmory::platform
