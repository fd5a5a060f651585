#include "App/Processing/LiveAIServices.h"

#include <future>
#include <stdexcept>

#include "App/Processing/LLMEngineCalls.h"
#include "Platform/Logger.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

// MARK: Generation front

std::shared_ptr<LLMEngineGenerationFront> LLMEngineGenerationFront::standard() {
  return std::make_shared<LLMEngineGenerationFront>(llmengine::createStandard());
}

asio::awaitable<bool> LLMEngineGenerationFront::claimBackendActivation(std::uint64_t token) {
  co_return co_await llmengine::claimBackendActivation(*engine_, token);
}

asio::awaitable<bool> LLMEngineGenerationFront::setOnDeviceBackend(std::uint64_t) {
  static const platform::Logger log("AIService");
  log.info("No on-device system model on this system; the on-device backend is refused");
  co_return false;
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
  co_await llmengine::generate(*engine_, std::move(generation), std::move(onPiece));
}

// MARK: AI service seen from the worker pool

namespace {

template <class T, class Fn>
T runOn(const asio::any_io_executor& executor, Fn fn) {
  auto work = [fn = std::move(fn)]() mutable -> asio::awaitable<T> { co_return co_await fn(); };
  return asio::co_spawn(executor, std::move(work), asio::use_future).get();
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

void AIServiceReadiness::indexRecording(const db::DatabaseManager::Recording&, const db::DatabaseManager::Transcript&,
                                        const std::vector<db::DatabaseManager::TranscriptSegment>&) {
  throw std::runtime_error("the transcript search index is not part of this build");
}

void AIServiceReadiness::indexRecordingSummary(std::int64_t) {
  throw std::runtime_error("the summary search index is not part of this build");
}

}  // namespace murmory::app
