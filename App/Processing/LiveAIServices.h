#pragma once
// The AI side of post-recording work as the application runs it: the generation front over the
// LLM engine, and the AI service seen through AIServicing.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Processing/AIServices.h"
#include "Intelligence/Connect/ConnectSearchAdapters.h"
#include "Intelligence/RAG/AIService.h"
#include "Intelligence/RAG/GenerationFront.h"
#include "Intelligence/RAG/LLMSpeakerReconciler.h"
#include "Intelligence/RAG/SummarizerEngine.h"

namespace murmory::ai {
class AppleFoundationModelGenerating;
class LLMEngine;
}  // namespace murmory::ai

namespace murmory::app {

// The AI service's backend changes and generations, carried out by the LLM engine. The on-device
// backend it installs is the one given here (none: it refuses it); the AI service asks the same
// backend whether it can be used (onDeviceModel).
class LLMEngineGenerationFront final : public ai::GenerationFront {
 public:
  explicit LLMEngineGenerationFront(std::shared_ptr<ai::LLMEngine> engine,
                                    std::shared_ptr<ai::AppleFoundationModelGenerating> onDevice = nullptr)
      : engine_(std::move(engine)), onDevice_(std::move(onDevice)) {}
  // Over the engine every caller uses, with the system's on-device model: on Linux the stand-in
  // over the installed local model, whose one copy of the weights the local backend shares.
  static std::shared_ptr<LLMEngineGenerationFront> standard();
  // The engine behind it, for the generations that do not go through the AI service.
  const std::shared_ptr<ai::LLMEngine>& engine() const { return engine_; }
  // The on-device backend's availability, for the AI service's choice of backend.
  std::shared_ptr<ai::OnDeviceModel> onDeviceModel() const;

  asio::awaitable<bool> claimBackendActivation(std::uint64_t token) override;
  asio::awaitable<bool> setOnDeviceBackend(std::uint64_t token) override;
  asio::awaitable<bool> setLocalModelBackend(std::shared_ptr<platform::LanguageModel> model, std::uint64_t token) override;
  asio::awaitable<bool> setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL, std::string model,
                                         float temperature, std::uint64_t token) override;
  asio::awaitable<bool> setGeminiBackend(std::string apiKey, std::string model, float temperature,
                                         std::uint64_t token) override;
  asio::awaitable<bool> setMurmoryCloudBackend(std::string userToken, std::uint64_t token) override;
  asio::awaitable<bool> unload(std::uint64_t token) override;
  asio::awaitable<void> generate(ai::GenerationRequest request, std::function<void(std::string_view)> onPiece) override;

 private:
  std::shared_ptr<ai::LLMEngine> engine_;
  std::shared_ptr<ai::AppleFoundationModelGenerating> onDevice_;
};

// The recordings' generations as the AI service answers them: the engine measures requests, and
// every answer is asked through the AI service, so it counts as the service's generation activity
// (no automatic unload under it) and an unloaded model is loaded again first.
class AIServiceGenerationEngine final : public ai::SummarizerEngine {
 public:
  AIServiceGenerationEngine(std::shared_ptr<ai::SummarizerEngine> engine, std::shared_ptr<ai::AIService> service,
                            asio::any_io_executor serviceExecutor)
      : engine_(std::move(engine)), service_(std::move(service)), executor_(std::move(serviceExecutor)) {}

  asio::awaitable<std::optional<BackendKind>> currentBackend() override;
  asio::awaitable<std::int64_t> tokenCount(std::string text) override;
  asio::awaitable<std::int64_t> requestTokenCount(std::string prompt, std::string context,
                                                  std::optional<std::string> systemPrompt,
                                                  std::vector<ai::Message> conversationHistory, ai::LLMGenerationTask task,
                                                  bool includeUserContext) override;
  asio::awaitable<std::int64_t> requestAllowance(ai::GenerationParameters parameters) override;
  asio::awaitable<bool> requestFits(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    std::vector<ai::Message> conversationHistory, ai::GenerationParameters parameters,
                                    ai::LLMGenerationTask task) override;
  asio::awaitable<std::int64_t> contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                std::vector<ai::Message> conversationHistory,
                                                ai::GenerationParameters parameters, ai::LLMGenerationTask task) override;
  // The conversation history goes with the request (chat carries one; the recordings' requests none).
  ai::TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                std::vector<ai::Message> conversationHistory, ai::GenerationParameters parameters,
                                ai::LLMGenerationTask task, ai::LLMExecutionMode executionMode) override;

 private:
  std::shared_ptr<ai::SummarizerEngine> engine_;
  std::shared_ptr<ai::AIService> service_;
  asio::any_io_executor executor_;
};

// The language model that names speakers and divides the microphone's lines: the AI service's
// direct generation, whichever backend it has. With none ready the reply is the service's error,
// and the reconciler keeps the earlier passes' speakers. Asked from any thread; the replies are
// read on the reader's executor.
class AIServiceReconcilerModel final : public ai::SpeakerReconcilerModel {
 public:
  AIServiceReconcilerModel(std::shared_ptr<ai::AIService> service, asio::any_io_executor serviceExecutor)
      : service_(std::move(service)), executor_(std::move(serviceExecutor)) {}
  std::unique_ptr<Reply> directGenerate(const Request& request) override;

 private:
  std::shared_ptr<ai::AIService> service_;
  asio::any_io_executor executor_;
};

// The AI service's text model for screen captions or for key details, asked from any executor;
// none when the service cannot give one (AI off or not ready, no model) or is gone.
using TextModelProvider = std::function<asio::awaitable<std::optional<ai::KeyDetailModel>>()>;
TextModelProvider screenLabelModelProvider(std::weak_ptr<ai::AIService> service, asio::any_io_executor serviceExecutor);
TextModelProvider keyDetailModelProvider(std::weak_ptr<ai::AIService> service, asio::any_io_executor serviceExecutor);

// The AI service for callers off its executor: each call runs the service's operation on its
// executor and blocks the calling thread until it ends. Never call it on that executor.
class AIServiceReadiness final : public AIServicing {
 public:
  AIServiceReadiness(std::shared_ptr<ai::AIService> service, asio::any_io_executor executor)
      : service_(std::move(service)), executor_(std::move(executor)) {}

  void ensureReadyForInference() override;
  GenerationReadiness generationReadiness() override;
  bool isReady() override;
  bool fallbackDownloadRequired() override;
  // Through the service's retrieval index; throw its errors (AIError::notInitialized while chat is down).
  void indexRecording(const db::DatabaseManager::Recording& recording, const db::DatabaseManager::Transcript& transcript,
                      const std::vector<db::DatabaseManager::TranscriptSegment>& segments, std::stop_token stop) override;
  void indexRecordingSummary(std::int64_t recordingId) override;

 private:
  ai::GenerationReadiness readiness();
  std::shared_ptr<ai::AIService> service_;
  asio::any_io_executor executor_;
};

// The retrieval pipeline's segment search for AI apps, asked from the MCP server's threads: each
// search waits at most `limit`, then throws (the query service answers with keyword hits).
class PipelineSemanticSearch final : public ai::SemanticSearchPipeline {
 public:
  PipelineSemanticSearch(std::shared_ptr<ai::RAGPipeline> pipeline, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : pipeline_(std::move(pipeline)), limit_(limit) {}
  std::vector<Result> search(const std::string& query, int limit, std::optional<std::int64_t> recordingFilter) override;

 private:
  std::shared_ptr<ai::RAGPipeline> pipeline_;
  std::chrono::milliseconds limit_;
};

// The pipeline semantic search runs on while AI is on and chat is ready; none otherwise. Asked from
// any thread but the service's executor.
std::shared_ptr<ai::SemanticSearchPipeline> semanticSearchOf(const std::shared_ptr<ai::AIService>& service,
                                                             const asio::any_io_executor& serviceExecutor);

}  // namespace murmory::app
