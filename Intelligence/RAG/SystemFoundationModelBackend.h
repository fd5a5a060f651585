#pragma once
// The on-device backend over the system language model: it keeps no state between calls; every
// generation checks availability, opens a fresh session with the caller's instructions and lets it
// go. Titles and action items come from guided generation, summaries and chat answers as streamed
// deltas (interactive) or whole (background). A load refusal before any text reached the consumer
// is retried once after half a second. Every failure ends the stream as an
// AppleFoundationModelBackendError. Safe to share between threads.
#include <asio.hpp>

#include <chrono>
#include <memory>

#include "Intelligence/RAG/AppleFoundationModelGenerating.h"
#include "Platform/Runtime/LocalSystemLanguageModel.h"
#include "Platform/SystemLanguageModel.h"

namespace murmory::ai {

// The text a streamed response adds with each snapshot (each snapshot holds the whole text so far).
class CumulativeTextDelta {
 public:
  // The snapshot less the previous one when it begins with it (compared in user-perceived
  // characters), else the whole snapshot.
  std::string consume(const std::string& snapshot);

 private:
  std::string previous_;
};

class SystemFoundationModelBackend final : public AppleFoundationModelGenerating {
 public:
  struct Configuration {
    std::chrono::steady_clock::duration rateLimitRetryDelay = std::chrono::milliseconds(500);
    // Tokens a guided title's JSON takes around the title itself, added to the request's budget so
    // that a title of the budget's length still closes its value.
    int guidedTitleFrameTokens = 8;
    static const Configuration standard;
  };

  // `executor` runs the generations; none: the shared worker pool.
  explicit SystemFoundationModelBackend(std::shared_ptr<platform::SystemLanguageModel> model,
                                        asio::any_io_executor executor = {},
                                        Configuration configuration = Configuration::standard);

  asio::awaitable<AppleModelAvailability> availability() override;
  asio::awaitable<std::int64_t> contextSize() override;
  asio::awaitable<std::optional<std::int64_t>> tokenCount(std::string text) override;
  asio::awaitable<std::optional<std::int64_t>> requestTokenCount(std::string prompt, std::string instructions,
                                                                 LLMGenerationTask task) override;
  TextStream generate(std::string prompt, std::string instructions, GenerationParameters parameters,
                      LLMGenerationTask task, LLMExecutionMode executionMode) override;

  // A probability (top-p or temperature) clamped into [0, 1].
  static double appleProbabilityThreshold(float topP);
  // The schema a guided task answers with; none for summary and chat.
  static const platform::GenerationSchema* outputSchema(LLMGenerationTask task);
  static AppleModelAvailability mapAvailability(const platform::SystemModelAvailability& availability);

 private:
  std::shared_ptr<platform::SystemLanguageModel> model_;
  asio::any_io_executor executor_;
  Configuration configuration_;
};

struct AppleFoundationModelBackendFactory {
  // The system backend over the system model, which on Linux is the stand-in over the installed
  // local model (InstalledLocalModel): available when a verified local model is installed and AI
  // is on, the same weights the AI service's local backend uses.
  static std::shared_ptr<AppleFoundationModelGenerating> makeDefault();
  // The same, its generations run with `configuration`'s threads and priority.
  static std::shared_ptr<AppleFoundationModelGenerating> makeDefault(const platform::LocalSystemModelConfiguration& configuration);
  // A backend that is unavailable for `reason`: window 4096, no counts, every stream ends at once
  // with unavailable(reason).
  static std::shared_ptr<AppleFoundationModelGenerating> makeUnavailable(AppleModelUnavailableReason reason);
};

}  // namespace murmory::ai
