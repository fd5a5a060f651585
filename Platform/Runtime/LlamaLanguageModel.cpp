// The language model on llama.cpp, CPU only.
#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/GenerationTurns.h"
#include "Platform/Runtime/GgufFile.h"
#include "Platform/Runtime/LanguageModel.h"
#include "Platform/Runtime/RuntimeSupport.h"

namespace murmory::platform {

const LanguageModelConfiguration LanguageModelConfiguration::standard{};

namespace {

const Logger& log() {
  static const Logger l("LanguageModel");
  return l;
}

void initializeBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    routeRuntimeLogs();
    llama_backend_init();
  });
}

[[noreturn]] void fail(LanguageModelErrorCode code, const std::string& message) {
  throw LanguageModelError(code, message);
}

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

class LlamaLanguageModel final : public LanguageModel {
 public:
  LlamaLanguageModel(std::unique_ptr<llama_model, ModelDeleter> model, std::string architecture,
                     const LanguageModelConfiguration& configuration)
      : model_(std::move(model)), vocab_(llama_model_get_vocab(model_.get())),
        architecture_(std::move(architecture)), contextLength_(configuration.contextLength),
        configuredBatchSize_(configuration.batchSize) {
    threads_ = configuration.threads > 0 ? configuration.threads
                                         : ComputeThreadBudget::threadsForWeights(ComputeThreadBudget::defaultThreads(),
                                                                                  llama_model_n_params(model_.get()));
    budget_ = configuration.threadBudget ? configuration.threadBudget : &ComputeThreadBudget::shared();
    vocabularySize_ = llama_vocab_n_tokens(vocab_);
    // Made now, small, so a model the runtime cannot run with fails at load.
    prepareCells(std::min(contextLength_, kFirstCells));
  }

  std::string architecture() const override { return architecture_; }
  std::optional<std::string> runningBackgroundWork() const override { return turns_.runningBackgroundWork(); }
  std::uint32_t contextLength() const override { return contextLength_; }
  int vocabularySize() const override { return vocabularySize_; }

  std::vector<Token> tokenize(std::string_view text, bool addSpecial, bool parseSpecial) const override {
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2))
      fail(LanguageModelErrorCode::invalidArgument, "The text is too long to tokenize.");
    const auto length = static_cast<std::int32_t>(text.size());
    std::vector<Token> tokens(text.size() + 2);
    auto n = llama_tokenize(vocab_, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                            addSpecial, parseSpecial);
    if (n < 0 && n != INT32_MIN) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab_, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                         addSpecial, parseSpecial);
    }
    if (n < 0) fail(LanguageModelErrorCode::invalidArgument, "The text could not be tokenized.");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
  }

  std::size_t countTokens(std::string_view text) const override { return tokenize(text, false, true).size(); }

  std::string detokenize(std::span<const Token> tokens, bool renderControlTokens) const override {
    checkTokens(tokens);
    if (tokens.size() > static_cast<std::size_t>(INT32_MAX / 64))
      fail(LanguageModelErrorCode::invalidArgument, "Too many tokens to decode.");
    std::string text(tokens.size() * 8 + 16, '\0');
    const auto count = static_cast<std::int32_t>(tokens.size());
    auto n = llama_detokenize(vocab_, tokens.data(), count, text.data(), static_cast<std::int32_t>(text.size()), false, renderControlTokens);
    if (n < 0) {
      text.resize(static_cast<std::size_t>(-n));
      n = llama_detokenize(vocab_, tokens.data(), count, text.data(), static_cast<std::int32_t>(text.size()), false, renderControlTokens);
    }
    if (n < 0) fail(LanguageModelErrorCode::generationFailed, "The tokens could not be decoded.");
    text.resize(static_cast<std::size_t>(n));
    return text;
  }

  std::vector<Token> endOfGenerationTokens() const override {
    std::vector<Token> out;
    for (Token t = 0; t < vocabularySize_; ++t)
      if (llama_vocab_is_eog(vocab_, t)) out.push_back(t);
    return out;
  }

  std::optional<Token> endOfSequenceToken() const override {
    const Token t = llama_vocab_eos(vocab_);
    if (t < 0 || t >= vocabularySize_) return std::nullopt;
    return t;
  }

  std::string applyChatTemplate(const std::vector<ChatMessage>& messages, bool addAssistantStart) const override {
    const char* tmpl = llama_model_chat_template(model_.get(), nullptr);
    if (tmpl == nullptr) fail(LanguageModelErrorCode::missingChatTemplate, "The model has no chat template.");
    std::vector<llama_chat_message> chat;
    std::size_t total = 0;
    for (const auto& m : messages) {
      chat.push_back({m.role.c_str(), m.content.c_str()});
      total += m.role.size() + m.content.size();
    }
    if (total > static_cast<std::size_t>(INT32_MAX / 4))
      fail(LanguageModelErrorCode::invalidArgument, "The conversation is too long.");
    std::string out(total * 2 + 256, '\0');
    auto n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), addAssistantStart, out.data(),
                                       static_cast<std::int32_t>(out.size()));
    if (n > static_cast<std::int32_t>(out.size())) {
      out.resize(static_cast<std::size_t>(n));
      n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), addAssistantStart, out.data(),
                                    static_cast<std::int32_t>(out.size()));
    }
    // A negative answer means the template is none of the ones llama.cpp knows without running it.
    if (n < 0) fail(LanguageModelErrorCode::missingChatTemplate, "The model's chat template is not supported.");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  GenerationResult generate(std::string_view prompt, const SamplingParameters& parameters,
                            const PieceHandler& onPiece, std::stop_token stop) override {
    checkParameters(parameters);
    const auto promptTokens = tokenize(prompt, true, true);
    if (promptTokens.empty()) fail(LanguageModelErrorCode::invalidArgument, "The prompt is empty.");
    if (promptTokens.size() >= contextLength_)
      fail(LanguageModelErrorCode::promptTooLong,
           "The prompt has " + std::to_string(promptTokens.size()) + " tokens; the context holds " +
               std::to_string(contextLength_) + ".");
    // Made before waiting for a turn, so a grammar that does not parse fails at once.
    Sampler sampler(parameters, *this);

    GenerationResult result;
    result.promptTokens = static_cast<int>(promptTokens.size());
    result.end = GenerationEnd::stopped;
    const auto turn = turns_.acquire(parameters.interactive, parameters.work, stop);
    if (!turn) return result;
    const int wanted = parameters.maximumThreads > 0 ? std::min(parameters.maximumThreads, threads_) : threads_;
    budget_->run(
        wanted, stop,
        [&](const ComputeShare& width) { decode(promptTokens, parameters, sampler, width, onPiece, stop, result); },
        {.niceness = parameters.niceness});
    return result;
  }

 private:
  // The vocabulary by the first byte of each token's text, for a grammar to look at only tokens
  // that can fit: the grammar's accepted texts are closed under prefixes, so a token whose first
  // byte the grammar refuses on its own is refused too. `probe[b]` is a token whose whole text is
  // the byte b (or -1); tokens of a byte without one are always looked at.
  struct TokensByFirstByte {
    std::array<std::vector<Token>, 256> tokens;
    std::array<Token, 256> probe;
    bool everyByteProbed = false;
    std::vector<Token> endOfGeneration;
  };

  const TokensByFirstByte& tokensByFirstByte() const {
    std::call_once(tokensByFirstByteMade_, [this] {
      auto index = std::make_unique<TokensByFirstByte>();
      index->probe.fill(-1);
      std::string bytes;
      for (Token t = 0; t < vocabularySize_; ++t) {
        if (llama_vocab_is_eog(vocab_, t)) {
          index->endOfGeneration.push_back(t);
          continue;
        }
        piece(t, bytes, true);
        if (bytes.empty()) continue;  // the grammar refuses tokens without text
        const auto first = static_cast<unsigned char>(bytes[0]);
        index->tokens[first].push_back(t);
        if (bytes.size() == 1 && index->probe[first] < 0) index->probe[first] = t;
      }
      index->everyByteProbed = std::all_of(index->probe.begin(), index->probe.end(), [](Token t) { return t >= 0; });
      tokensByFirstByte_ = std::move(index);
    });
    return *tokensByFirstByte_;
  }

  // The sampler chain the parameters ask for, and the grammar that constrains it. The candidates
  // are kept from token to token: the runtime's own sampling call allocates a vocabulary's worth
  // each time. The grammar is first asked about the chain's choice alone; only when it refuses,
  // it goes through the tokens whose first byte it allows (a few hundred where the answer's
  // structure is written) rather than the whole vocabulary, which costs it tens of milliseconds.
  class Sampler {
   public:
    Sampler(const SamplingParameters& p, const LlamaLanguageModel& model)
        : chain_(makeChain(p)), greedy_(p.temperature == 0), vocabularySize_(model.vocabularySize_) {
      if (!greedy_) candidates_.resize(static_cast<std::size_t>(vocabularySize_));
      if (!p.grammar.empty()) {
        grammar_.reset(llama_sampler_init_grammar(model.vocab_, p.grammar.c_str(), "root"));
        if (!grammar_) fail(LanguageModelErrorCode::invalidArgument, "The grammar could not be read.");
        byFirstByte_ = &model.tokensByFirstByte();
      }
    }

    Token sample(llama_context* context) {
      const float* logits = llama_get_logits_ith(context, -1);
      if (logits == nullptr) fail(LanguageModelErrorCode::generationFailed, "The model gave no scores to sample from.");
      Token token;
      if (greedy_) {
        // The first highest score, as the greedy sampler picks it, without a candidate per token.
        token = static_cast<Token>(std::max_element(logits, logits + vocabularySize_) - logits);
      } else {
        for (std::size_t i = 0; i < candidates_.size(); ++i)
          candidates_[i] = llama_token_data{static_cast<Token>(i), logits[i], 0.0f};
        token = choose(candidates_, false);
      }
      if (grammar_) {
        if (!allowed(token)) token = chooseWithinGrammar(logits);
        accept(grammar_.get(), token);
      }
      accept(chain_.get(), token);
      return token;
    }

    // Whether the grammar is complete after `token` and allows nothing but the end: then the end
    // needs no decoding of its own. Only a token that closes an object can complete the answer.
    bool completesGrammar(const std::string& text) {
      if (!grammar_ || text.empty() || text.back() != '}') return false;
      const auto& index = *byFirstByte_;
      // A byte without a token of its own could go on unseen.
      if (!index.everyByteProbed) return false;
      probes_.clear();
      for (int b = 0; b < 256; ++b)
        if (index.probe[b] >= 0) probes_.push_back(llama_token_data{index.probe[b], 0.0f, 0.0f});
      for (Token t : index.endOfGeneration) probes_.push_back(llama_token_data{t, 0.0f, 0.0f});
      llama_token_data_array probed{probes_.data(), probes_.size(), -1, false};
      llama_sampler_apply(grammar_.get(), &probed);
      bool endAllowed = false;
      for (const auto& p : probes_) {
        const bool isEnd = std::find(index.endOfGeneration.begin(), index.endOfGeneration.end(), p.id) != index.endOfGeneration.end();
        if (!std::isfinite(p.logit)) continue;
        if (!isEnd) return false;
        endAllowed = true;
      }
      return endAllowed;
    }

   private:
    static llama_sampler* makeChain(const SamplingParameters& p) {
      auto* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
      if (p.temperature == 0) {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
      } else {
        llama_sampler_chain_add(chain, llama_sampler_init_temp(static_cast<float>(p.temperature)));
        if (p.topP < 1) llama_sampler_chain_add(chain, llama_sampler_init_top_p(static_cast<float>(p.topP), 1));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(p.seed));
      }
      return chain;
    }

    bool allowed(Token token) {
      llama_token_data alone{token, 0.0f, 0.0f};
      llama_token_data_array single{&alone, 1, -1, false};
      llama_sampler_apply(grammar_.get(), &single);
      return std::isfinite(alone.logit);
    }

    Token chooseWithinGrammar(const float* logits) {
      const auto& index = *byFirstByte_;
      // One probe per byte: which first bytes the grammar allows now.
      probes_.clear();
      probedBytes_.clear();
      for (int b = 0; b < 256; ++b) {
        if (index.probe[b] < 0) continue;
        probes_.push_back(llama_token_data{index.probe[b], 0.0f, 0.0f});
        probedBytes_.push_back(b);
      }
      llama_token_data_array probed{probes_.data(), probes_.size(), -1, false};
      llama_sampler_apply(grammar_.get(), &probed);
      std::array<bool, 256> open{};
      for (int b = 0; b < 256; ++b) open[b] = index.probe[b] < 0;
      for (std::size_t i = 0; i < probes_.size(); ++i)
        if (std::isfinite(probes_[i].logit)) open[probedBytes_[i]] = true;
      subset_.clear();
      for (int b = 0; b < 256; ++b)
        if (open[b])
          for (Token t : index.tokens[b]) subset_.push_back(llama_token_data{t, logits[t], 0.0f});
      for (Token t : index.endOfGeneration) subset_.push_back(llama_token_data{t, logits[t], 0.0f});
      return choose(subset_, true);
    }

    Token choose(std::vector<llama_token_data>& candidates, bool constrained) {
      if (candidates.empty()) fail(LanguageModelErrorCode::generationFailed, "No token the grammar allows could be chosen.");
      llama_token_data_array all{candidates.data(), candidates.size(), -1, false};
      if (constrained) llama_sampler_apply(grammar_.get(), &all);
      llama_sampler_apply(chain_.get(), &all);
      if (all.selected < 0 || static_cast<std::size_t>(all.selected) >= all.size)
        fail(LanguageModelErrorCode::generationFailed, "The sampler chose no token.");
      const auto& chosen = all.data[all.selected];
      // Nothing the grammar allows is left: the model cannot go on within it.
      if (constrained && !std::isfinite(chosen.logit))
        fail(LanguageModelErrorCode::generationFailed, "No token the grammar allows could be chosen.");
      return chosen.id;
    }

    static void accept(llama_sampler* sampler, Token token) {
      try {
        llama_sampler_accept(sampler, token);
      } catch (const std::exception&) {  // the grammar's own check of an impossible token
        fail(LanguageModelErrorCode::generationFailed, "The chosen token does not fit the grammar.");
      }
    }

    std::unique_ptr<llama_sampler, SamplerDeleter> chain_;
    const bool greedy_;
    const int vocabularySize_;
    std::unique_ptr<llama_sampler, SamplerDeleter> grammar_;
    const TokensByFirstByte* byFirstByte_ = nullptr;
    std::vector<llama_token_data> candidates_;
    std::vector<llama_token_data> probes_;
    std::vector<int> probedBytes_;
    std::vector<llama_token_data> subset_;
  };

  // The cells the context holds: the window the configuration allows is the contract, but a
  // context only as large as the requests so far asks for is allocated, grown by doubling to what
  // a longer request needs. REQUIRES: the generation's turn.
  void prepareCells(std::uint32_t needed) {
    if (context_ && cells_ >= needed) return;
    const std::uint32_t cells = std::min(contextLength_, std::max(kFirstCells, std::bit_ceil(needed)));
    context_.reset();
    auto params = llama_context_default_params();
    params.n_ctx = cells;
    params.n_batch = std::min(configuredBatchSize_, cells);
    params.n_ubatch = params.n_batch;
    params.n_seq_max = 1;
    params.n_threads = params.n_threads_batch = threads_;
    params.no_perf = true;
    params.abort_callback = &LlamaLanguageModel::shouldAbort;
    params.abort_callback_data = this;
    context_.reset(llama_init_from_model(model_.get(), params));
    if (!context_) fail(LanguageModelErrorCode::unsupportedModel, "The model could not be prepared for generation.");
    cells_ = cells;
    batchSize_ = static_cast<int>(params.n_batch);
  }

  // The generation proper, on the compute thread the budget gave it, at the width it shares out:
  // read before each decode, as other computations start and end beside this one.
  void decode(const std::vector<Token>& promptTokens, const SamplingParameters& parameters, Sampler& sampler,
              const ComputeShare& width, const PieceHandler& onPiece, const std::stop_token& stop,
              GenerationResult& result) {
    // The prompt, the reply and the slot the last token is read back into.
    const auto needed = promptTokens.size() + static_cast<std::size_t>(parameters.maxTokens) + 1;
    prepareCells(static_cast<std::uint32_t>(std::min<std::size_t>(needed, contextLength_)));
    int threads = 0;
    const auto followWidth = [&] {
      if (const int now = width.forNextStep(); now != threads) llama_set_n_threads(context_.get(), threads = now, now);
    };
    // Every cell is marked empty, so nothing of an earlier request is attended to; the cache's bytes
    // are left as they are (wiping them wrote the whole window, hundreds of megabytes, per request).
    llama_memory_clear(llama_get_memory(context_.get()), false);
    currentStop_ = &stop;
    struct ClearStop {
      LlamaLanguageModel* self;
      ~ClearStop() { self->currentStop_ = nullptr; }
    } clearStop{this};

    result.end = GenerationEnd::stopped;
    std::uint32_t position = 0;
    for (std::size_t at = 0; at < promptTokens.size(); at += static_cast<std::size_t>(batchSize_)) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(batchSize_), promptTokens.size() - at);
      auto batch = llama_batch_get_one(const_cast<Token*>(promptTokens.data() + at), static_cast<std::int32_t>(n));
      followWidth();
      const auto rc = llama_decode(context_.get(), batch);
      if (rc == 2 || stop.stop_requested()) return;
      if (rc != 0) fail(LanguageModelErrorCode::generationFailed, "The prompt could not be read (" + std::to_string(rc) + ").");
      position += static_cast<std::uint32_t>(n);
    }

    Utf8PieceAssembler text;
    bool keepGoing = true;
    auto deliver = [&](const std::string& piece) {
      if (!piece.empty() && onPiece && !onPiece(piece)) keepGoing = false;
    };
    std::string bytes;
    result.end = GenerationEnd::maxTokens;
    while (result.generatedTokens < parameters.maxTokens) {
      if (stop.stop_requested()) {
        result.end = GenerationEnd::stopped;
        break;
      }
      Token token = sampler.sample(context_.get());
      if (token < 0 || token >= vocabularySize_)
        fail(LanguageModelErrorCode::generationFailed, "The sampler chose a token outside the vocabulary.");
      if (llama_vocab_is_eog(vocab_, token)) {
        result.end = GenerationEnd::endOfGeneration;
        break;
      }
      ++result.generatedTokens;
      piece(token, bytes);
      deliver(text.push(bytes));
      if (!keepGoing) {
        result.end = GenerationEnd::stopped;
        break;
      }
      if (sampler.completesGrammar(bytes)) {
        result.end = GenerationEnd::endOfGeneration;
        break;
      }
      if (result.generatedTokens >= parameters.maxTokens) break;
      // The token just sampled needs one more slot to be read back in.
      if (position >= contextLength_) {
        result.end = GenerationEnd::contextFull;
        break;
      }
      auto batch = llama_batch_get_one(&token, 1);
      followWidth();
      const auto rc = llama_decode(context_.get(), batch);
      if (rc == 2 || stop.stop_requested()) {
        result.end = GenerationEnd::stopped;
        break;
      }
      if (rc != 0) fail(LanguageModelErrorCode::generationFailed, "Generation failed (" + std::to_string(rc) + ").");
      ++position;
    }
    if (keepGoing) deliver(text.flush());
  }

  static bool shouldAbort(void* data) {
    auto* self = static_cast<LlamaLanguageModel*>(data);
    const std::stop_token* stop = self->currentStop_.load();
    return stop != nullptr && stop->stop_requested();
  }

  // The token's bytes (possibly part of a character) into `bytes`; control tokens empty unless
  // `special` (as the grammar reads them).
  void piece(Token token, std::string& bytes, bool special = false) const {
    bytes.resize(std::max<std::size_t>(bytes.capacity(), 64));
    auto n = llama_token_to_piece(vocab_, token, bytes.data(), static_cast<std::int32_t>(bytes.size()), 0, special);
    if (n < 0) {  // a longer piece: the answer is the size it needs
      bytes.resize(static_cast<std::size_t>(-n));
      n = llama_token_to_piece(vocab_, token, bytes.data(), static_cast<std::int32_t>(bytes.size()), 0, special);
    }
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  void checkTokens(std::span<const Token> tokens) const {
    for (Token t : tokens)
      if (t < 0 || t >= vocabularySize_)
        fail(LanguageModelErrorCode::invalidToken, "Token " + std::to_string(t) + " is outside the vocabulary.");
  }

  static void checkParameters(const SamplingParameters& p) {
    if (p.maxTokens < 0) fail(LanguageModelErrorCode::invalidArgument, "maxTokens is negative.");
    if (!std::isfinite(p.temperature) || p.temperature < 0 || p.temperature > 100)
      fail(LanguageModelErrorCode::invalidArgument, "The temperature is out of range.");
    if (!std::isfinite(p.topP) || p.topP <= 0 || p.topP > 1)
      fail(LanguageModelErrorCode::invalidArgument, "top-p is out of range.");
    if (p.maximumThreads < 0 || p.niceness < 0 || p.niceness > 19)
      fail(LanguageModelErrorCode::invalidArgument, "The thread settings are out of range.");
  }

  static constexpr std::uint32_t kFirstCells = 256;  // the runtime pads a window to this anyway

  std::unique_ptr<llama_model, ModelDeleter> model_;
  const llama_vocab* vocab_;
  std::unique_ptr<llama_context, ContextDeleter> context_;
  std::string architecture_;
  std::uint32_t contextLength_ = 0;
  std::uint32_t configuredBatchSize_ = 0;
  std::uint32_t cells_ = 0;
  int batchSize_ = 0;
  int vocabularySize_ = 0;
  int threads_ = 1;
  mutable std::once_flag tokensByFirstByteMade_;
  mutable std::unique_ptr<TokensByFirstByte> tokensByFirstByte_;
  ComputeThreadBudget* budget_;
  // Generations on the one context take turns, a person's first; a waiting caller whose stop token
  // is requested leaves the line.
  GenerationTurns turns_;
  // The running generation's stop token, read by the runtime's abort callback on its own threads.
  std::atomic<const std::stop_token*> currentStop_{nullptr};
};

struct LoadState {
  const LoadProgress* progress;
  std::stop_token* stop;
};

bool onLoadProgress(float fraction, void* data) {
  auto* state = static_cast<LoadState*>(data);
  if (state->stop->stop_requested()) return false;
  if (*state->progress) (*state->progress)(std::clamp(static_cast<double>(fraction), 0.0, 1.0));
  return true;
}

}  // namespace

std::unique_ptr<LanguageModel> loadLlamaLanguageModel(const std::filesystem::path& file,
                                                      const LanguageModelConfiguration& configuration,
                                                      const LoadProgress& progress, std::stop_token stop) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    fail(LanguageModelErrorCode::fileUnreadable, "The model file is missing or not a regular file.");
  if (configuration.contextLength < 16 || configuration.contextLength > (1u << 20) || configuration.batchSize == 0)
    fail(LanguageModelErrorCode::invalidArgument, "The context settings are out of range.");

  GgufLimits limits{configuration.maxMetadataEntries, configuration.maxTensors, configuration.maxStringBytes,
                    configuration.maxArrayElements};
  std::string problem;
  std::optional<GgufSummary> summary;
  try {
    summary = inspectGguf(file, limits, problem);
  } catch (const std::system_error&) {
    fail(LanguageModelErrorCode::fileUnreadable, "The model file could not be read.");
  }
  if (!summary) {
    log().error("Model file rejected: {}", pub(problem));
    fail(LanguageModelErrorCode::invalidModelFile, "The model file is damaged: " + problem + ".");
  }
  const auto architecture = summary->value("general.architecture");
  if (!architecture || architecture->empty())
    fail(LanguageModelErrorCode::invalidModelFile, "The model file names no architecture.");
  const auto vocabulary = summary->arrayLengths.find("tokenizer.ggml.tokens");
  if (vocabulary == summary->arrayLengths.end() || vocabulary->second == 0 || vocabulary->second > INT32_MAX)
    fail(LanguageModelErrorCode::unsupportedModel, "The model file carries no usable vocabulary.");
  if (summary->tensors.empty()) fail(LanguageModelErrorCode::unsupportedModel, "The model file holds no weights.");
  if (const auto problem = ggufShapeProblem(*summary, *architecture); !problem.empty()) {
    log().error("Model file rejected: {}", pub(problem));
    fail(LanguageModelErrorCode::unsupportedModel, "The runtime cannot load this model: " + problem + ".");
  }

  initializeBackend();
  if (!probeLanguageModelBackend().available)
    fail(LanguageModelErrorCode::unavailable, "No compute backend is available for local models.");
  if (stop.stop_requested()) fail(LanguageModelErrorCode::cancelled, "Loading was cancelled.");

  LoadState state{&progress, &stop};
  auto params = llama_model_default_params();
  params.n_gpu_layers = 0;
  params.progress_callback = onLoadProgress;
  params.progress_callback_user_data = &state;
  std::unique_ptr<llama_model, ModelDeleter> model(llama_model_load_from_file(file.c_str(), params));
  if (stop.stop_requested()) fail(LanguageModelErrorCode::cancelled, "Loading was cancelled.");
  if (!model) fail(LanguageModelErrorCode::unsupportedModel, "The runtime could not load this model.");
  log().debug("Loaded {} model with {} tensors", pub(*architecture), pub(summary->tensors.size()));
  return std::make_unique<LlamaLanguageModel>(std::move(model), *architecture, configuration);
}

LanguageModelBackend probeLanguageModelBackend() {
  initializeBackend();
  LanguageModelBackend backend;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    auto* device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU || type == GGML_BACKEND_DEVICE_TYPE_GPU ||
        type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      backend.available = true;
      backend.gpu = backend.gpu || type != GGML_BACKEND_DEVICE_TYPE_CPU;
    }
    if (!backend.description.empty()) backend.description += ", ";
    backend.description += std::string(ggml_backend_dev_name(device)) + " (" + ggml_backend_dev_description(device) + ")";
  }
  return backend;
}

}  // namespace murmory::platform
