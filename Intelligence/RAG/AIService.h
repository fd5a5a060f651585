#pragma once
// The one owner of text-generation readiness: which backend answers (the on-device model, a
// downloaded local model, the maker's cloud, Gemini, an OpenAI-compatible API), the local model's
// install, loading, automatic unload and deletion, and the generations other subsystems ask for.
//
// Threading: every operation is a coroutine that runs on the executor given at construction (the
// main loop, or a strand of it); callers co_spawn or co_await them there, one at a time between
// awaits. Blocking work (model loads, file work, the keychain) is offloaded. Every operation that
// changes the backend takes an activation token; after each await it re-checks that its token is
// still the newest, so the newest activation wins and an overtaken one changes nothing.
// String arguments are taken by value: name them first and move them in (see Platform/Concurrency.h).
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/RAG/AIServiceConfiguration.h"
#include "Intelligence/RAG/AIServiceTypes.h"
#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/RAG/EmbeddingModelTable.h"
#include "Intelligence/RAG/GenerationFront.h"
#include "Intelligence/RAG/LocalFallbackSelectionPolicy.h"
#include "Intelligence/RAG/LocalModelFiles.h"
#include "Intelligence/RAG/RAGPipeline.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/HubClient.h"

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::platform {
class Keychain;
class NotificationCenter;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::ai {

struct AIServiceDependencies {
  asio::any_io_executor executor;
  platform::UserDefaults* defaults = nullptr;
  platform::Keychain* keychain = nullptr;
  platform::NotificationCenter* notifications = nullptr;
  std::shared_ptr<GenerationFront> front;
  // Counts tokens and measures requests on the backend the front currently holds (the engine behind
  // it). None: key details and screen labels get no model.
  std::shared_ptr<SummarizerEngine> measure;
  std::shared_ptr<OnDeviceModel> onDeviceModel = std::make_shared<UnavailableOnDeviceModel>();
  // The model hub for each download, asked afresh each time so that a changed hub setting reaches
  // the next install at once; none: no model can be downloaded.
  std::function<std::shared_ptr<platform::HubClient>()> hub;
  LocalModelFiles::Roots roots = LocalModelFiles::defaultRoots();
  ModelDownloadTable downloadTable = standardModelDownloadTable();
  // Loads a verified GGUF file; the llama.cpp runtime unless a test supplies another.
  std::function<std::shared_ptr<platform::LanguageModel>(const std::filesystem::path&, std::stop_token)> loadModel;
  // Whether the runtime has a device to run a local model on; the runtime's backend probe by default.
  std::function<bool()> localComputeAvailable;
  // The signed-in cloud account's session token, when there is one.
  std::function<std::optional<std::string>()> cloudSessionToken = [] { return std::optional<std::string>(); };
  std::shared_ptr<ServiceClock> clock = makeSteadyServiceClock();
  AIServiceConfiguration configuration = AIServiceConfiguration::standard;
  // The retrieval pipeline's parts; none: chat and indexing say "not initialized".
  RetrievalFactories retrieval;
  // The text-embedding model chat and retrieval run, installed beside the local model.
  EmbeddingModelEntry embeddingModel = standardEmbeddingModel();
};

// Whether chat can answer, for `murmory status`.
struct RetrievalState {
  enum class Kind { off, starting, ready, unavailable };
  Kind kind = Kind::off;
  std::string reason;  // why it is unavailable
  IndexStatus index;
};

// A direct-generation request made of the engine-style arguments.
GenerationRequest generationRequest(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    const GenerationParameters& parameters, LLMGenerationTask task,
                                    LLMExecutionMode executionMode);

class AIService : public std::enable_shared_from_this<AIService> {
 public:
  static std::string fallbackModelDownloadRequiredNotification();

  // Reads the settings (moving plain-text keys to the keychain) and the failed-model list.
  static std::shared_ptr<AIService> create(AIServiceDependencies dependencies);
  AIService(const AIService&) = delete;
  AIService& operator=(const AIService&) = delete;

  // State, read on the service's executor.
  const AIStatus& status() const { return status_; }
  Provider provider() const { return provider_; }
  std::optional<LocalAIBackendKind> activeLocalBackend() const { return activeLocalBackend_; }
  const std::optional<ModelInstall>& modelInstall() const { return modelInstall_; }
  // The last install's failure, unless its model has come onto the disk since (placed by hand) and
  // has not failed to load.
  std::optional<ModelInstallFailure> lastModelInstallFailure() const;
  const std::set<std::string>& modelsThatFailedToLoad() const { return modelsThatFailedToLoad_; }
  // The last load found the local model's file damaged (not the bytes of its digest); an install
  // that brings a good copy, or a load that succeeds, clears it.
  bool isLocalModelDamaged() const { return localModelDamaged_; }
  const AIConfig& currentConfig() const { return config_; }
  std::optional<std::string> loadedModelId() const { return loadedModelId_; }
  bool isModelLoaded() const { return model_ != nullptr; }
  std::int64_t generationActivityCount() const { return generationActivity_; }
  std::uint64_t latestActivationToken() const { return latestActivationToken_; }
  bool isTerminating() const { return isTerminating_; }
  bool isEnabled() const;
  bool isReady() const { return status_.kind == AIStatus::Kind::ready; }
  // The infrastructure (database, embeddings, retrieval pipeline, as far as they are given) is up.
  bool isInitialized() const { return isInitialized_; }
  std::int64_t indexedRecordingsCount() const { return indexedRecordingsCount_; }
  GenerationReadiness generationReadiness() const;
  LocalModelFiles& modelFiles() { return files_; }

  // The engine the retrieval pipeline answers with (the service's own generations seen as an
  // engine); set before initialize. None: the measuring engine of the dependencies.
  void useGenerationEngine(std::shared_ptr<SummarizerEngine> engine) { generationEngine_ = std::move(engine); }

  asio::awaitable<void> initialize();
  asio::awaitable<void> ensureReadyForInference();

  // Installs the requested catalog model (else the selected one, else the default) and activates it,
  // then the text-embedding model when it is missing.
  asio::awaitable<void> installFallbackModel(std::optional<std::string> modelId);
  // Installs the text-embedding model alone and brings chat up on it.
  asio::awaitable<void> installEmbeddingModel();
  bool embeddingModelInstalled() const;
  // Whether this composition has chat at all.
  bool offersChat() const { return deps_.retrieval.makePipeline != nullptr; }
  const EmbeddingModelEntry& embeddingModel() const { return deps_.embeddingModel; }
  RetrievalState retrievalState() const;
  // The pipeline while it is up; none otherwise.
  std::shared_ptr<RAGPipeline> retrievalPipeline() const { return ragPipeline_; }
  void cancelModelInstall();
  asio::awaitable<std::int64_t> deleteModel(std::string modelId);
  asio::awaitable<std::int64_t> clearAllModels();
  asio::awaitable<void> unloadModel();
  asio::awaitable<void> prepareForTermination();

  asio::awaitable<void> setAutoUnload(bool enabled, std::int64_t minutes);
  asio::awaitable<void> saveConfig();
  // Replaces the apply settings (provider, keys, cloud settings) and activates them; on failure
  // the previous settings come back unless a newer change replaced them.
  asio::awaitable<void> applyConfig(AIConfig newConfig);
  asio::awaitable<void> setProvider(Provider newProvider);
  asio::awaitable<void> selectFallbackModel(std::string modelId);
  asio::awaitable<void> handleCloudAccountChange();
  asio::awaitable<void> handleAIEnabledChange();
  static bool cloudAccountChangeNeedsActivation(Provider savedProvider, const std::optional<std::string>& activeCloudToken,
                                                const std::optional<std::string>& currentToken);

  // What a user is told when a local model fails to download, install or load: the first rule of
  // the table that an error's lower-cased descriptions match (the runtime's shader library, the
  // network, access denied, memory, not found), else its description as it stands.
  static std::string localModelLoadErrorMessage(std::string_view localizedDescription, std::string_view debugDescription);
  // A load failure's message: loadFailed's own, else the table's.
  static std::string localLoadFailureMessage(std::exception_ptr error, const std::string& modelId);
  static std::string insufficientStorageMessage(double availableGB, double requiredGB);
  // The message an install failure is recorded with.
  static std::string modelInstallFailureMessage(std::exception_ptr error);

  // The active backend's reply. Counted in the generation activity while it runs; cancelling the
  // caller (the consumer leaving) stops the backend. An on-device failure that allows it, before
  // any text reached `onPiece`, is answered once by the downloaded local model instead.
  asio::awaitable<void> directGenerate(GenerationRequest request, std::function<void(std::string_view)> onPiece);
  asio::awaitable<std::string> directGenerateText(GenerationRequest request);

  // Questions over the recordings (all of them when no recording is given), answered through the
  // retrieval pipeline. Callable from any thread: the stream comes back at once and its work already
  // runs on the service's executor, counted like every generation; the consumer leaving cancels it.
  // Without a ready backend (chat) or without a pipeline the stream ends with AIError::notInitialized.
  TextStream chat(std::string query, std::optional<std::int64_t> recordingId, std::string sessionId);
  // The transcript agent's answer; an on-device failure before any chunk is asked once more of the
  // downloaded local model, without storing the question a second time.
  TextStream agentChat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                       LLMGenerationTask task, LLMExecutionMode executionMode, GenerationParameters parameters,
                       SummaryBrief summaryBrief, std::shared_ptr<AnswerSources> sources);
  // The summary and action items of a meeting read in rolling windows; none when neither is wanted or
  // the meeting fits one request. Same failover as agentChat.
  asio::awaitable<std::optional<LongMeetingResult>> generateMeetingContent(MeetingContentRequest request);

  // The retrieval index. indexRecording fails with AIError::notInitialized before the pipeline exists;
  // indexRecordingSummary then does nothing; rebuildIndex starts the infrastructure first. The count
  // of indexed recordings changes only after a successful index operation.
  asio::awaitable<void> indexRecording(db::Recording recording, db::Transcript transcript,
                                       std::vector<db::TranscriptSegment> segments);
  asio::awaitable<void> indexRecordingSummary(std::int64_t recordingId);
  asio::awaitable<void> rebuildIndex();
  asio::awaitable<void> refreshIndexingStatus();

  // The text model for the short requests of screen captions and key details: counting and
  // measuring on the backend current at each call, replies through directGenerate in the
  // background mode. Usable from any executor; once the service is gone `generate` fails with
  // AIError::notInitialized. A record made while the model runs on this machine refuses to send
  // after a switch to a hosted backend, since its caller sends unmasked values.
  // None when AI isn't ready, waking the local model fails, or no model is configured.
  asio::awaitable<std::optional<KeyDetailModel>> keyDetailModel();
  asio::awaitable<std::optional<KeyDetailModel>> screenLabelModel();
  // Captions the recording's featured key screens that have none; how many were labelled. 0 without
  // asking anything when none waits, and 0 when AI isn't ready (a later call labels them). Throws
  // AIError::notInitialized with no model, else the database's, the wake-up's or the labelling's error.
  asio::awaitable<std::int64_t> labelScreenCaptures(std::int64_t recordingId,
                                                    std::shared_ptr<db::DatabaseManager> database);

  // Activations, exposed for the provider settings and tests.
  asio::awaitable<std::optional<std::uint64_t>> beginActivation();
  asio::awaitable<void> activateStoredConfiguration(std::uint64_t token, bool loadFallbackNow, bool allowMissingCredentials);

 private:
  explicit AIService(AIServiceDependencies dependencies);

  bool isCurrent(std::uint64_t token) const { return token == latestActivationToken_ && !isTerminating_; }
  bool isBusyWithModel() const;
  asio::awaitable<void> waitWhileBusy();
  asio::awaitable<bool> unloadMLXModel(std::uint64_t token);
  asio::awaitable<bool> unloadModel(std::uint64_t token);
  asio::awaitable<void> activateLocalModel(const std::string& modelId, std::uint64_t token);
  asio::awaitable<void> activateAutomaticLocalBackend(std::uint64_t token, bool loadFallbackNow);
  asio::awaitable<void> activateOpenAIBackend(std::uint64_t token);
  LocalFallbackSelectionPolicy::Resolution resolveFallbackForUse() const;
  void setFailedToLoad(const std::string& modelId, bool failed);
  // deps_.loadModel behind the content check (LocalModelFiles::isIntact): a damaged file is refused
  // before the runtime reads it, and `damaged` is set. Runs on the worker pool.
  std::function<std::shared_ptr<platform::LanguageModel>(std::stop_token)> intactLoader(
      const std::string& modelId, const std::filesystem::path& file, std::shared_ptr<std::atomic<bool>> damaged) const;

  asio::awaitable<void> performModelInstall(const std::string& modelId, const std::string& displayName);
  asio::awaitable<void> verifyModelLoads(const std::string& modelId);
  asio::awaitable<void> downloadModelFiles(const std::string& modelId, std::uint64_t generation);
  // `bytes`: the file's size when the catalog does not know it.
  asio::awaitable<void> downloadModelFiles(LocalModelFiles& files, const std::string& modelId, std::uint64_t generation,
                                           std::optional<double> bytes);
  // Makes and initializes the embedding engine and the pipeline when they are not up; a failure is
  // kept as the reason chat is unavailable, and nothing else stops for it.
  asio::awaitable<void> bringUpRetrieval();
  void recordDownloadProgress(double fraction, std::uint64_t generation);
  asio::awaitable<void> settleStatusAfterInstall(const std::string& modelId, const std::string& displayName,
                                                 std::optional<std::string> failureMessage);
  asio::awaitable<void> reloadModelIfNeeded();
  asio::awaitable<void> initializeInfrastructureIfNeeded();

  // The frame of every generation: marks the service in use and wakes a model unloaded to save
  // memory (throws the wake-up's error); the operation then checks its precondition and counts
  // itself with a CountedGeneration for as long as its work runs.
  asio::awaitable<void> enterGeneration();
  class CountedGeneration;
  // Whether a run that failed this way may be asked once more of the downloaded local model; when
  // it may, that model has been activated.
  asio::awaitable<bool> failoverToCachedFallbackIfPermitted(std::exception_ptr error, bool hasEmittedOutput);
  // Runs `work` at once on the service's executor; whatever ends it ends `continuation`'s stream
  // (unless the work ended it first), and the consumer leaving cancels it.
  void startStream(std::function<asio::awaitable<void>()> work, const TextStreamContinuation& continuation);
  asio::awaitable<void> runChat(const std::string& query, std::optional<std::int64_t> recordingId,
                                const std::string& sessionId, const TextStreamContinuation& out);
  struct AgentChatRequest;
  asio::awaitable<void> runAgentChat(const AgentChatRequest& request, const TextStreamContinuation& out);

  // Readiness for the short requests: an unconfigured service is asked to get ready once, failures ignored.
  asio::awaitable<bool> readyForShortRequests();
  // The record over the current backend with the task its replies are asked with; none without a model.
  asio::awaitable<std::optional<KeyDetailModel>> textModel(LLMGenerationTask task);
  static asio::awaitable<std::string> generateForRecord(std::weak_ptr<AIService> service, GenerationRequest request,
                                                        bool runsOnDevice);

  void resetInactivityTimer();
  void startAutoUnloadTimer(ServiceClock::Duration period);
  void cancelAutoUnload();
  asio::awaitable<void> autoUnloadIfIdle();
  ServiceClock::Duration autoUnloadPeriod() const;

  std::string displayName(const std::string& modelId) const;
  std::vector<std::string> catalogIds(bool supportedOnly) const;

  AIServiceDependencies deps_;
  platform::Logger logger_{"AIService"};
  AISettingsStore settings_;
  LocalModelFiles files_;

  AIStatus status_;
  Provider provider_ = Provider::localMLX;
  AppleModelAvailability appleModelAvailability_ = AppleModelAvailability::unavailable(AppleModelUnavailableReason::unsupportedOS);
  std::optional<LocalAIBackendKind> activeLocalBackend_;
  std::optional<ModelInstall> modelInstall_;
  std::optional<ModelInstallFailure> lastModelInstallFailure_;
  std::set<std::string> modelsThatFailedToLoad_;
  bool localModelDamaged_ = false;
  AIConfig config_;
  std::shared_ptr<platform::LanguageModel> model_;
  std::optional<std::string> loadedModelId_;
  std::optional<std::string> activeCloudToken_;  // the session token the front's cloud backend holds
  bool installRunning_ = false;
  std::shared_ptr<asio::cancellation_signal> installCancel_;
  std::shared_ptr<asio::cancellation_signal> downloadCancel_;  // the running download, for cancelModelInstall
  bool installCancelled_ = false;
  std::uint64_t installGeneration_ = 0;
  ServiceClock::TimePoint installProgressReportedAt_;
  bool isChangingModel_ = false;
  bool isSettingUp_ = false;
  std::uint64_t latestActivationToken_ = 0;
  bool isTerminating_ = false;
  ServiceClock::TimePoint lastActivityTime_;
  std::shared_ptr<asio::cancellation_signal> autoUnloadCancel_;
  std::int64_t generationActivity_ = 0;
  std::shared_ptr<db::DatabaseManager> databaseManager_;
  std::shared_ptr<EmbeddingEngine> embeddingEngine_;
  std::shared_ptr<RAGPipeline> ragPipeline_;
  std::shared_ptr<SummarizerEngine> generationEngine_;
  LocalModelFiles embeddingFiles_;
  std::optional<std::string> retrievalProblem_;  // why chat could not start
  bool retrievalStarting_ = false;
  std::optional<double> embeddingDownloadProgress_;  // while the text-embedding model downloads
  bool isInitialized_ = false;
  bool isInitializing_ = false;
  std::int64_t indexedRecordingsCount_ = 0;
};

}  // namespace murmory::ai
