#include "Intelligence/RAG/CrossRecordingAnswer.h"

#include <algorithm>
#include <limits>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

namespace {

class EngineModel final : public CrossRecordingModel {
 public:
  explicit EngineModel(std::shared_ptr<SummarizerEngine> engine) : engine_(std::move(engine)) {}
  asio::awaitable<long long> requestAllowance(GenerationParameters parameters) override {
    co_return co_await engine_->requestAllowance(std::move(parameters));
  }
  asio::awaitable<long long> requestTokenCount(std::string prompt, std::string context, std::optional<std::string> system,
                                               std::vector<Message> history, LLMGenerationTask task,
                                               bool includeUserContext) override {
    co_return co_await engine_->requestTokenCount(std::move(prompt), std::move(context), std::move(system),
                                                  std::move(history), task, includeUserContext);
  }
  asio::awaitable<long long> contextCapacity(std::string prompt, std::optional<std::string> system,
                                             std::vector<Message> history, GenerationParameters parameters,
                                             LLMGenerationTask task) override {
    co_return co_await engine_->contextCapacity(std::move(prompt), std::move(system), std::move(history),
                                                std::move(parameters), task);
  }
  TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> system,
                            std::vector<Message> history, GenerationParameters parameters, LLMGenerationTask task,
                            LLMExecutionMode mode) override {
    return engine_->generateStream(std::move(prompt), std::move(context), std::move(system), std::move(history),
                                   std::move(parameters), task, mode);
  }

 private:
  std::shared_ptr<SummarizerEngine> engine_;
};

asio::awaitable<void> checkCancelled() {
  const bool cancelled = co_await platform::currentTaskCancelled();
  if (cancelled) platform::throwCancelled();
  co_return;
}

std::string joinedPreamble(const CrossRecordingAnswer::Request& request, long long count) {
  std::string text;
  const auto lines = request.preamble ? request.preamble(count) : std::vector<std::string>{};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return text + "\n\n";
}

}  // namespace

std::shared_ptr<CrossRecordingModel> crossRecordingModel(std::shared_ptr<SummarizerEngine> engine) {
  return std::make_shared<EngineModel>(std::move(engine));
}

namespace CrossRecordingAnswer {

bool isRefusalARebuildCanHelp(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const AppleFoundationModelBackendError& e) {
    return e.code() == AppleFoundationModelBackendErrorCode::guardrailViolation ||
           e.code() == AppleFoundationModelBackendErrorCode::refused;
  } catch (...) {
    return false;
  }
}

asio::awaitable<Outcome> stream(Request request, std::vector<CrossRecordingCandidate> candidates,
                                std::shared_ptr<CrossRecordingModel> model, std::shared_ptr<AnswerSources> sources,
                                CrossRecordingConfiguration configuration, std::function<void(std::string)> emit) {
  const auto& q = request.query;
  const std::optional<std::string> system = request.systemPrompt;
  const bool userContext = request.parameters.includeUserContext;
  auto count = [&](std::string context, std::vector<Message> history) -> asio::awaitable<long long> {
    co_return co_await model->requestTokenCount(q, std::move(context), system, std::move(history), request.task,
                                                userContext);
  };

  const long long allowance = co_await model->requestAllowance(request.parameters);
  co_await checkCancelled();
  long long B = std::min(allowance, configuration.requestTokenLimit);
  long long C = std::numeric_limits<long long>::max();
  long long M = 0;
  std::vector<Rebuild> R;
  std::vector<CrossRecordingCandidate> K = std::move(candidates);

  for (;;) {
    const auto preambleText = joinedPreamble(request, static_cast<long long>(K.size()));
    const long long fixed = co_await count(preambleText, {});
    const long long floor = std::min(std::max<long long>(B - fixed, 0),
                                     static_cast<long long>(static_cast<double>(configuration.contextFloorTokens) *
                                                            configuration.historyFloorFactor));
    std::vector<Message> H = request.conversationHistory;
    long long withHistory = fixed;
    if (!H.empty()) {
      withHistory = co_await count(preambleText, H);
      while (!H.empty() && B - withHistory < floor) {
        co_await checkCancelled();
        H.erase(H.begin());
        if (H.empty()) {
          withHistory = fixed;
        } else {
          withHistory = co_await count(preambleText, H);
        }
      }
    }
    const long long capacity = co_await model->contextCapacity(q, system, H, request.parameters, request.task);
    const long long room = B - withHistory;
    const long long roomPlus = std::max<long long>(room, 0);
    long long budget = std::max<long long>(
        0, std::min(C, std::max(std::min(roomPlus, configuration.contextFloorTokens),
                                std::min(std::max<long long>(capacity, 0), configuration.requestTokenLimit))));
    const long long per = std::max<long long>(configuration.tokensPerRecording, 1);
    const long long n = roomPlus >= per ? std::min(roomPlus / per, static_cast<long long>(K.size()))
                                        : (K.empty() ? 0 : 1);
    const std::vector<CrossRecordingCandidate> offered(K.begin(), K.begin() + static_cast<std::ptrdiff_t>(n));
    co_await checkCancelled();

    auto pack = [&](long long tokenBudget) {
      auto built = CrossRecordingPacker::build(offered, tokenBudget, configuration, request.calendar, request.timestamp);
      auto context = joinedPreamble(request, static_cast<long long>(built.passages.size())) + built.text;
      return std::make_pair(std::move(built), std::move(context));
    };
    CrossRecordingFitResult fit;
    for (long long attempt = 0;; ++attempt) {
      auto [built, context] = pack(budget);
      const long long tokens = co_await count(context, H);
      const long long next = attempt + 1;
      if (tokens <= B || n == 0) {
        fit = {std::move(built), std::move(context), tokens, budget, n, next, tokens <= B};
        break;
      }
      if (attempt != configuration.fitAttempts) {
        const long long measured = std::max<long long>(tokens - withHistory, 1);
        auto shrunk = static_cast<long long>(configuration.shrinkSafety *
                                             (static_cast<double>(budget) * static_cast<double>(roomPlus)) /
                                             static_cast<double>(measured));
        shrunk = std::max<long long>(std::min(shrunk, budget - 1), 0);
        co_await checkCancelled();
        budget = shrunk;
        continue;
      }
      co_await checkCancelled();
      auto [headers, headersContext] = pack(0);
      const long long headerTokens = co_await count(headersContext, H);
      fit = {std::move(headers), std::move(headersContext), headerTokens, 0, n, configuration.fitAttempts + 2,
             headerTokens <= B};
      break;
    }
    const long long total = M + fit.measurements;

    if (sources) {
      sources->replace(
          AnswerSourceSelection::select(fit.built.passages, AnswerSourceSelection::maximumCount, AnswerSourceSelection::mergeWindow));
    }
    bool emitted = false;
    std::exception_ptr failure;
    try {
      TextStream answer = model->generateStream(q, fit.context, system, H, request.parameters, request.task,
                                                request.executionMode);
      for (;;) {
        auto piece = co_await answer.next();
        if (!piece) break;
        emitted = true;
        emit(std::move(*piece));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      co_await checkCancelled();
      Outcome outcome;
      outcome.requestTokens = fit.requestTokens;
      outcome.allowedTokens = B;
      outcome.fixedTokens = withHistory;
      outcome.recordings = n;
      for (const auto& list : fit.built.passages) outcome.passages += static_cast<long long>(list.size());
      outcome.budget = fit.budget;
      outcome.historyKept = static_cast<long long>(H.size());
      outcome.historyDropped = static_cast<long long>(request.conversationHistory.size() - H.size());
      outcome.measurements = total;
      outcome.rebuilds = R;
      outcome.fitted = fit.fits;
      co_return outcome;
    }
    if (emitted || platform::isCancellation(failure)) std::rethrow_exception(failure);
    const auto has = [&](Rebuild r) { return std::find(R.begin(), R.end(), r) != R.end(); };
    if (LLMEngine::isContextWindowExceeded(failure) && !has(Rebuild::contextTooBig)) {
      R.push_back(Rebuild::contextTooBig);
      C = static_cast<long long>(configuration.contextTooBigFactor * static_cast<double>(fit.budget));
      B = static_cast<long long>(configuration.contextTooBigFactor * static_cast<double>(std::min(fit.requestTokens, B)));
      M = total;
      co_await checkCancelled();
      continue;
    }
    if (isRefusalARebuildCanHelp(failure) && !has(Rebuild::refused)) {
      R.push_back(Rebuild::refused);
      if (static_cast<long long>(K.size()) > configuration.refusalRecordingLimit)
        K.resize(static_cast<std::size_t>(std::max<long long>(configuration.refusalRecordingLimit, 0)));
      C = std::min(fit.budget, configuration.compactContextTokens);
      M = total;
      co_await checkCancelled();
      continue;
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace CrossRecordingAnswer

}  // namespace murmory::ai
