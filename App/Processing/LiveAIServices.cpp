#include "App/Processing/LiveAIServices.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "App/Processing/BlockingRun.h"
#include "App/Processing/LLMEngineCalls.h"
#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Platform/ComputeThreadBudget.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

// MARK: Generation front

namespace {

// Whether the on-device backend can answer, asked of the backend itself.
class OnDeviceBackendAvailability final : public ai::OnDeviceModel {
 public:
  explicit OnDeviceBackendAvailability(std::shared_ptr<ai::AppleFoundationModelGenerating> backend)
      : backend_(std::move(backend)) {}
  asio::awaitable<ai::AppleModelAvailability> availability() override { co_return co_await backend_->availability(); }

 private:
  std::shared_ptr<ai::AppleFoundationModelGenerating> backend_;
};

}  // namespace

std::shared_ptr<LLMEngineGenerationFront> LLMEngineGenerationFront::standard() {
  // The service's generations are the user's, not the live recap's beside a recording: they run as
  // the local backend's do, with every thread the model has, at the caller's priority.
  auto configuration = platform::LocalSystemModelConfiguration::standard;
  configuration.maximumThreads = platform::ComputeThreadBudget::usableCores();
  configuration.niceness = 0;
  return std::make_shared<LLMEngineGenerationFront>(llmengine::createStandard(),
                                                    ai::AppleFoundationModelBackendFactory::makeDefault(configuration));
}

std::shared_ptr<ai::OnDeviceModel> LLMEngineGenerationFront::onDeviceModel() const {
  if (!onDevice_) return std::make_shared<ai::UnavailableOnDeviceModel>();
  return std::make_shared<OnDeviceBackendAvailability>(onDevice_);
}

asio::awaitable<bool> LLMEngineGenerationFront::claimBackendActivation(std::uint64_t token) {
  co_return co_await llmengine::claimBackendActivation(*engine_, token);
}

asio::awaitable<bool> LLMEngineGenerationFront::setOnDeviceBackend(std::uint64_t token) {
  if (!onDevice_) {
    static const platform::Logger log("AIService");
    log.info("No on-device system model on this system; the on-device backend is refused");
    co_return false;
  }
  co_return co_await llmengine::setOnDevice(*engine_, onDevice_, token);
}

asio::awaitable<bool> LLMEngineGenerationFront::setLocalModelBackend(std::shared_ptr<platform::LanguageModel> model,
                                                                     std::uint64_t token) {
  co_return co_await llmengine::setLocalModel(*engine_, std::move(model), token);
}

asio::awaitable<bool> LLMEngineGenerationFront::setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL,
                                                                 std::string model, float temperature,
                                                                 std::uint64_t token) {
  co_return co_await llmengine::setOpenAI(*engine_, std::move(apiKey), std::move(baseURL), std::move(model), temperature,
                                          token);
}

asio::awaitable<bool> LLMEngineGenerationFront::setGeminiBackend(std::string apiKey, std::string model, float temperature,
                                                                 std::uint64_t token) {
  co_return co_await llmengine::setGemini(*engine_, std::move(apiKey), std::move(model), temperature, token);
}

asio::awaitable<bool> LLMEngineGenerationFront::setMurmoryCloudBackend(std::string userToken, std::uint64_t token) {
  co_return co_await llmengine::setMurmoryCloud(*engine_, std::move(userToken), token);
}

asio::awaitable<bool> LLMEngineGenerationFront::unload(std::uint64_t token) {
  co_return co_await llmengine::unload(*engine_, token);
}

asio::awaitable<void> LLMEngineGenerationFront::generate(ai::GenerationRequest request,
                                                         std::function<void(std::string_view)> onPiece) {
  llmengine::Generation generation;
  generation.prompt = std::move(request.prompt);
  generation.systemPrompt = std::move(request.systemPrompt);
  generation.maxTokens = request.maxTokens;
  generation.temperature = request.temperature;
  generation.topP = request.topP;
  generation.task = static_cast<int>(request.task);
  generation.context = std::move(request.context);
  generation.stopSequences = std::move(request.stopSequences);
  generation.includeUserContext = request.includeUserContext;
  generation.executionMode = static_cast<int>(request.executionMode);
  generation.conversationHistory = std::move(request.conversationHistory);
  co_await llmengine::generate(*engine_, std::move(generation), std::move(onPiece));
}

// MARK: Recordings' generations through the AI service

namespace {

// The service's direct generation as a stream read from any executor; the reader leaving stops the
// generation.
ai::TextStream serviceStream(std::shared_ptr<ai::AIService> service, asio::any_io_executor executor,
                             ai::GenerationRequest request) {
  auto pair = ai::TextStreamPair::make();
  struct Run {
    asio::cancellation_signal signal;
    bool done = false;  // on the service's executor
  };
  auto run = std::make_shared<Run>();
  // The reader leaving stops the service's generation, on the service's executor.
  pair.continuation.onTermination([run, executor] {
    asio::post(executor, [run] {
      if (!run->done) run->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto answer = [service = std::move(service), request = std::move(request), continuation = pair.continuation,
                 run]() mutable -> asio::awaitable<void> {
    auto forward = [continuation](std::string_view piece) { continuation.yield(std::string(piece)); };
    try {
      co_await service->directGenerate(std::move(request), std::move(forward));
      run->done = true;
      continuation.finish();
    } catch (...) {
      run->done = true;
      continuation.finish(std::current_exception());
    }
  };
  platform::spawn(executor, std::move(answer), asio::bind_cancellation_slot(run->signal.slot(), asio::detached));
  return std::move(pair.stream);
}

}  // namespace

asio::awaitable<std::optional<ai::SummarizerEngine::BackendKind>> AIServiceGenerationEngine::currentBackend() {
  co_return co_await engine_->currentBackend();
}

asio::awaitable<std::int64_t> AIServiceGenerationEngine::tokenCount(std::string text) {
  co_return co_await engine_->tokenCount(std::move(text));
}

asio::awaitable<std::int64_t> AIServiceGenerationEngine::requestTokenCount(std::string prompt, std::string context,
                                                                           std::optional<std::string> systemPrompt,
                                                                           std::vector<ai::Message> conversationHistory,
                                                                           ai::LLMGenerationTask task,
                                                                           bool includeUserContext) {
  co_return co_await engine_->requestTokenCount(std::move(prompt), std::move(context), std::move(systemPrompt),
                                                std::move(conversationHistory), task, includeUserContext);
}

asio::awaitable<std::int64_t> AIServiceGenerationEngine::requestAllowance(ai::GenerationParameters parameters) {
  co_return co_await engine_->requestAllowance(std::move(parameters));
}

asio::awaitable<bool> AIServiceGenerationEngine::requestFits(std::string prompt, std::string context,
                                                             std::optional<std::string> systemPrompt,
                                                             std::vector<ai::Message> conversationHistory,
                                                             ai::GenerationParameters parameters,
                                                             ai::LLMGenerationTask task) {
  co_return co_await engine_->requestFits(std::move(prompt), std::move(context), std::move(systemPrompt),
                                          std::move(conversationHistory), std::move(parameters), task);
}

asio::awaitable<std::int64_t> AIServiceGenerationEngine::contextCapacity(std::string prompt,
                                                                         std::optional<std::string> systemPrompt,
                                                                         std::vector<ai::Message> conversationHistory,
                                                                         ai::GenerationParameters parameters,
                                                                         ai::LLMGenerationTask task) {
  co_return co_await engine_->contextCapacity(std::move(prompt), std::move(systemPrompt),
                                              std::move(conversationHistory), std::move(parameters), task);
}

ai::TextStream AIServiceGenerationEngine::generateStream(std::string prompt, std::string context,
                                                         std::optional<std::string> systemPrompt,
                                                         std::vector<ai::Message> conversationHistory,
                                                         ai::GenerationParameters parameters,
                                                         ai::LLMGenerationTask task,
                                                         ai::LLMExecutionMode executionMode) {
  auto request = ai::generationRequest(std::move(prompt), std::move(context), std::move(systemPrompt), parameters, task,
                                      executionMode);
  request.conversationHistory = std::move(conversationHistory);
  return serviceStream(service_, executor_, std::move(request));
}

// MARK: Speaker names through the AI service

namespace {

class StreamReply final : public ai::SpeakerReconcilerModel::Reply {
 public:
  explicit StreamReply(ai::TextStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::optional<std::string>> next() override { co_return co_await stream_.next(); }

 private:
  ai::TextStream stream_;
};

}  // namespace

std::unique_ptr<ai::SpeakerReconcilerModel::Reply> AIServiceReconcilerModel::directGenerate(const Request& request) {
  ai::GenerationRequest generation;  // the default preset
  generation.prompt = request.prompt;
  generation.context = request.context;
  generation.systemPrompt = request.systemPrompt;
  generation.includeUserContext = false;
  generation.task = ai::LLMGenerationTask::chat;
  generation.executionMode = ai::LLMExecutionMode::interactive;
  return std::make_unique<StreamReply>(serviceStream(service_, executor_, std::move(generation)));
}

// MARK: Text models for screen captions and key details

namespace {

asio::awaitable<std::optional<ai::KeyDetailModel>> askModel(std::weak_ptr<ai::AIService> weak, bool forLabels) {
  auto service = weak.lock();
  if (!service) co_return std::nullopt;
  if (forLabels) {
    auto model = co_await service->screenLabelModel();
    co_return model;
  }
  auto model = co_await service->keyDetailModel();
  co_return model;
}

TextModelProvider provider(std::weak_ptr<ai::AIService> service, asio::any_io_executor executor, bool forLabels) {
  return [service = std::move(service), executor = std::move(executor), forLabels] {
    return asio::co_spawn(executor, askModel(service, forLabels), asio::use_awaitable);
  };
}

}  // namespace

TextModelProvider screenLabelModelProvider(std::weak_ptr<ai::AIService> service, asio::any_io_executor serviceExecutor) {
  return provider(std::move(service), std::move(serviceExecutor), true);
}

TextModelProvider keyDetailModelProvider(std::weak_ptr<ai::AIService> service, asio::any_io_executor serviceExecutor) {
  return provider(std::move(service), std::move(serviceExecutor), false);
}

// MARK: AI service seen from the worker pool

namespace {

template <class T, class Fn>
T runOn(const asio::any_io_executor& executor, Fn fn) {
  std::function<asio::awaitable<T>()> work = [fn = std::move(fn)]() mutable -> asio::awaitable<T> { co_return co_await fn(); };
  return platform::waitForWork<T>(executor, std::move(work));
}

}  // namespace

ai::GenerationReadiness AIServiceReadiness::readiness() {
  auto service = service_;
  auto read = [service]() -> asio::awaitable<ai::GenerationReadiness> { co_return service->generationReadiness(); };
  return runOn<ai::GenerationReadiness>(executor_, std::move(read));
}

void AIServiceReadiness::ensureReadyForInference() {
  auto service = service_;
  auto prepare = [service]() -> asio::awaitable<bool> {
    co_await service->ensureReadyForInference();
    co_return true;
  };
  runOn<bool>(executor_, std::move(prepare));
}

AIServicing::GenerationReadiness AIServiceReadiness::generationReadiness() {
  const auto r = readiness();
  GenerationReadiness out;
  switch (r.kind) {
    case ai::GenerationReadiness::Kind::ready: out.state = Readiness::ready; break;
    case ai::GenerationReadiness::Kind::preparing: out.state = Readiness::preparing; break;
    case ai::GenerationReadiness::Kind::unavailable: out.state = Readiness::unavailable; break;
  }
  using Reason = ai::GenerationReadiness::Reason;
  switch (r.reason) {
    case Reason::none: break;
    case Reason::downloadNeeded: out.reason = "the AI model " + r.text + " is not downloaded"; break;
    case Reason::installFailed: out.reason = "the AI model could not be installed: " + r.text; break;
    case Reason::failed: out.reason = r.text.empty() ? "the AI model failed" : r.text; break;
    case Reason::terminating: out.reason = "Murmory is quitting"; break;
    case Reason::aiDisabled: out.reason = "AI features are turned off"; break;
    case Reason::notConfigured: out.reason = "no AI model is set up"; break;
  }
  return out;
}

bool AIServiceReadiness::isReady() { return readiness().kind == ai::GenerationReadiness::Kind::ready; }

bool AIServiceReadiness::fallbackDownloadRequired() {
  return readiness().reason == ai::GenerationReadiness::Reason::downloadNeeded;
}

void AIServiceReadiness::indexRecording(const db::DatabaseManager::Recording& recording,
                                        const db::DatabaseManager::Transcript& transcript,
                                        const std::vector<db::DatabaseManager::TranscriptSegment>& segments,
                                        std::stop_token stop) {
  auto service = service_;
  // The stop cancels the indexing's embedding, which the embedder then ends at its next check.
  std::function<asio::awaitable<bool>()> index = [service, recording, transcript, segments]() -> asio::awaitable<bool> {
    co_await service->indexRecording(recording, transcript, segments);
    co_return true;
  };
  runBlocking<bool>(executor_, stop, index);
}

void AIServiceReadiness::indexRecordingSummary(std::int64_t recordingId) {
  auto service = service_;
  auto index = [service, recordingId]() -> asio::awaitable<bool> {
    co_await service->indexRecordingSummary(recordingId);
    co_return true;
  };
  runOn<bool>(executor_, std::move(index));
}

// MARK: Semantic search for AI apps

std::vector<ai::SemanticSearchPipeline::Result> PipelineSemanticSearch::search(const std::string& query, int limit,
                                                                               std::optional<std::int64_t> recordingFilter) {
  auto pipeline = pipeline_;
  auto work = [pipeline, query, limit, recordingFilter]() -> asio::awaitable<std::vector<ai::SemanticHit>> {
    co_return co_await pipeline->semanticSearch(query, limit, recordingFilter);
  };
  auto future = asio::co_spawn(platform::workerPool().get_executor(), std::move(work), asio::use_future);
  // The search goes on after a timeout and its answer is dropped; the tool answers with keyword hits.
  if (future.wait_for(limit_) != std::future_status::ready) throw std::runtime_error("semantic search timed out");
  std::vector<Result> results;
  for (auto& hit : future.get())
    results.push_back({hit.recordingId, hit.startTime, hit.endTime, std::move(hit.text), std::move(hit.speaker), hit.score});
  return results;
}

std::shared_ptr<ai::SemanticSearchPipeline> semanticSearchOf(const std::shared_ptr<ai::AIService>& service,
                                                             const asio::any_io_executor& serviceExecutor) {
  if (!service) return nullptr;
  auto read = [service]() -> asio::awaitable<std::shared_ptr<ai::RAGPipeline>> {
    if (!service->isEnabled() || service->retrievalState().kind != ai::RetrievalState::Kind::ready) co_return nullptr;
    co_return service->retrievalPipeline();
  };
  auto pipeline = runOn<std::shared_ptr<ai::RAGPipeline>>(serviceExecutor, std::move(read));
  if (!pipeline) return nullptr;
  return std::make_shared<PipelineSemanticSearch>(std::move(pipeline));
}

}  // namespace murmory::app
