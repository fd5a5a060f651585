#pragma once
// Text embeddings: the stand-in for the platform's sentence embedding, on a GGUF text-embedding
// model (EmbeddingGemma's `gemma-embedding` architecture) run by llama.cpp on the CPU. A loaded
// embedder gives one pooled vector per text, of unit length; it is safe to call from any thread,
// running one call at a time (a second caller waits). Every call blocks: callers on an event loop
// offload them, and long background work hands in a stop token.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/Error.h"
#include "Platform/Runtime/GgufFile.h"

namespace murmory::platform {

enum class TextEmbedderErrorCode {
  fileUnreadable,    // missing, not a regular file, or cannot be read
  invalidModelFile,  // not a GGUF file, or its header, counts, lengths or tensors are out of bounds
  unsupportedModel,  // a well-formed file this embedder refuses (architecture, pooling, attention layout)
  cancelled,         // the load or the call was stopped through its stop token
  invalidOutput,     // the model gave a vector that is not finite or has no length
  embeddingFailed,   // the runtime reported an error while reading the texts
  unavailable,       // no compute backend for the runtime on this machine
};

class TextEmbedderError : public TypedError<TextEmbedderErrorCode> {
 public:
  using TypedError::TypedError;
};

// What the model is asked to embed a text as: the two get different prompts.
enum class TextEmbeddingRole { query, document };

struct TextEmbedderConfiguration {
  // Put before every text of its role (the model's task prompts).
  std::string queryPrefix;
  std::string documentPrefix;
  // Leading components kept of each vector (a Matryoshka prefix), re-normalised; 0 keeps them all.
  int dimensions = 0;
  // One decode reads at most this many texts and tokens.
  std::uint32_t maxSequences = 32;
  std::uint32_t batchTokens = 2048;
  // Where a call's threads come from; none: the process's shared budget.
  ComputeThreadBudget* threadBudget = nullptr;
  // Bounds of the header check made before the runtime sees the file.
  GgufLimits limits{};

  static const TextEmbedderConfiguration standard;
};

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;

  virtual std::string architecture() const = 0;
  // Components of every vector this embedder returns.
  virtual int dimensions() const = 0;
  // Tokens a text is cut to: the model's training window, at most one decode.
  virtual std::uint32_t maxTokensPerText() const = 0;

  // One unit-length vector per text, in the texts' order, each text prefixed for its role and cut
  // to maxTokensPerText(). Up to `threads` CPU threads (0: textEmbedderThreads(), fewer for a
  // model too small to use them, see ComputeThreadBudget::threadsForWeights) from the thread
  // budget run the call. The stop token is checked while waiting for them, between decodes and
  // inside them. Throws TextEmbedderError: cancelled,
  // invalidOutput (a vector with a non-finite component or no length), embeddingFailed.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, TextEmbeddingRole role,
                                                int threads = 0, std::stop_token stop = {}) = 0;
};

// The CPU threads an embedding call uses unless told otherwise: the cores this process may run
// on, at most 4.
int textEmbedderThreads();

// Loads a GGUF text-embedding model. The header is checked within the configuration's limits
// before the runtime reads the file, and a model llama.cpp cannot embed with (another
// architecture, no pooled output, no layer of full attention, mismatched dense layers) is refused.
// Throws TextEmbedderError: fileUnreadable, invalidModelFile, unsupportedModel, cancelled, unavailable.
std::unique_ptr<TextEmbedder> loadLlamaTextEmbedder(
    const std::filesystem::path& file,
    const TextEmbedderConfiguration& configuration = TextEmbedderConfiguration::standard, std::stop_token stop = {});

}  // namespace murmory::platform
