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

namespace {

// What an answer carries from one pass to the next: it changes only when a rebuild begins.
struct Passes {
  long long requestBudget = 0;                                   // prompt tokens a request may use
  long long contextCeiling = std::numeric_limits<long long>::max();  // tokens the context may use
  long long measuredBefore = 0;                                  // contexts measured by earlier passes
  std::vector<Rebuild> rebuilds;                                 // in the order they happened
  std::vector<CrossRecordingCandidate> candidates;               // best first

  bool has(Rebuild kind) const { return std::find(rebuilds.begin(), rebuilds.end(), kind) != rebuilds.end(); }

  // The next pass after a failure that came before any text, when a rebuild of its kind is left;
  // false when the failure is the answer's.
  bool rebuildAfter(const std::exception_ptr& failure, const CrossRecordingFitResult& fit, long long measured,
                    const CrossRecordingConfiguration& configuration) {
    if (LLMEngine::isContextWindowExceeded(failure) && !has(Rebuild::contextTooBig)) {
      rebuilds.push_back(Rebuild::contextTooBig);
      contextCeiling = static_cast<long long>(configuration.contextTooBigFactor * static_cast<double>(fit.budget));
      requestBudget = static_cast<long long>(configuration.contextTooBigFactor *
                                             static_cast<double>(std::min(fit.requestTokens, requestBudget)));
    } else if (isRefusalARebuildCanHelp(failure) && !has(Rebuild::refused)) {
      rebuilds.push_back(Rebuild::refused);
      if (static_cast<long long>(candidates.size()) > configuration.refusalRecordingLimit)
        candidates.resize(static_cast<std::size_t>(std::max<long long>(configuration.refusalRecordingLimit, 0)));
      contextCeiling = std::min(fit.budget, configuration.compactContextTokens);
    } else {
      return false;
    }
    measuredBefore = measured;
    return true;
  }
};

// What one pass settles before it packs: the history it keeps and the room that leaves.
struct PassPlan {
  std::vector<Message> history;  // oldest first, the oldest dropped first
  long long withHistory = 0;     // tokens of the request without packed recordings
  long long room = 0;            // the request budget less those, at least 0
  long long budget = 0;          // the context's first token budget
  std::vector<CrossRecordingCandidate> offered;
};

// How the generation of one pass ended.
struct Generated {
  bool emitted = false;  // a chunk reached the caller
  std::exception_ptr failure;
};

// The steps of one answer, over the request, the model and the configuration it was given.
class Answering {
 public:
  Answering(const Request& request, CrossRecordingModel& model, const CrossRecordingConfiguration& configuration,
            const std::function<void(std::string)>& emit)
      : request_(request), model_(model), configuration_(configuration), emit_(emit), system_(request.systemPrompt) {}

  asio::awaitable<Passes> start(std::vector<CrossRecordingCandidate> candidates) {
    const long long allowance = co_await model_.requestAllowance(request_.parameters);
    co_await checkCancelled();
    Passes passes;
    passes.requestBudget = std::min(allowance, configuration_.requestTokenLimit);
    passes.candidates = std::move(candidates);
    co_return passes;
  }

  // The history kept, the context budget and the recordings offered for this pass.
  asio::awaitable<PassPlan> plan(const Passes& passes) {
    const long long limit = passes.requestBudget;
    const auto preambleText = joinedPreamble(request_, static_cast<long long>(passes.candidates.size()));
    const long long fixed = co_await count(preambleText, {});
    const long long floor = std::min(std::max<long long>(limit - fixed, 0),
                                     static_cast<long long>(static_cast<double>(configuration_.contextFloorTokens) *
                                                            configuration_.historyFloorFactor));
    PassPlan plan;
    plan.history = request_.conversationHistory;
    plan.withHistory = fixed;
    if (!plan.history.empty()) {
      plan.withHistory = co_await count(preambleText, plan.history);
      while (!plan.history.empty() && limit - plan.withHistory < floor) {
        co_await checkCancelled();
        plan.history.erase(plan.history.begin());
        plan.withHistory = plan.history.empty() ? fixed : co_await count(preambleText, plan.history);
      }
    }
    const long long capacity =
        co_await model_.contextCapacity(request_.query, system_, plan.history, request_.parameters, request_.task);
    plan.room = std::max<long long>(limit - plan.withHistory, 0);
    plan.budget = std::max<long long>(
        0, std::min(passes.contextCeiling,
                    std::max(std::min(plan.room, configuration_.contextFloorTokens),
                             std::min(std::max<long long>(capacity, 0), configuration_.requestTokenLimit))));
    const long long per = std::max<long long>(configuration_.tokensPerRecording, 1);
    const auto& candidates = passes.candidates;
    const long long n = plan.room >= per ? std::min(plan.room / per, static_cast<long long>(candidates.size()))
                                         : (candidates.empty() ? 0 : 1);
    plan.offered.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
    co_await checkCancelled();
    co_return plan;
  }

  // The offered recordings packed, measured and shrunk until the request fits the budget, or
  // their headers alone once the reductions are spent.
  asio::awaitable<CrossRecordingFitResult> fit(const PassPlan& plan, long long limit) {
    const auto n = static_cast<long long>(plan.offered.size());
    long long budget = plan.budget;
    for (long long attempt = 0;; ++attempt) {
      auto [built, context] = pack(plan.offered, budget);
      const long long tokens = co_await count(context, plan.history);
      if (tokens <= limit || n == 0)
        co_return CrossRecordingFitResult{std::move(built), std::move(context), tokens, budget, n, attempt + 1, tokens <= limit};
      if (attempt == configuration_.fitAttempts) break;
      budget = shrunk(budget, plan, tokens);
      co_await checkCancelled();
    }
    co_await checkCancelled();
    auto [headers, context] = pack(plan.offered, 0);
    const long long tokens = co_await count(context, plan.history);
    co_return CrossRecordingFitResult{std::move(headers), std::move(context), tokens, 0, n,
                                      configuration_.fitAttempts + 2, tokens <= limit};
  }

  // Streams the answer to the caller, chunk by chunk; a failure is caught, not thrown.
  asio::awaitable<Generated> generate(const CrossRecordingFitResult& fit, const PassPlan& plan) {
    Generated generated;
    try {
      TextStream answer = model_.generateStream(request_.query, fit.context, system_, plan.history, request_.parameters,
                                                request_.task, request_.executionMode);
      while (auto piece = co_await answer.next()) {
        generated.emitted = true;
        emit_(std::move(*piece));
      }
    } catch (...) {
      generated.failure = std::current_exception();
    }
    co_return generated;
  }

  Outcome outcome(const Passes& passes, const PassPlan& plan, const CrossRecordingFitResult& fit, long long measured) const {
    Outcome outcome;
    outcome.requestTokens = fit.requestTokens;
    outcome.allowedTokens = passes.requestBudget;
    outcome.fixedTokens = plan.withHistory;
    outcome.recordings = static_cast<long long>(plan.offered.size());
    for (const auto& list : fit.built.passages) outcome.passages += static_cast<long long>(list.size());
    outcome.budget = fit.budget;
    outcome.historyKept = static_cast<long long>(plan.history.size());
    outcome.historyDropped = static_cast<long long>(request_.conversationHistory.size() - plan.history.size());
    outcome.measurements = measured;
    outcome.rebuilds = passes.rebuilds;
    outcome.fitted = fit.fits;
    return outcome;
  }

 private:
  asio::awaitable<long long> count(std::string context, std::vector<Message> history) {
    co_return co_await model_.requestTokenCount(request_.query, std::move(context), system_, std::move(history),
                                                request_.task, request_.parameters.includeUserContext);
  }

  std::pair<MultiRecordingContextBuilder::Built, std::string> pack(const std::vector<CrossRecordingCandidate>& offered,
                                                                    long long tokenBudget) const {
    auto built = CrossRecordingPacker::build(offered, tokenBudget, configuration_, request_.calendar, request_.timestamp);
    auto context = joinedPreamble(request_, static_cast<long long>(built.passages.size())) + built.text;
    return {std::move(built), std::move(context)};
  }

  // The budget scaled by the room over what the packed context measured, with a margin, and always
  // below the budget it replaces.
  long long shrunk(long long budget, const PassPlan& plan, long long tokens) const {
    const long long measured = std::max<long long>(tokens - plan.withHistory, 1);
    const auto scaled = static_cast<long long>(configuration_.shrinkSafety *
                                               (static_cast<double>(budget) * static_cast<double>(plan.room)) /
                                               static_cast<double>(measured));
    return std::max<long long>(std::min(scaled, budget - 1), 0);
  }

  const Request& request_;
  CrossRecordingModel& model_;
  const CrossRecordingConfiguration& configuration_;
  const std::function<void(std::string)>& emit_;
  const std::optional<std::string> system_;
};

}  // namespace

asio::awaitable<Outcome> stream(Request request, std::vector<CrossRecordingCandidate> candidates,
                                std::shared_ptr<CrossRecordingModel> model, std::shared_ptr<AnswerSources> sources,
                                CrossRecordingConfiguration configuration, std::function<void(std::string)> emit) {
  Answering answering(request, *model, configuration, emit);
  Passes passes = co_await answering.start(std::move(candidates));
  for (;;) {
    const PassPlan plan = co_await answering.plan(passes);
    const CrossRecordingFitResult fit = co_await answering.fit(plan, passes.requestBudget);
    const long long measured = passes.measuredBefore + fit.measurements;
    if (sources)
      sources->replace(AnswerSourceSelection::select(fit.built.passages, AnswerSourceSelection::maximumCount,
                                                     AnswerSourceSelection::mergeWindow));
    const Generated generated = co_await answering.generate(fit, plan);
    if (!generated.failure) {
      co_await checkCancelled();
      co_return answering.outcome(passes, plan, fit, measured);
    }
    if (generated.emitted || platform::isCancellation(generated.failure)) std::rethrow_exception(generated.failure);
    if (!passes.rebuildAfter(generated.failure, fit, measured, configuration)) std::rethrow_exception(generated.failure);
    co_await checkCancelled();
  }
}

}  // namespace CrossRecordingAnswer

}  // namespace murmory::ai
