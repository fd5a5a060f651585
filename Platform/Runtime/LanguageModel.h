#pragma once
// Local language models: the stand-in for the platform's on-device language-model toolkit. A loaded
// model is safe for concurrent use from any thread without outside locking; it runs one generation at
// a time (a second caller waits), and every generation starts from an empty memory, so no state of an
// earlier request reaches a later one; a person's request goes ahead of waiting background ones.
// Every call blocks; callers on the main loop offload them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/Error.h"

namespace murmory::platform {

enum class LanguageModelErrorCode {
  fileUnreadable,       // missing, not a regular file, or cannot be read
  invalidModelFile,     // not a GGUF file, or its header, counts, lengths or tensors are out of bounds
  unsupportedModel,     // a well-formed file the runtime cannot load (architecture, tensor shapes)
  missingChatTemplate,  // the file carries no chat template the runtime can apply without running its code
  cancelled,            // the load was cancelled through its stop token
  promptTooLong,        // the prompt leaves no room in the context window
  invalidToken,         // a token id outside the vocabulary
  invalidArgument,      // a sampling setting that is not a finite number in range
  generationFailed,     // the runtime reported an error while decoding
  unavailable,          // no compute backend for the runtime on this machine
};

class LanguageModelError : public TypedError<LanguageModelErrorCode> {
 public:
  using TypedError::TypedError;
};

using Token = std::int32_t;

struct LanguageModelConfiguration {
  // Tokens the context window holds: prompt plus generated text.
  std::uint32_t contextLength = 8192;
  // Tokens handed to the runtime in one decode call while reading the prompt.
  std::uint32_t batchSize = 512;
  // CPU threads a generation asks for; 0 picks the number of cores, at most 8, fewer for a model
  // too small to use them (see ComputeThreadBudget::threadsForWeights).
  int threads = 0;
  // Where the threads come from; none: the process's shared budget.
  ComputeThreadBudget* threadBudget = nullptr;
  // Bounds of the header check made before the runtime sees the file.
  std::uint64_t maxMetadataEntries = 1u << 16;
  std::uint64_t maxTensors = 1u << 16;
  std::uint64_t maxStringBytes = 16u << 20;
  std::uint64_t maxArrayElements = 1u << 24;

  static const LanguageModelConfiguration standard;
};

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct SamplingParameters {
  // Tokens to generate at most; the context window cuts generation earlier when it fills.
  int maxTokens = 512;
  // 0 samples greedily (always the most likely token); above 0, temperature then top-p.
  double temperature = 0;
  double topP = 1;
  std::uint32_t seed = 0;
  // A GBNF grammar (rule "root") the answer keeps to: decoding only ever picks tokens it allows, and
  // the end of generation only once the grammar is complete. Empty: none.
  std::string grammar;
  // At most this many threads (0: the model's configured threads), at this nice value above the
  // caller's: a generation that must yield to capture runs with fewer threads and lower.
  int maximumThreads = 0;
  int niceness = 0;
  // A person waits for this generation: it goes ahead of every background generation still waiting
  // for its turn, and waits only for the one running. A background one names its work for whoever
  // must wait for it ("a summary").
  bool interactive = false;
  std::string work;
};

enum class GenerationEnd {
  endOfGeneration,  // the model produced an end-of-generation token
  maxTokens,        // maxTokens were generated
  contextFull,      // the context window filled up
  stopped,          // the stop token was triggered or the piece callback asked to stop
};

struct GenerationResult {
  GenerationEnd end = GenerationEnd::endOfGeneration;
  int promptTokens = 0;
  int generatedTokens = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  // Architecture named by the file ("llama", "lfm2", ...).
  virtual std::string architecture() const = 0;
  virtual std::uint32_t contextLength() const = 0;
  virtual int vocabularySize() const = 0;

  // The text's tokens. `addSpecial` adds the beginning-of-sequence token where the model wants one;
  // `parseSpecial` turns the text of control tokens ("<|im_end|>") into those tokens.
  virtual std::vector<Token> tokenize(std::string_view text, bool addSpecial = false,
                                      bool parseSpecial = true) const = 0;
  // Same as tokenize(text, false, true).size().
  virtual std::size_t countTokens(std::string_view text) const = 0;
  // The text of the tokens; control tokens are left out unless `renderControlTokens` (then the end of
  // sequence reads as its own text, e.g. "<|endoftext|>"). Throws invalidToken for an id outside the
  // vocabulary.
  virtual std::string detokenize(std::span<const Token> tokens, bool renderControlTokens = false) const = 0;
  // Tokens that end a generation (end of sequence, end of turn).
  virtual std::vector<Token> endOfGenerationTokens() const = 0;
  // The end-of-sequence token, when the vocabulary has one.
  virtual std::optional<Token> endOfSequenceToken() const = 0;

  // The conversation formatted with the model's own chat template, ending with the start of an
  // assistant turn when `addAssistantStart`. Only templates the runtime recognises are applied; no
  // template code from the file runs. Throws missingChatTemplate when there is none it can apply.
  virtual std::string applyChatTemplate(const std::vector<ChatMessage>& messages,
                                        bool addAssistantStart = true) const = 0;

  // Called with each new piece of text, always whole UTF-8 characters; returns false to stop.
  using PieceHandler = std::function<bool(std::string_view piece)>;

  // Generates a continuation of `prompt` (already formatted; control-token text is parsed) and
  // hands its text to `onPiece` as it comes. The stop token is checked before every token and
  // while the prompt is read. Throws promptTooLong when the prompt does not fit below the context,
  // invalidArgument for non-finite or out-of-range sampling settings or a grammar that does not
  // parse, generationFailed when the runtime fails (or nothing the grammar allows can follow).
  // End-of-generation tokens are not passed on. Generations wait for each other's end, in turn;
  // the decoding runs on a thread of the thread budget, which also calls `onPiece`.
  virtual GenerationResult generate(std::string_view prompt, const SamplingParameters& parameters,
                                    const PieceHandler& onPiece, std::stop_token stop = {}) = 0;

  // The work of the background generation running now; none when none runs (or a person's does).
  virtual std::optional<std::string> runningBackgroundWork() const { return std::nullopt; }
};

// Load progress from 0 to 1, reported from the loading thread.
using LoadProgress = std::function<void(double fraction)>;

// Loads a GGUF language model on the CPU. The file's header, metadata counts, string lengths and
// every tensor's extent are checked against the file before the runtime reads it. Throws
// LanguageModelError: fileUnreadable, invalidModelFile, unsupportedModel, cancelled (the stop token
// was triggered during the load), unavailable.
std::unique_ptr<LanguageModel> loadLlamaLanguageModel(
    const std::filesystem::path& file,
    const LanguageModelConfiguration& configuration = LanguageModelConfiguration::standard,
    const LoadProgress& progress = {}, std::stop_token stop = {});

// What the language-model runtime can compute on here.
struct LanguageModelBackend {
  bool available = false;      // a device llama.cpp can run a model on
  bool gpu = false;            // one of them is a GPU
  std::string description;     // the devices, for the log
};
LanguageModelBackend probeLanguageModelBackend();

}  // namespace murmory::platform
