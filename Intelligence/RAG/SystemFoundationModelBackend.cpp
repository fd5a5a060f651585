#include "Intelligence/RAG/SystemFoundationModelBackend.h"

#include <atomic>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/AppleGeneratedActionItems.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::SystemLanguageModel;
using platform::SystemLanguageModelSession;

const platform::Logger& logger() {
  static const platform::Logger l("AppleFoundationModelBackend");
  return l;
}
constexpr std::int64_t kDefaultContextSize = 4096;

struct Generation {
  std::shared_ptr<SystemLanguageModel> model;
  std::string prompt;
  std::string instructions;
  GenerationParameters parameters;
  LLMGenerationTask task;
  LLMExecutionMode mode;
  TextStreamContinuation continuation;
  std::chrono::steady_clock::duration retryDelay;
  int titleFrameTokens = 0;

  bool isStreamed() const {
    return (task == LLMGenerationTask::summary || task == LLMGenerationTask::chat) && mode == LLMExecutionMode::interactive;
  }
};

platform::SystemGenerationOptions optionsFor(const Generation& g) {
  platform::SystemGenerationOptions options;
  options.temperature = SystemFoundationModelBackend::appleProbabilityThreshold(g.parameters.temperature);
  options.maximumResponseTokens = g.parameters.maxTokens;
  options.interactive = g.mode == LLMExecutionMode::interactive;
  options.work = workName(g.task);
  if (g.task == LLMGenerationTask::actionItems || g.task == LLMGenerationTask::title) {
    options.sampling = platform::SystemGenerationOptions::Sampling::greedy;
  } else {
    options.sampling = platform::SystemGenerationOptions::Sampling::random;
    options.probabilityThreshold = SystemFoundationModelBackend::appleProbabilityThreshold(g.parameters.topP);
  }
  return options;
}

// One attempt: a new session, then the call the task and mode ask for. Platform calls run on a
// worker, abandoned (their stop token requested) when the generation is cancelled.
asio::awaitable<void> attempt(const Generation& g, std::shared_ptr<std::atomic<bool>> yielded) {
  const auto options = optionsFor(g);
  auto open = [model = g.model, instructions = g.instructions](std::stop_token) {
    return std::shared_ptr<SystemLanguageModelSession>(model->makeSession(instructions));
  };
  std::shared_ptr<SystemLanguageModelSession> session = co_await platform::offload(std::move(open));

  if (g.task == LLMGenerationTask::title) {
    // The title's budget is the title's own; its JSON gets room beside it.
    auto guided = options;
    guided.maximumResponseTokens = options.maximumResponseTokens + g.titleFrameTokens;
    auto call = [session, prompt = g.prompt, guided](std::stop_token stop) {
      return session->respond(prompt, AppleGeneratedMeetingTitle::generationSchema(), true, guided, stop);
    };
    std::optional<std::string> title;
    try {
      title = AppleGeneratedMeetingTitle::fromGeneratedContent(co_await platform::offload(std::move(call))).title;
    } catch (const platform::SystemLanguageModelError& e) {
      if (e.code() != platform::SystemLanguageModelErrorCode::decodingFailure) throw;
    }
    if (title) {
      g.continuation.yield(std::move(*title));
      co_return;
    }
    // A value still cut off or unreadable: the title is asked as plain text, which the caller
    // cleans as it cleans every other backend's.
    logger().notice("The guided title could not be read; asking for it as plain text");
    auto plain = [session, prompt = g.prompt, options](std::stop_token stop) {
      return session->respond(prompt, options, stop);
    };
    g.continuation.yield(co_await platform::offload(std::move(plain)));
    co_return;
  }
  if (g.task == LLMGenerationTask::actionItems) {
    const platform::GenerationSchema* schema = SystemFoundationModelBackend::outputSchema(g.task);
    auto call = [session, prompt = g.prompt, options, schema](std::stop_token stop) {
      return session->respond(prompt, *schema, true, options, stop);
    };
    const nlohmann::json content = co_await platform::offload(std::move(call));
    g.continuation.yield(AppleActionItemFormatter::lines(AppleGeneratedActionItems::fromGeneratedContent(content).items));
    co_return;
  }
  if (!g.isStreamed()) {
    auto call = [session, prompt = g.prompt, options](std::stop_token stop) {
      return session->respond(prompt, options, stop);
    };
    std::string text = co_await platform::offload(std::move(call));
    g.continuation.yield(std::move(text));
    co_return;
  }
  auto call = [session, prompt = g.prompt, options, continuation = g.continuation, yielded](std::stop_token stop) {
    CumulativeTextDelta delta;
    session->streamResponse(
        prompt, options,
        [&](const std::string& snapshot) {
          std::string piece = delta.consume(snapshot);
          if (piece.empty()) return;
          continuation.yield(std::move(piece));
          yielded->store(true);
        },
        stop);
  };
  co_await platform::offload(std::move(call));
}

asio::awaitable<void> performGenerate(const Generation& g) {
  auto check = [model = g.model] { return model->availability(); };
  const auto availability = SystemFoundationModelBackend::mapAvailability(co_await platform::offload(std::move(check)));
  if (!availability.isAvailable()) throw AppleFoundationModelBackendError::unavailable(*availability.unavailableReason);

  std::exception_ptr first;
  auto yielded = std::make_shared<std::atomic<bool>>(false);
  try {
    co_await attempt(g, yielded);
    co_return;
  } catch (...) {
    first = std::current_exception();
  }
  // No second attempt once the consumer has seen text, nor for anything but a load refusal.
  if (g.isStreamed() && yielded->load()) std::rethrow_exception(first);
  if (!isRateLimited(first)) std::rethrow_exception(first);
  co_await platform::sleepFor(g.retryDelay);
  auto again = std::make_shared<std::atomic<bool>>(false);
  co_await attempt(g, again);
}

class UnavailableAppleFoundationModelBackend final : public AppleFoundationModelGenerating {
 public:
  explicit UnavailableAppleFoundationModelBackend(AppleModelUnavailableReason reason) : reason_(reason) {}
  asio::awaitable<AppleModelAvailability> availability() override {
    co_return AppleModelAvailability::unavailable(reason_);
  }
  asio::awaitable<std::int64_t> contextSize() override { co_return kDefaultContextSize; }
  asio::awaitable<std::optional<std::int64_t>> tokenCount(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::int64_t>> requestTokenCount(std::string, std::string, LLMGenerationTask) override {
    co_return std::nullopt;
  }
  TextStream generate(std::string, std::string, GenerationParameters, LLMGenerationTask, LLMExecutionMode) override {
    auto pair = TextStreamPair::make();
    pair.continuation.finish(std::make_exception_ptr(AppleFoundationModelBackendError::unavailable(reason_)));
    return std::move(pair.stream);
  }

 private:
  AppleModelUnavailableReason reason_;
};

}  // namespace

std::string CumulativeTextDelta::consume(const std::string& snapshot) {
  std::string delta;
  const std::size_t previousCharacters = platform::unicode::characterCount(previous_);
  if (snapshot.compare(0, previous_.size(), previous_) == 0 &&
      platform::unicode::prefixCharacters(snapshot, previousCharacters) == previous_) {
    delta = snapshot.substr(previous_.size());
  } else {
    delta = snapshot;
  }
  previous_ = snapshot;
  return delta;
}

const SystemFoundationModelBackend::Configuration SystemFoundationModelBackend::Configuration::standard{};

SystemFoundationModelBackend::SystemFoundationModelBackend(std::shared_ptr<SystemLanguageModel> model,
                                                           asio::any_io_executor executor, Configuration configuration)
    : model_(std::move(model)),
      executor_(executor ? executor : asio::any_io_executor(platform::workerPool().get_executor())),
      configuration_(configuration) {}

double SystemFoundationModelBackend::appleProbabilityThreshold(float topP) {
  if (!(topP > 0)) return 0;  // NaN too
  if (topP > 1) return 1;
  return static_cast<double>(topP);
}

const platform::GenerationSchema* SystemFoundationModelBackend::outputSchema(LLMGenerationTask task) {
  switch (task) {
    case LLMGenerationTask::title:
      return &AppleGeneratedMeetingTitle::generationSchema();
    case LLMGenerationTask::actionItems:
      return &AppleGeneratedActionItems::generationSchema();
    case LLMGenerationTask::summary:
    case LLMGenerationTask::chat:
      break;
  }
  return nullptr;
}

AppleModelAvailability SystemFoundationModelBackend::mapAvailability(const platform::SystemModelAvailability& availability) {
  if (!availability.unavailableReason) return AppleModelAvailability::available();
  switch (*availability.unavailableReason) {
    case platform::SystemModelUnavailableReason::deviceNotEligible:
      return AppleModelAvailability::unavailable(AppleModelUnavailableReason::deviceNotEligible);
    case platform::SystemModelUnavailableReason::appleIntelligenceNotEnabled:
      return AppleModelAvailability::unavailable(AppleModelUnavailableReason::appleIntelligenceNotEnabled);
    case platform::SystemModelUnavailableReason::modelNotReady:
      return AppleModelAvailability::unavailable(AppleModelUnavailableReason::modelNotReady);
    case platform::SystemModelUnavailableReason::other:
      break;
  }
  return AppleModelAvailability::unavailable(AppleModelUnavailableReason::unknown);
}

asio::awaitable<AppleModelAvailability> SystemFoundationModelBackend::availability() {
  auto check = [model = model_] { return model->availability(); };
  co_return mapAvailability(co_await platform::offload(std::move(check)));
}

asio::awaitable<std::int64_t> SystemFoundationModelBackend::contextSize() {
  auto ask = [model = model_] { return model->contextSize(); };
  const auto size = co_await platform::offload(std::move(ask));
  co_return size ? *size : kDefaultContextSize;
}

asio::awaitable<std::optional<std::int64_t>> SystemFoundationModelBackend::tokenCount(std::string text) {
  auto count = [model = model_, text]() -> std::optional<std::int64_t> {
    try {
      return model->tokenCount(text);
    } catch (...) {
      return std::nullopt;
    }
  };
  co_return co_await platform::offload(std::move(count));
}

asio::awaitable<std::optional<std::int64_t>> SystemFoundationModelBackend::requestTokenCount(std::string prompt,
                                                                                             std::string instructions,
                                                                                             LLMGenerationTask task) {
  auto count = [model = model_, prompt, instructions, task]() -> std::optional<std::int64_t> {
    try {
      const auto forInstructions = model->instructionsTokenCount(instructions);
      const auto forPrompt = model->tokenCount(prompt);
      if (!forInstructions || !forPrompt) return std::nullopt;
      std::int64_t total = *forInstructions + *forPrompt;
      // Guided requests carry their schema in the prompt.
      if (const auto* schema = outputSchema(task)) {
        const auto forSchema = model->schemaTokenCount(*schema);
        if (!forSchema) return std::nullopt;
        total += *forSchema;
      }
      return total;
    } catch (...) {
      return std::nullopt;
    }
  };
  co_return co_await platform::offload(std::move(count));
}

TextStream SystemFoundationModelBackend::generate(std::string prompt, std::string instructions,
                                                  GenerationParameters parameters, LLMGenerationTask task,
                                                  LLMExecutionMode executionMode) {
  TextStreamPair pair = TextStreamPair::make();
  TextStreamContinuation continuation = pair.continuation;
  auto work = [generation = Generation{model_, std::move(prompt), std::move(instructions), std::move(parameters), task,
                                       executionMode, continuation, configuration_.rateLimitRetryDelay,
                                       configuration_.guidedTitleFrameTokens}]()
      -> asio::awaitable<void> { co_await performGenerate(generation); };
  auto onDone = [continuation](std::exception_ptr error) {
    if (!error) {
      continuation.finish();
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const AppleFoundationModelBackendError&) {
      continuation.finish(error);
      return;
    } catch (...) {
      // Not one of the kinds above: the held failure is decided on below.
    }
    continuation.finish(std::make_exception_ptr(mapGenerationError(error)));
  };
  auto running = platform::Task::spawn(executor_, std::move(work), std::move(onDone));
  continuation.onTermination([running]() mutable { running.cancel(); });
  return std::move(pair.stream);
}

std::shared_ptr<AppleFoundationModelGenerating> AppleFoundationModelBackendFactory::makeDefault() {
  return makeDefault(platform::LocalSystemModelConfiguration::standard);
}

std::shared_ptr<AppleFoundationModelGenerating> AppleFoundationModelBackendFactory::makeDefault(
    const platform::LocalSystemModelConfiguration& configuration) {
  return std::make_shared<SystemFoundationModelBackend>(
      platform::makeSystemLanguageModel(InstalledLocalModel::shared(), configuration));
}

std::shared_ptr<AppleFoundationModelGenerating> AppleFoundationModelBackendFactory::makeUnavailable(
    AppleModelUnavailableReason reason) {
  return std::make_shared<UnavailableAppleFoundationModelBackend>(reason);
}

}  // namespace murmory::ai
