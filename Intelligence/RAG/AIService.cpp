#include "Intelligence/RAG/AIService.h"

#include "Intelligence/ModelPins.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>

#include "Database/ScreenCaptureStore.h"
#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureLabeler.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Paths.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/LanguageModel.h"
#include "Platform/Runtime/SharedLanguageModels.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace fs = std::filesystem;
using platform::pub;

namespace {

// Waits for `work`, spawned on `executor` with its own cancellation slot; its outcome comes back
// as an exception pointer. An install is cancelled only through its own signal.
asio::awaitable<std::exception_ptr> awaitDetached(asio::any_io_executor executor, asio::awaitable<void> work,
                                                  asio::cancellation_slot slot) {
  struct Completion {
    explicit Completion(asio::any_io_executor executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
  };
  auto completion = std::make_shared<Completion>(executor);
  platform::spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(slot, [completion](std::exception_ptr error) {
                   completion->done = true;
                   completion->error = error;
                   completion->timer.cancel();
                 }));
  while (!completion->done) {
    std::error_code ec;
    co_await completion->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return completion->error;
}

using platform::isCancellation;

}  // namespace

std::string AIService::fallbackModelDownloadRequiredNotification() {
  return std::string(platform::kApplicationId) + ".aiFallbackModelDownloadRequired";
}

std::shared_ptr<AIService> AIService::create(AIServiceDependencies dependencies) {
  return std::shared_ptr<AIService>(new AIService(std::move(dependencies)));
}

AIService::AIService(AIServiceDependencies dependencies)
    : deps_(std::move(dependencies)),
      settings_(*deps_.defaults, *deps_.keychain),
      files_(deps_.roots, deps_.downloadTable),
      embeddingFiles_(deps_.roots, {{deps_.embeddingModel.id, deps_.embeddingModel.source}}) {
  // The one copy of the weights in the process, which the on-device model's stand-in shares.
  if (!deps_.loadModel)
    deps_.loadModel = [](const fs::path& file, std::stop_token stop) -> std::shared_ptr<platform::LanguageModel> {
      return platform::SharedLanguageModels::shared().load(file, stop);
    };
  if (!deps_.localComputeAvailable) deps_.localComputeAvailable = [] { return platform::probeLanguageModelBackend().available; };
  config_ = settings_.load();
  provider_ = config_.provider;
  modelsThatFailedToLoad_ = settings_.modelsThatFailedToLoad();
  installProgressReportedAt_ = deps_.clock->now();
  lastActivityTime_ = deps_.clock->now();
}

bool AIService::isEnabled() const { return settings_.isEnabled(); }

GenerationReadiness AIService::generationReadiness() const {
  const auto failure = lastModelInstallFailure();
  return ai::generationReadiness(status_, provider_, isEnabled(), isTerminating_, activeLocalBackend_, modelInstall_, failure);
}

std::optional<ModelInstallFailure> AIService::lastModelInstallFailure() const {
  // A model the user placed by hand since the failure is what counts now; one on disk that failed
  // to load is still the failure.
  if (lastModelInstallFailure_ && files_.isModelCached(lastModelInstallFailure_->modelId) &&
      modelsThatFailedToLoad_.count(lastModelInstallFailure_->modelId) == 0)
    return std::nullopt;
  return lastModelInstallFailure_;
}

std::string AIService::displayName(const std::string& modelId) const {
  auto entry = ModelRegistry::model(modelId);
  return entry ? entry->displayName : modelId;
}

std::vector<std::string> AIService::catalogIds(bool supportedOnly) const {
  std::vector<std::string> ids;
  for (const auto& entry : supportedOnly ? ModelRegistry::supportedModels() : ModelRegistry::availableModels())
    ids.push_back(entry.id);
  return ids;
}

bool AIService::isBusyWithModel() const {
  return isSettingUp_ || isChangingModel_ || (modelInstall_ && modelInstall_->loading);
}

// A cancelled wait ends the caller with the cancellation: it is no sign that the service is free.
asio::awaitable<void> AIService::waitWhileBusy() {
  while (isBusyWithModel() && !isTerminating_) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    co_await deps_.clock->sleep(seconds(deps_.configuration.busyPollSeconds));
  }
}

// ---- Activation ----

asio::awaitable<std::optional<std::uint64_t>> AIService::beginActivation() {
  if (isTerminating_ || !deps_.front) co_return std::nullopt;
  auto token = ++latestActivationToken_;
  bool accepted = co_await deps_.front->claimBackendActivation(token);
  if (accepted && isCurrent(token)) co_return token;
  co_return std::nullopt;
}

asio::awaitable<bool> AIService::unloadMLXModel(std::uint64_t token) {
  if (!isCurrent(token)) co_return false;
  logger_.debug("[AIService] unloadMLXModel: requesting versioned engine unload...");
  bool unloaded = co_await deps_.front->unload(token);
  if (unloaded && isCurrent(token)) {
    activeCloudToken_.reset();
    model_.reset();
    loadedModelId_.reset();
    logger_.debug("[AIService] unloadMLXModel: Complete");
    co_return true;
  }
  logger_.debug("[AIService] unloadMLXModel: stale unload rejected");
  co_return false;
}

asio::awaitable<bool> AIService::unloadModel(std::uint64_t token) {
  cancelAutoUnload();
  bool unloaded = co_await unloadMLXModel(token);
  if (unloaded) {
    activeLocalBackend_.reset();
    status_ = AIStatus::notConfigured();
    logger_.info("Model unloaded");
    co_return true;
  }
  logger_.debug("[AIService] Unload became stale; newer activation owns final state");
  co_return false;
}

asio::awaitable<void> AIService::unloadModel() {
  if (isTerminating_) co_return;
  auto token = co_await beginActivation();
  if (!token) co_return;
  bool released = co_await unloadModel(*token);
  (void)released;
}

LocalFallbackSelectionPolicy::Resolution AIService::resolveFallbackForUse() const {
  return files_.resolveFallback(config_.selectedModelId, modelsThatFailedToLoad_);
}

void AIService::setFailedToLoad(const std::string& modelId, bool failed) {
  bool changed = failed ? modelsThatFailedToLoad_.insert(modelId).second : modelsThatFailedToLoad_.erase(modelId) > 0;
  if (!changed) return;
  settings_.saveModelsThatFailedToLoad(modelsThatFailedToLoad_);
  if (!failed) logger_.debug("[AIService] '{}' loads again", pub(modelId));
}

asio::awaitable<void> AIService::activateLocalModel(const std::string& modelId, std::uint64_t token) {
  if (!isCurrent(token)) co_return;
  while (isSettingUp_) {  // another load: wait for it, then look again
    co_await deps_.clock->sleep(seconds(deps_.configuration.busyPollSeconds * 2.5));
    if (!isCurrent(token)) co_return;
  }
  auto name = displayName(modelId);
  // Only a verified copy is ever handed to the runtime.
  auto file = files_.resolveModelFile(modelId);
  if (!file) throw AIError::modelNotFound(modelId);
  if (!deps_.localComputeAvailable()) throw AIError::metalNotAvailable();
  isSettingUp_ = true;
  status_ = AIStatus::loading(name);
  std::shared_ptr<platform::LanguageModel> model;
  auto damaged = std::make_shared<std::atomic<bool>>(false);
  try {
    auto load = intactLoader(modelId, *file, damaged);
    model = co_await platform::offloadWithDeadline(seconds(deps_.configuration.loadTimeoutSeconds), std::move(load));
  } catch (const std::exception& e) {
    isSettingUp_ = false;
    localModelDamaged_ = damaged->load();
    std::string message = localLoadFailureMessage(std::current_exception(), modelId);
    logger_.error("[AIService] Loading '{}' failed: {}", pub(modelId), platform::failure(e));
    if (isCurrent(token)) {
      setFailedToLoad(modelId, true);
      status_ = AIStatus::error(message);
    }
    throw AIError::loadFailed(message);
  }
  isSettingUp_ = false;
  localModelDamaged_ = false;
  if (!isCurrent(token)) co_return;  // the newer activation owns the state; the model is dropped
  bool taken = co_await deps_.front->setLocalModelBackend(model, token);
  if (!taken || !isCurrent(token)) co_return;
  model_ = std::move(model);
  loadedModelId_ = modelId;
  setFailedToLoad(modelId, false);
  provider_ = Provider::localMLX;
  activeLocalBackend_ = LocalAIBackendKind::mlxFallback;
  status_ = AIStatus::ready(name);
  logger_.debug("[AIService] Activated local model '{}'", pub(modelId));
  resetInactivityTimer();
}

asio::awaitable<void> AIService::activateAutomaticLocalBackend(std::uint64_t token, bool loadFallbackNow) {
  if (!isCurrent(token)) co_return;
  auto availability = co_await deps_.onDeviceModel->availability();
  if (!isCurrent(token)) co_return;
  appleModelAvailability_ = availability;
  auto resolution = resolveFallbackForUse();
  auto entry = ModelRegistry::model(resolution.modelId).value_or(ModelRegistry::supportedDefaultModel());
  if (availability.isAvailable()) {
    cancelAutoUnload();
    bool released = co_await unloadMLXModel(token);
    if (!released) {
      logger_.debug("[AIService] Apple activation became stale after unload; newer activation owns shared state");
      co_return;
    }
    bool taken = co_await deps_.front->setOnDeviceBackend(token);
    if (taken && isCurrent(token)) {
      provider_ = Provider::localMLX;
      activeLocalBackend_ = LocalAIBackendKind::appleFoundationModels;
      status_ = AIStatus::ready("Apple On-Device");
      logger_.debug("[AIService] Activated Apple on-device backend");
    } else {
      logger_.debug("[AIService] Apple activation became stale after engine setup; leaving cleanup to newer activation");
    }
    co_return;
  }
  auto reason = *availability.unavailableReason;
  if (resolution.kind == LocalFallbackSelectionPolicy::Resolution::Kind::downloaded) {
    logger_.debug("[AIService] Apple unavailable ({}); using cached MLX fallback '{}'", pub(textForm(reason)),
                  pub(entry.id));
    if (loadFallbackNow) {
      co_await activateLocalModel(entry.id, token);
      co_return;
    }
    bool released = co_await unloadMLXModel(token);
    if (released) {
      provider_ = Provider::localMLX;
      activeLocalBackend_ = LocalAIBackendKind::mlxFallback;
      status_ = AIStatus::unloadedToSaveMemory(entry.displayName);
    }
    co_return;
  }
  bool released = co_await unloadMLXModel(token);
  if (!released) co_return;
  provider_ = Provider::localMLX;
  activeLocalBackend_.reset();
  if (modelInstall_ && !modelInstall_->loading && ModelRegistry::model(modelInstall_->modelId)) {
    status_ = AIStatus::downloading(modelInstall_->progress, displayName(modelInstall_->modelId));
    co_return;
  }
  auto required = AIStatus::fallbackDownloadRequired(entry.displayName, entry.sizeGB, reason);
  bool same = status_ == required;
  status_ = required;
  logger_.debug("[AIService] Fallback install required (apple: {})", pub(textForm(reason)));
  if (!same && deps_.notifications)
    deps_.notifications->post(fallbackModelDownloadRequiredNotification(),
                              {{"modelId", entry.id}, {"appleUnavailableReason", std::string(textForm(reason))}});
}

asio::awaitable<void> AIService::activateOpenAIBackend(std::uint64_t token) {
  std::optional<std::string> baseURL;
  if (!config_.openAIBaseURL.empty()) {
    baseURL = AIConfig::acceptableOpenAIBaseURL(config_.openAIBaseURL);
    // The key goes nowhere rather than to the public API or over plain http.
    if (!baseURL) throw AIError::openAINotConfigured();
  }
  bool released = co_await unloadMLXModel(token);
  if (!released) co_return;
  std::string key = config_.openAIKey;
  std::string model = config_.openAIModel;
  bool taken = co_await deps_.front->setOpenAIBackend(std::move(key), std::move(baseURL), std::move(model),
                                                      config_.openAITemperature, token);
  if (taken && isCurrent(token)) {
    provider_ = Provider::openAICompatible;
    activeLocalBackend_.reset();
    status_ = AIStatus::ready(config_.openAIModel);
  }
}

asio::awaitable<void> AIService::activateStoredConfiguration(std::uint64_t token, bool loadFallbackNow,
                                                             bool allowMissingCredentials) {
  if (!isCurrent(token)) {
    logger_.debug("[AIService] Skipping stale activation for provider '{}'", pub(providerRawValue(config_.provider)));
    co_return;
  }
  std::optional<AIError> missing;
  switch (config_.provider) {
    case Provider::localMLX:
      co_await activateAutomaticLocalBackend(token, loadFallbackNow);
      co_return;
    case Provider::murmoryCloud: {
      auto session = deps_.cloudSessionToken();
      if (!session || session->empty()) {
        missing = AIError::cloudNotConfigured();
        break;
      }
      bool released = co_await unloadMLXModel(token);
      if (!released) co_return;
      std::string sessionToken = *session;
      bool taken = co_await deps_.front->setMurmoryCloudBackend(std::move(sessionToken), token);
      if (taken && isCurrent(token)) {
        activeCloudToken_ = *session;
        provider_ = Provider::murmoryCloud;
        activeLocalBackend_.reset();
        status_ = AIStatus::ready("Murmory Cloud");
      }
      co_return;
    }
    case Provider::openAICompatible:
      if (config_.openAIKey.empty()) {
        missing = AIError::openAINotConfigured();
        break;
      }
      co_await activateOpenAIBackend(token);
      co_return;
    case Provider::gemini: {
      if (config_.geminiKey.empty()) {
        missing = AIError::geminiNotConfigured();
        break;
      }
      bool released = co_await unloadMLXModel(token);
      if (!released) co_return;
      std::string key = config_.geminiKey;
      std::string model = config_.geminiAIModel;
      bool taken = co_await deps_.front->setGeminiBackend(std::move(key), std::move(model), config_.geminiTemperature, token);
      if (taken &&
          isCurrent(token)) {
        provider_ = Provider::gemini;
        activeLocalBackend_.reset();
        status_ = AIStatus::ready(config_.geminiAIModel);
      }
      co_return;
    }
  }
  if (!allowMissingCredentials) throw *missing;
  bool released = co_await unloadMLXModel(token);
  if (released) {
    activeLocalBackend_.reset();
    status_ = AIStatus::notConfigured();
  }
}

asio::awaitable<void> AIService::initialize() {
  if (isTerminating_) co_return;
  if (!isEnabled()) {
    status_ = AIStatus::notConfigured();
    logger_.info("AI Service disabled by user preference");
    co_return;
  }
  auto token = co_await beginActivation();
  if (!token) co_return;
  co_await initializeInfrastructureIfNeeded();
  if (!isCurrent(*token)) co_return;
  co_await activateStoredConfiguration(*token, false, true);
  if (!isCurrent(*token)) co_return;
  if (auto pipeline = ragPipeline_) {
    const std::set<std::int64_t> indexed = co_await pipeline->indexedRecordings();
    indexedRecordingsCount_ = static_cast<std::int64_t>(indexed.size());
  }
  logger_.debug("[AIService] Indexed recordings count: {}", indexedRecordingsCount_);
  logger_.info("AI service initialized");
}

asio::awaitable<void> AIService::initializeInfrastructureIfNeeded() {
  if (isInitialized_) {
    logger_.info("AI service already initialized");
    // Chat that could not start before (no text-embedding model then) is tried again.
    co_await bringUpRetrieval();
    co_return;
  }
  if (isInitializing_) {
    logger_.debug("[AIService] Initialization already in progress, waiting...");
    bool otherFailed = false;
    for (int look = 0; look < deps_.configuration.startUpPolls && !otherFailed; ++look) {
      co_await deps_.clock->sleep(seconds(deps_.configuration.startUpPollSeconds));
      if (isInitialized_) {
        logger_.debug("[AIService] Init completed while waiting");
        co_return;
      }
      otherFailed = !isInitializing_;
    }
    // The other start-up still runs after two minutes: leave it alone.
    if (!otherFailed) co_return;
  }
  isInitializing_ = true;
  logger_.info("Initializing AI service...");
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear{isInitializing_};
  co_await bringUpRetrieval();
  isInitialized_ = true;
  logger_.debug("[AIService] Initialize complete - ragPipeline: {}", ragPipeline_ != nullptr);
}

asio::awaitable<void> AIService::bringUpRetrieval() {
  const RetrievalFactories& parts = deps_.retrieval;
  if (ragPipeline_ || retrievalStarting_ || isTerminating_ || !parts.makePipeline) co_return;
  retrievalStarting_ = true;
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear{retrievalStarting_};
  std::shared_ptr<EmbeddingEngine> embeddings;
  std::shared_ptr<RAGPipeline> pipeline;
  try {
    if (!databaseManager_ && parts.openDatabase) {
      auto open = parts.openDatabase;
      databaseManager_ = co_await platform::offload(std::move(open));
    }
    if (parts.makeEmbeddingEngine) {
      // The factory holds the model's file to its pin, which can mean hashing it: off this loop.
      embeddings = co_await platform::offload(parts.makeEmbeddingEngine);
      if (embeddings) co_await embeddings->loadModel();
    }
    if (isTerminating_) {
      if (embeddings) embeddings->stop();
      co_return;
    }
    // The generation front is given at construction and never replaced.
    pipeline = parts.makePipeline(databaseManager_, embeddings, generationEngine_ ? generationEngine_ : deps_.measure,
                                  deps_.notifications, std::nullopt);
    if (pipeline) co_await pipeline->initialize();
  } catch (const std::exception& e) {
    // Summaries and every other generation go on without chat; an install or the next start-up tries again.
    retrievalProblem_ = e.what();
    logger_.error("[AIService] Chat and retrieval are unavailable: {}", platform::failure(e));
    if (embeddings) embeddings->stop();
    co_return;
  }
  if (isTerminating_) {
    // The quit came while the index opened: nothing of it may go on running.
    if (pipeline) co_await pipeline->shutdown();
    if (embeddings) embeddings->stop();
    co_return;
  }
  retrievalProblem_.reset();
  embeddingEngine_ = embeddings;
  ragPipeline_ = pipeline;
}

bool AIService::embeddingModelInstalled() const {
  return resolveEmbeddingModelFile(deps_.roots, deps_.embeddingModel).has_value();
}

RetrievalState AIService::retrievalState() const {
  RetrievalState state;
  if (!deps_.retrieval.makePipeline) {
    state.reason = "chat is not part of this build";
    return state;
  }
  if (!isEnabled()) {
    state.reason = "AI is switched off in the settings";
    return state;
  }
  if (ragPipeline_) {
    state.kind = RetrievalState::Kind::ready;
    state.index = ragPipeline_->indexStatusNow();
    return state;
  }
  if (embeddingDownloadProgress_) {
    state.kind = RetrievalState::Kind::starting;
    state.reason = fmt::format("downloading the text-embedding model, {}%", static_cast<int>(*embeddingDownloadProgress_ * 100));
    return state;
  }
  if (retrievalStarting_ || !isInitialized_) {
    state.kind = RetrievalState::Kind::starting;
    state.reason = "starting";
    return state;
  }
  state.kind = RetrievalState::Kind::unavailable;
  state.reason = retrievalProblem_.value_or("not started");
  return state;
}

asio::awaitable<void> AIService::ensureReadyForInference() {
  if (isTerminating_) co_return;
  if (!isEnabled()) {
    status_ = AIStatus::notConfigured();
    logger_.info("AI Service disabled by user preference");
    co_return;
  }
  for (int attempt = 0; attempt < deps_.configuration.activationAttempts;) {
    co_await waitWhileBusy();
    if (isTerminating_ || status_.kind == AIStatus::Kind::ready) co_return;
    auto token = co_await beginActivation();
    if (!token) {
      if (++attempt >= deps_.configuration.activationAttempts || isTerminating_) co_return;
      continue;
    }
    if (!isInitialized_) {
      co_await initializeInfrastructureIfNeeded();
      if (isTerminating_) co_return;
      if (!isCurrent(*token)) {
        if (++attempt >= deps_.configuration.activationAttempts) co_return;
        continue;
      }
    }
    try {
      co_await activateStoredConfiguration(*token, true, true);
    } catch (const std::exception& e) {
      logger_.debug("[AIService] ensureReadyForInference failed: {}", platform::failure(e));
      throw;
    }
    if (isCurrent(*token)) co_return;
    logger_.debug("[AIService] ensureReadyForInference was overtaken; looking again");
    ++attempt;
  }
}

asio::awaitable<void> AIService::applyConfig(AIConfig newConfig) {
  if (newConfig.provider == Provider::openAICompatible && newConfig.openAIKey.empty()) throw AIError::openAINotConfigured();
  if (newConfig.provider == Provider::gemini && newConfig.geminiKey.empty()) throw AIError::geminiNotConfigured();
  auto token = co_await beginActivation();
  if (!token) {
    if (isTerminating_) co_return;
    logger_.debug("[AIService] applyConfig overtaken before it started: provider={}", pub(providerRawValue(newConfig.provider)));
    throw AIApplyOvertakenError();
  }
  auto previous = config_;
  auto merged = config_.applyingSettings(newConfig);
  config_ = merged;
  provider_ = newConfig.provider;
  std::exception_ptr error;
  try {
    co_await activateStoredConfiguration(*token, true, false);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Nobody changed the settings since: they go back to what they were.
    if (isCurrent(*token) || config_.hasSameApplySettings(merged)) {
      config_ = config_.applyingSettings(previous);
      provider_ = previous.provider;
      co_await saveConfig();
    }
    std::rethrow_exception(error);
  }
  if (!isCurrent(*token) && !config_.hasSameApplySettings(merged)) {
    logger_.debug("[AIService] applyConfig overtaken by a change to the config: provider={}",
                  pub(providerRawValue(newConfig.provider)));
    throw AIApplyOvertakenError();
  }
  co_await saveConfig();
}

asio::awaitable<void> AIService::setProvider(Provider newProvider) {
  if (newProvider == provider_) co_return;
  logger_.info("Switching provider to: {}", pub(providerRawValue(newProvider)));
  auto token = co_await beginActivation();
  if (!token) co_return;
  config_.provider = newProvider;
  provider_ = newProvider;
  co_await saveConfig();
  co_await activateStoredConfiguration(*token, true, true);
}

bool AIService::cloudAccountChangeNeedsActivation(Provider savedProvider, const std::optional<std::string>& activeCloudToken,
                                                  const std::optional<std::string>& currentToken) {
  if (savedProvider != Provider::murmoryCloud) return false;
  if (!currentToken) return activeCloudToken.has_value();
  if (!activeCloudToken || currentToken->empty())
    return (activeCloudToken && !activeCloudToken->empty()) || !currentToken->empty();
  return *activeCloudToken != *currentToken;
}

asio::awaitable<void> AIService::handleCloudAccountChange() {
  if (config_.provider != Provider::murmoryCloud || !isEnabled() || isTerminating_) co_return;
  auto current = deps_.cloudSessionToken();
  if (!cloudAccountChangeNeedsActivation(config_.provider, activeCloudToken_, current)) co_return;
  auto token = co_await beginActivation();
  if (!token) co_return;
  try {
    co_await activateStoredConfiguration(*token, false, true);
  } catch (const std::exception& e) {
    logger_.debug("[AIService] Account change activation failed: {}", platform::failure(e));
  }
}

asio::awaitable<void> AIService::handleAIEnabledChange() {
  if (isTerminating_) co_return;
  if (isEnabled()) {
    try {
      co_await initialize();
    } catch (const std::exception& e) {
      logger_.debug("[AIService] Turning AI back on failed: {}", platform::failure(e));
    }
    co_return;
  }
  auto token = co_await beginActivation();
  if (!token) co_return;
  bool released = co_await unloadModel(*token);
  logger_.debug("[AIService] AI turned off: released the backend ({})", released);
}

asio::awaitable<void> AIService::selectFallbackModel(std::string modelId) {
  if (isTerminating_) co_return;
  if (modelInstall_ || installRunning_) {
    logger_.debug("[AIService] selectFallbackModel ignored for '{}': a model download is running", pub(modelId));
    co_return;
  }
  auto supported = catalogIds(true);
  if (std::find(supported.begin(), supported.end(), modelId) == supported.end() || !files_.isModelCached(modelId)) {
    logger_.debug("[AIService] selectFallbackModel rejected '{}': not a downloaded model this app can run", modelId);
    co_return;
  }
  if (modelsThatFailedToLoad_.count(modelId)) {
    logger_.debug("[AIService] '{}' failed to load before; trying it again", pub(modelId));
    try {
      std::optional<std::string> id = modelId;
      co_await installFallbackModel(std::move(id));
    } catch (...) {
      // The install says why in its status; a cancellation ends the selection too.
      platform::rethrowIfCancellation(std::current_exception());
    }
    co_return;
  }
  co_await waitWhileBusy();
  if (isTerminating_ || modelInstall_ || installRunning_ || modelId == config_.selectedModelId) co_return;
  isChangingModel_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{isChangingModel_};
  auto entry = ModelRegistry::model(modelId);
  if (!entry) co_return;
  auto change = LocalFallbackSelectionPolicy::selectionChange(provider_, isEnabled(), activeLocalBackend_, status_);
  config_.selectedModelId = modelId;
  co_await saveConfig();
  logger_.debug("[AIService] Selected fallback '{}' ({})", pub(modelId),
                pub(LocalFallbackSelectionPolicy::selectionChangeName(change)));
  using Change = LocalFallbackSelectionPolicy::SelectionChange;
  if (change == Change::persistOnly) co_return;
  auto token = co_await beginActivation();
  if (!token) co_return;
  try {
    if (change == Change::stayAsleep) {
      if (activeLocalBackend_ == LocalAIBackendKind::mlxFallback) status_ = AIStatus::unloadedToSaveMemory(entry->displayName);
    } else if (change == Change::reload) {
      cancelAutoUnload();
      bool released = co_await unloadMLXModel(*token);
      if (!released) co_return;
      status_ = AIStatus::loading(entry->displayName);
      co_await activateLocalModel(modelId, *token);
    } else {
      co_await activateAutomaticLocalBackend(*token, false);
    }
  } catch (const std::exception& e) {
    logger_.debug("[AIService] Applying the selected fallback '{}' failed: {}", pub(modelId), platform::failure(e));
  }
}

asio::awaitable<void> AIService::saveConfig() {
  auto store = &settings_;
  auto config = config_;
  auto save = [store, config] { return store->save(config); };
  co_await platform::offload(std::move(save));
}

// ---- Install ----

asio::awaitable<void> AIService::installFallbackModel(std::optional<std::string> modelId) {
  if (isTerminating_) co_return;
  auto supported = catalogIds(true);
  auto target = LocalFallbackSelectionPolicy::downloadTarget(modelId, config_.selectedModelId, supported,
                                                             ModelRegistry::supportedDefaultModel().id);
  std::optional<ModelRegistry::ModelInfo> entry;
  if (target)
    for (auto& each : ModelRegistry::supportedModels())
      if (each.id == *target) {
        entry = each;
        break;
      }
  if (!entry) {
    logger_.debug("[AIService] installFallbackModel rejected '{}': not a model this app can download",
                  modelId.value_or("nil"));
    throw AIError::modelNotFound(modelId.value_or(""));
  }
  if (installRunning_) {
    logger_.debug("[AIService] installFallbackModel ignored for '{}': another model download is running", pub(entry->id));
    co_return;
  }
  co_await waitWhileBusy();
  if (isTerminating_) co_return;
  if (installRunning_) {
    logger_.debug("[AIService] installFallbackModel ignored for '{}': another model download started", pub(entry->id));
    co_return;
  }
  installRunning_ = true;
  installCancel_ = std::make_shared<asio::cancellation_signal>();
  auto cancel = installCancel_;
  auto work = performModelInstall(entry->id, entry->displayName);
  auto error = co_await awaitDetached(deps_.executor, std::move(work), cancel->slot());
  installRunning_ = false;
  installCancel_.reset();
  if (error) std::rethrow_exception(error);
  // Chat needs its text-embedding model beside the language model.
  if (deps_.retrieval.makePipeline && !isTerminating_ && !installCancelled_) co_await installEmbeddingModel();
}

asio::awaitable<void> AIService::installEmbeddingModel() {
  if (isTerminating_) co_return;
  const EmbeddingModelEntry& entry = deps_.embeddingModel;
  auto installed = [this] { return embeddingModelInstalled(); };
  if (co_await platform::offload(installed)) {
    co_await bringUpRetrieval();
    co_return;
  }
  if (installRunning_) {
    logger_.debug("[AIService] installEmbeddingModel ignored: another model download is running");
    co_return;
  }
  installRunning_ = true;
  installCancelled_ = false;
  installCancel_ = std::make_shared<asio::cancellation_signal>();
  auto cancel = installCancel_;
  auto generation = ++installGeneration_;
  embeddingDownloadProgress_ = 0.0;
  logger_.debug("[AIService] Text-embedding model install started: '{}'", pub(entry.id));
  auto work = downloadModelFiles(embeddingFiles_, entry.id, generation, static_cast<double>(entry.bytes));
  auto error = co_await awaitDetached(deps_.executor, std::move(work), cancel->slot());
  installRunning_ = false;
  installCancel_.reset();
  embeddingDownloadProgress_.reset();
  if (!error && !co_await platform::offload(installed))
    error = std::make_exception_ptr(AIError::loadFailed("The downloaded text-embedding model does not match its pinned digest."));
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      retrievalProblem_ = std::string("The text-embedding model could not be installed: ") + e.what();
    } catch (...) {
      retrievalProblem_ = "The text-embedding model could not be installed.";
    }
    logger_.debug("[AIService] Text-embedding model install failed: {}", *retrievalProblem_);
    std::rethrow_exception(error);
  }
  logger_.debug("[AIService] Text-embedding model install finished");
  if (isEnabled()) co_await bringUpRetrieval();
}

void AIService::cancelModelInstall() {
  if (embeddingDownloadProgress_) {
    logger_.debug("[AIService] Download of the text-embedding model cancelled");
    installCancelled_ = true;
    if (downloadCancel_) downloadCancel_->emit(asio::cancellation_type::terminal);
    return;
  }
  if (!modelInstall_ || modelInstall_->loading) return;
  logger_.debug("[AIService] Download of '{}' cancelled", pub(modelInstall_->modelId));
  installCancelled_ = true;
  if (downloadCancel_) downloadCancel_->emit(asio::cancellation_type::terminal);
}

namespace {

constexpr const char* kNetworkMessage = "Network error. Check your internet connection and try again.";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// An error's description and, for the table, its type and code beside it (what a debugger shows).
std::pair<std::string, std::string> descriptions(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {e.what(), platform::failure(e).text + ": " + e.what()};
  } catch (...) {
    return {"An unknown error occurred.", "unknown failure"};
  }
}

// What the model hub answered, when it refused a download with an HTTP status.
std::string hubAnswerMessage(int status) {
  const std::string answered = "The model hub answered " + platform::httpStatusText(status);
  if (status == 404 || status == 410)
    return answered + ": it does not have this model's file. Check the model hub address in the settings "
                      "(modelHubEndpoint).";
  if (status >= 500) return answered + ": the fault is on its side. Try again later.";
  return answered + ": it refused the download.";
}

std::optional<int> hubAnswer(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::UrlError& e) {
    return e.httpStatus();
  } catch (...) {
    return std::nullopt;
  }
}

// Why an install failed, for `murmory status`, in the few cases a user can act on.
ModelInstallFailure::Reason installFailureReason(const std::exception_ptr& failure) {
  using Reason = ModelInstallFailure::Reason;
  try {
    std::rethrow_exception(failure);
  } catch (const platform::UrlError& e) {
    // A status is the hub's answer, not a network that failed.
    return e.httpStatus() ? Reason::server : Reason::offline;
  } catch (const platform::HubError& e) {
    if (e.code() == platform::HubErrorCode::notConnected) return Reason::offline;
    // The disk filled while the file came in: as much want of room as a check before it.
    if (e.code() == platform::HubErrorCode::insufficientStorage) return Reason::noSpace;
    if (e.code() == platform::HubErrorCode::hashMismatch || e.code() == platform::HubErrorCode::sizeMismatch)
      return Reason::damaged;
  } catch (const AIError& e) {
    if (e.code() == AIErrorCode::insufficientStorage) return Reason::noSpace;
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  return Reason::other;
}

}  // namespace

std::string AIService::localModelLoadErrorMessage(std::string_view localizedDescription, std::string_view debugDescription) {
  const std::string text = platform::unicode::lowercased(localizedDescription);
  const std::string debug = platform::unicode::lowercased(debugDescription);
  if (debug.find("metallib") != std::string::npos ||
      (debug.find("metal") != std::string::npos && debug.find("library not found") != std::string::npos))
    return "The GPU shader library of the model runtime isn't available in this build of Murmory. Use an "
           "OpenAI-compatible API in the AI settings instead.";
  if (containsAny(text, {"network", "connection", "internet", "offline"})) return kNetworkMessage;
  if (containsAny(text, {"403", "forbidden", "access denied", "restricted"}))
    return "Fallback model access was denied. Check your internet connection and try again.";
  if (containsAny(text, {"memory", "allocation", "out of memory"})) return "Not enough memory. Close other apps and try again.";
  if (containsAny(text, {"404", "not found"})) return "Model not found on Hugging Face. The model ID may be incorrect.";
  return std::string(localizedDescription);
}

std::string AIService::localLoadFailureMessage(std::exception_ptr error, const std::string&) {
  try {
    std::rethrow_exception(error);
  } catch (const AIError& e) {
    if (e.code() == AIErrorCode::loadFailed) return e.detail;
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  const auto [localized, debug] = descriptions(error);
  return localModelLoadErrorMessage(localized, debug);
}

std::string AIService::insufficientStorageMessage(double availableGB, double requiredGB) {
  return fmt::format("Not enough storage ({:.1f} GB available, {:.1f} GB needed). Free disk space and try again.",
                     availableGB, requiredGB);
}

std::string AIService::modelInstallFailureMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AIError& e) {
    if (e.code() == AIErrorCode::insufficientStorage) return insufficientStorageMessage(e.available, e.required);
    if (e.code() == AIErrorCode::loadFailed) return e.detail;
    return e.what();
  } catch (const platform::UrlError& e) {
    if (const auto status = e.httpStatus()) return hubAnswerMessage(*status);
    return kNetworkMessage;
  } catch (const platform::HubError& e) {
    if (e.code() == platform::HubErrorCode::notConnected) return kNetworkMessage;
    if (e.code() == platform::HubErrorCode::hashMismatch || e.code() == platform::HubErrorCode::sizeMismatch)
      return "The downloaded model was damaged on the way (it does not match the model hub's). Try again.";
    // What the host did, in its own words: the user's network is not at fault.
    if (e.code() == platform::HubErrorCode::connectionClosed || e.code() == platform::HubErrorCode::noAnswer)
      return std::string(e.what()) + " Try again later: the download resumes where it stopped.";
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  return localLoadFailureMessage(error, {});
}

asio::awaitable<void> AIService::performModelInstall(const std::string& modelId, const std::string& displayName) {
  auto generation = ++installGeneration_;
  installCancelled_ = false;
  lastModelInstallFailure_.reset();
  modelInstall_ = ModelInstall{modelId, false, 0};
  logger_.debug("[AIService] Model install started: '{}'", pub(modelId));
  std::exception_ptr failure;
  try {
    if (!files_.isModelCached(modelId)) co_await downloadModelFiles(modelId, generation);
    if (installCancelled_) throw platform::UrlError(platform::UrlErrorCode::cancelled, "cancelled");
    modelInstall_ = ModelInstall{modelId, true, 1};
    auto token = co_await beginActivation();
    if (token) {
      auto activation = LocalFallbackSelectionPolicy::downloadedModelActivation(
          provider_, isEnabled(), activeLocalBackend_, status_, appleModelAvailability_.isAvailable());
      if (activation == LocalFallbackSelectionPolicy::DownloadedModelActivation::loadNow) {
        cancelAutoUnload();
        co_await activateLocalModel(modelId, *token);
      } else {
        co_await verifyModelLoads(modelId);
        if (config_.selectedModelId != modelId) {
          config_.selectedModelId = modelId;
          co_await saveConfig();
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  modelInstall_.reset();
  if (!failure) {
    logger_.debug("[AIService] Model install finished: '{}'", pub(modelId));
    std::optional<std::string> none;
    co_await settleStatusAfterInstall(modelId, displayName, none);
    co_return;
  }
  std::optional<std::string> message;
  if (isCancellation(failure)) {
    logger_.debug("[AIService] Model install of '{}' cancelled", pub(modelId));
  } else {
    using Reason = ModelInstallFailure::Reason;
    const Reason reason = installFailureReason(failure);
    message = modelInstallFailureMessage(failure);
    lastModelInstallFailure_ = ModelInstallFailure{modelId, *message, reason, hubAnswer(failure).value_or(0)};
    if (reason == Reason::other) {
      // A message that is no reason of ours may carry a path: the log shows the failure's kind.
      logger_.error("AI model install of '{}' failed: {}", pub(modelId), platform::failure(failure));
    } else {
      // The reason is ours, never the user's: it is logged as it stands.
      logger_.error("AI model install of '{}' failed: {}", pub(modelId), pub(*message));
    }
  }
  co_await settleStatusAfterInstall(modelId, displayName, message);
  std::rethrow_exception(failure);
}

asio::awaitable<void> AIService::verifyModelLoads(const std::string& modelId) {
  // A model that is not made the backend now is still loaded once, so a broken download is found
  // while the user waits for it rather than at the first request.
  auto file = files_.resolveModelFile(modelId);
  if (!file) throw AIError::modelNotFound(modelId);
  isSettingUp_ = true;
  auto damaged = std::make_shared<std::atomic<bool>>(false);
  try {
    auto load = [intact = intactLoader(modelId, *file, damaged)](std::stop_token stop) { return intact(stop) != nullptr; };
    bool loaded = co_await platform::offloadWithDeadline(seconds(deps_.configuration.loadTimeoutSeconds), std::move(load));
    if (!loaded) throw AIError::loadFailed("The model could not be loaded.");
  } catch (const AIError&) {
    isSettingUp_ = false;
    localModelDamaged_ = damaged->load();
    setFailedToLoad(modelId, true);
    throw;
  } catch (const std::exception&) {
    isSettingUp_ = false;
    localModelDamaged_ = damaged->load();
    setFailedToLoad(modelId, true);
    throw AIError::loadFailed(localLoadFailureMessage(std::current_exception(), modelId));
  }
  isSettingUp_ = false;
  localModelDamaged_ = false;
  setFailedToLoad(modelId, false);
}

std::function<std::shared_ptr<platform::LanguageModel>(std::stop_token)> AIService::intactLoader(
    const std::string& modelId, const std::filesystem::path& file, std::shared_ptr<std::atomic<bool>> damaged) const {
  return [loader = deps_.loadModel, files = files_, modelId, file, damaged](std::stop_token stop) {
    if (!files.isIntact(modelId, file)) {
      damaged->store(true);
      throw platform::LanguageModelError(platform::LanguageModelErrorCode::invalidModelFile,
                                         std::string(damagedLocalModelMessage));
    }
    return loader(file, stop);
  };
}

asio::awaitable<void> AIService::downloadModelFiles(const std::string& modelId, std::uint64_t generation) {
  co_await downloadModelFiles(files_, modelId, generation, std::nullopt);
}

asio::awaitable<void> AIService::downloadModelFiles(LocalModelFiles& files, const std::string& modelId,
                                                    std::uint64_t generation, std::optional<double> bytes) {
  auto storage = files.checkStorage(modelId);
  if (bytes && storage.kind != StorageCheck::Kind::unknown) {
    storage.requiredGB = *bytes * 1.2 / double(1ull << 30);
    storage.kind = storage.availableGB < storage.requiredGB ? StorageCheck::Kind::insufficient : StorageCheck::Kind::sufficient;
  }
  if (storage.kind == StorageCheck::Kind::insufficient)
    throw AIError::insufficientStorage(storage.availableGB, storage.requiredGB);
  auto source = files.downloadSource(modelId);
  auto folder = files.downloadFolder(modelId);
  auto hub = deps_.hub ? deps_.hub() : nullptr;
  if (!source || !folder || !hub) throw AIError::loadFailed("This model can't be downloaded.");
  std::error_code ec;
  // The user's alone, as every file of theirs; the marker replaces whatever holds its name. Each
  // folder from the cache's own (above the models' root) down to the model's is a real one: a link
  // planted on the way is refused, never followed.
  try {
    fs::path at = files.roots().mlxModels->parent_path();
    platform::makePrivateFolder(at, platform::LooseFolder::tightenRefusingLinks);
    for (const auto& name : folder->lexically_relative(at)) {
      at /= name;
      platform::makePrivateFolder(at, platform::LooseFolder::tightenRefusingLinks);
    }
    platform::writeFileAtomically(*folder / LocalFallbackSelectionPolicy::downloadInProgressMarker, "");
  } catch (const platform::FileError& e) {
    throw AIError::loadFailed(e.errnoValue() == ELOOP
                                  ? "The model folder couldn't be made on this computer: a folder on its way is a link, "
                                    "which Murmory does not follow."
                                  : "The model folder couldn't be made on this computer.");
  }
  installProgressReportedAt_ = deps_.clock->now();
  recordDownloadProgress(0, generation);

  // The download and its stall watchdog: the watchdog cancels the download when no progress came
  // for the limit, and the download's cancellation then reads as the stall.
  auto downloadCancel = std::make_shared<asio::cancellation_signal>();
  auto stalled = std::make_shared<bool>(false);
  auto weak = weak_from_this();
  auto executor = deps_.executor;
  std::string repository = source->repository;
  std::string revision = source->revision;
  std::vector<std::string> globs{source->file};
  auto progress = [weak, executor, generation](platform::HubProgress report) {
    double fraction = report.totalBytes ? static_cast<double>(report.completedBytes) / static_cast<double>(report.totalBytes) : 0;
    asio::post(executor, [weak, generation, fraction] {
      if (auto self = weak.lock()) self->recordDownloadProgress(fraction, generation);
    });
  };
  auto watchdogCancel = std::make_shared<asio::cancellation_signal>();
  // A spawned coroutine's cancellation state lives in its signal: the frame holds the signal.
  auto watchdog = [](std::shared_ptr<AIService> self, std::uint64_t generation, std::shared_ptr<bool> stalled,
                     std::shared_ptr<asio::cancellation_signal> downloadCancel,
                     std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
    auto limit = seconds(self->deps_.configuration.stallLimitSeconds);
    while (true) {
      co_await self->deps_.clock->sleep(seconds(self->deps_.configuration.stallCheckSeconds));
      if (self->installGeneration_ == generation && self->deps_.clock->now() - self->installProgressReportedAt_ > limit) {
        *stalled = true;
        downloadCancel->emit(asio::cancellation_type::terminal);
        co_return;
      }
    }
  };
  auto watch = watchdog(shared_from_this(), generation, stalled, downloadCancel, watchdogCancel);
  platform::spawn(executor, std::move(watch), asio::bind_cancellation_slot(watchdogCancel->slot(), asio::detached));
  // cancelModelInstall reaches the download through this signal.
  downloadCancel_ = downloadCancel;
  auto pins = ModelPins::standard.filePins(source->repository, {source->file});
  // The text-embedding model carries its own pin: its file is held to that size and digest.
  const EmbeddingModelEntry& embedding = deps_.embeddingModel;
  if (modelId == embedding.id) pins = {{embedding.source.file, embedding.bytes, embedding.sha256}};
  // The detached download holds its client: the client must outlive it.
  auto holding = [](std::shared_ptr<platform::HubClient>, asio::awaitable<void> work) -> asio::awaitable<void> {
    co_await std::move(work);
  };
  auto download = holding(hub, hub->download(std::move(repository), std::move(revision), std::move(globs), *folder,
                                             std::move(progress), std::move(pins)));
  auto error = co_await awaitDetached(executor, std::move(download), downloadCancel->slot());
  downloadCancel_.reset();
  watchdogCancel->emit(asio::cancellation_type::terminal);
  // Whatever the outcome, no download of ours writes here any more. The folder's manifest, written
  // only once every file is verified, keeps a partial download from counting as a model; a marker
  // left behind would hide one the user places here by hand.
  fs::remove(*folder / LocalFallbackSelectionPolicy::downloadInProgressMarker, ec);
  if (*stalled)
    throw AIError::loadFailed("The download stopped making progress. Check your internet connection and try again.");
  if (error) std::rethrow_exception(error);
  if (installCancelled_) throw platform::UrlError(platform::UrlErrorCode::cancelled, "cancelled");
  if (!files.isModelCached(modelId)) throw AIError::loadFailed("The download didn't finish. Try again.");
}

void AIService::recordDownloadProgress(double fraction, std::uint64_t generation) {
  if (embeddingDownloadProgress_) {
    if (generation != installGeneration_) return;
    if (fraction > *embeddingDownloadProgress_ || fraction == 0) installProgressReportedAt_ = deps_.clock->now();
    embeddingDownloadProgress_ = fraction;
    return;
  }
  if (generation != installGeneration_ || !modelInstall_ || modelInstall_->loading) return;
  // A report of the same bytes again is not progress: a silent connection must still stall out.
  if (fraction > modelInstall_->progress || fraction == 0) installProgressReportedAt_ = deps_.clock->now();
  modelInstall_->progress = fraction;
  if (LocalFallbackSelectionPolicy::downloadProgressReplacesStatus(provider_, isEnabled(), activeLocalBackend_, status_))
    status_ = AIStatus::downloading(fraction, displayName(modelInstall_->modelId));
}

asio::awaitable<void> AIService::settleStatusAfterInstall(const std::string&, const std::string& displayName,
                                                          std::optional<std::string> failureMessage) {
  if (status_.kind != AIStatus::Kind::downloading || status_.modelName != displayName) co_return;
  if (isEnabled() && provider_ == Provider::localMLX) {
    if (activeLocalBackend_) co_return;
    auto token = co_await beginActivation();
    if (!token) co_return;
    try {
      co_await activateAutomaticLocalBackend(*token, false);
    } catch (...) {
      // The activation says why in its status; a cancellation ends this too.
      platform::rethrowIfCancellation(std::current_exception());
    }
    if (failureMessage && isCurrent(*token) && status_.kind == AIStatus::Kind::fallbackDownloadRequired)
      status_ = AIStatus::error(*failureMessage);
    co_return;
  }
  status_ = AIStatus::notConfigured();
}

// ---- Deletion, clearing, termination ----

asio::awaitable<std::int64_t> AIService::deleteModel(std::string modelId) {
  if (isTerminating_) co_return 0;
  if (!ModelRegistry::isValidModelId(modelId) || !ModelRegistry::model(modelId)) {
    logger_.debug("[AIService] deleteModel refused '{}': not a model in the catalog", modelId);
    throw LocalModelChangeError(LocalModelChangeErrorCode::notInCatalog);
  }
  if (modelInstall_ || installRunning_) throw LocalModelChangeError(LocalModelChangeErrorCode::downloadRunning);
  co_await waitWhileBusy();
  if (isTerminating_) co_return 0;
  if (modelInstall_ || installRunning_) throw LocalModelChangeError(LocalModelChangeErrorCode::downloadRunning);
  isChangingModel_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{isChangingModel_};

  bool isSelected = config_.selectedModelId == modelId;
  bool mustUnload = loadedModelId_ == modelId || (isSelected && activeLocalBackend_ == LocalAIBackendKind::mlxFallback);
  bool takeOver = mustUnload || (isSelected && provider_ == Provider::localMLX && isEnabled());
  std::optional<std::uint64_t> takenToken;
  if (takeOver) {
    for (int attempt = 0; attempt < deps_.configuration.activationAttempts && !takenToken; ++attempt) {
      if (isTerminating_) co_return 0;
      auto token = co_await beginActivation();
      if (!token || !isCurrent(*token)) continue;
      if (mustUnload) {
        cancelAutoUnload();
        bool released = co_await unloadMLXModel(*token);
        if (!released) continue;
      }
      takenToken = token;
    }
    if (!takenToken) {
      logger_.debug("[AIService] deleteModel of '{}' stopped: AI kept starting newer activations", pub(modelId));
      throw LocalModelChangeError(LocalModelChangeErrorCode::busy);
    }
  }
  auto files = &files_;
  auto ids = catalogIds(false);
  auto remove = [files, modelId, ids] { return files->removeModel(modelId, ids); };
  auto removal = co_await platform::offload(std::move(remove));
  if (lastModelInstallFailure_ && lastModelInstallFailure_->modelId == modelId) lastModelInstallFailure_.reset();
  setFailedToLoad(modelId, false);
  if (config_.selectedModelId == modelId) {
    auto supported = catalogIds(true);
    auto remaining = supported;
    remaining.erase(std::remove(remaining.begin(), remaining.end(), modelId), remaining.end());
    auto next = LocalFallbackSelectionPolicy::selectionAfterDeleting(
        modelId, config_.selectedModelId, remaining, ModelRegistry::supportedDefaultModel().id,
        [this](const std::string& id) { return files_.isModelCached(id); },
        [this](const std::string& id) { return modelsThatFailedToLoad_.count(id) > 0; });
    if (next != config_.selectedModelId) {
      config_.selectedModelId = next;
      co_await saveConfig();
      logger_.debug("[AIService] Deleted the selected fallback; selected '{}'", pub(next));
    }
  }
  if (takenToken && isCurrent(*takenToken) && provider_ == Provider::localMLX && isEnabled())
    co_await activateAutomaticLocalBackend(*takenToken, false);
  if (removal.firstError) throw platform::Error(0, "Couldn't delete the model's files: " + *removal.firstError);
  co_return removal.freedBytes;
}

asio::awaitable<std::int64_t> AIService::clearAllModels() {
  logger_.info("Clearing all downloaded AI models");
  if (installRunning_) {
    cancelModelInstall();
    while (installRunning_ && !isTerminating_) co_await deps_.clock->sleep(seconds(deps_.configuration.busyPollSeconds));
  }
  co_await waitWhileBusy();
  if (isTerminating_) co_return 0;
  isChangingModel_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{isChangingModel_};
  auto token = co_await beginActivation();
  if (!token) co_return 0;
  if (activeLocalBackend_ == LocalAIBackendKind::mlxFallback || loadedModelId_) {
    bool released = co_await unloadModel(*token);
    if (!released) {
      logger_.debug("[AIService] clearAllModels aborted because a newer activation started");
      co_return 0;
    }
  }
  auto files = &files_;
  auto ids = catalogIds(false);
  auto clearFiles = [files, ids] { return files->clearAll(ids); };
  auto removal = co_await platform::offload(std::move(clearFiles));
  config_.selectedModelId = ModelRegistry::supportedDefaultModel().id;
  co_await saveConfig();
  lastModelInstallFailure_.reset();
  for (auto id : std::set<std::string>(modelsThatFailedToLoad_)) setFailedToLoad(id, false);
  logger_.info("Cleared {} bytes of AI models", removal.freedBytes);
  if (provider_ == Provider::localMLX && isEnabled() && isCurrent(*token)) {
    try {
      co_await activateAutomaticLocalBackend(*token, false);
    } catch (...) {
      // The activation says why in its status; a cancellation ends this too.
      platform::rethrowIfCancellation(std::current_exception());
    }
  }
  co_return removal.freedBytes;
}

asio::awaitable<void> AIService::prepareForTermination() {
  if (isTerminating_) co_return;
  isTerminating_ = true;
  logger_.debug("[AIService] prepareForTermination: releasing MLX resources...");
  cancelAutoUnload();
  installCancelled_ = true;
  if (downloadCancel_) downloadCancel_->emit(asio::cancellation_type::terminal);
  // The index's background work ends first: it embeds on the model thread and writes the store.
  if (auto embeddings = embeddingEngine_) embeddings->stop();
  if (auto pipeline = ragPipeline_) {
    try {
      co_await pipeline->shutdown();
    } catch (const std::exception& e) {
      logger_.error("[AIService] prepareForTermination: closing the index failed: {}", platform::failure(e));
    }
  }
  if (!deps_.front) co_return;
  auto token = ++latestActivationToken_;
  bool claimed = co_await deps_.front->claimBackendActivation(token);
  if (!claimed) {
    logger_.debug("[AIService] prepareForTermination: terminal engine claim was rejected");
    co_return;
  }
  bool released = co_await deps_.front->unload(token);
  if (released) {
    model_.reset();
    loadedModelId_.reset();
    activeLocalBackend_.reset();
    status_ = AIStatus::notConfigured();
    logger_.debug("[AIService] prepareForTermination: complete");
  } else {
    logger_.debug("[AIService] prepareForTermination: versioned engine unload was rejected");
  }
}

// ---- Automatic unload ----

ServiceClock::Duration AIService::autoUnloadPeriod() const {
  auto minutes = std::clamp<std::int64_t>(config_.autoUnloadMinutes, 0, deps_.configuration.maxAutoUnloadMinutes);
  return std::chrono::duration_cast<ServiceClock::Duration>(std::chrono::minutes(minutes));
}

void AIService::cancelAutoUnload() {
  if (autoUnloadCancel_) autoUnloadCancel_->emit(asio::cancellation_type::terminal);
  autoUnloadCancel_.reset();
}

void AIService::resetInactivityTimer() {
  lastActivityTime_ = deps_.clock->now();
  if (!isTerminating_ && activeLocalBackend_ == LocalAIBackendKind::mlxFallback && config_.autoUnloadEnabled &&
      config_.autoUnloadMinutes >= 1)
    startAutoUnloadTimer(autoUnloadPeriod());
  else
    cancelAutoUnload();
}

void AIService::startAutoUnloadTimer(ServiceClock::Duration period) {
  cancelAutoUnload();
  if (isTerminating_ || config_.autoUnloadMinutes < 1) return;
  autoUnloadCancel_ = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<AIService> weak = weak_from_this();
  auto clock = deps_.clock;
  auto timer = [](std::weak_ptr<AIService> weak, std::shared_ptr<ServiceClock> clock, ServiceClock::Duration period,
                  std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
    co_await clock->sleep(period);
    if (auto self = weak.lock()) co_await self->autoUnloadIfIdle();
  };
  auto work = timer(weak, clock, period, autoUnloadCancel_);
  platform::spawn(deps_.executor, std::move(work), asio::bind_cancellation_slot(autoUnloadCancel_->slot(), asio::detached));
}

asio::awaitable<void> AIService::autoUnloadIfIdle() {
  auto token = latestActivationToken_;
  if (isTerminating_) co_return;
  if (generationActivity_ > 0) {
    logger_.debug("[AIService] Auto-unload skipped - actively processing");
    startAutoUnloadTimer(autoUnloadPeriod());
    co_return;
  }
  if (activeLocalBackend_ != LocalAIBackendKind::mlxFallback || !model_) co_return;
  auto idle = deps_.clock->now() - lastActivityTime_;
  auto threshold = autoUnloadPeriod();
  if (idle < threshold) {
    startAutoUnloadTimer(threshold - idle);
    co_return;
  }
  auto name = displayName(loadedModelId_.value_or(config_.selectedModelId));
  logger_.info("Auto-unloading model to save memory after {} minutes of inactivity",
               std::chrono::duration_cast<std::chrono::minutes>(idle).count());
  bool released = co_await unloadMLXModel(token);
  if (!released) {
    logger_.debug("[AIService] Auto-unload became stale; newer activation owns final state");
    co_return;
  }
  if (!isCurrent(token)) co_return;
  status_ = AIStatus::unloadedToSaveMemory(name);
}

asio::awaitable<void> AIService::setAutoUnload(bool enabled, std::int64_t minutes) {
  config_.autoUnloadEnabled = enabled;
  config_.autoUnloadMinutes = std::max<std::int64_t>(minutes, 0);
  co_await saveConfig();
  logger_.debug("[AIService] Auto-unload configured: enabled={}, minutes={}", enabled, minutes);
  if (enabled && minutes >= 1 && activeLocalBackend_ == LocalAIBackendKind::mlxFallback) {
    if (status_.kind == AIStatus::Kind::ready) resetInactivityTimer();
  } else {
    cancelAutoUnload();
  }
}

asio::awaitable<void> AIService::reloadModelIfNeeded() {
  for (int attempt = 0; attempt < deps_.configuration.activationAttempts; ++attempt) {
    co_await waitWhileBusy();
    if (isTerminating_ || activeLocalBackend_ != LocalAIBackendKind::mlxFallback) co_return;
    auto resolution = resolveFallbackForUse();
    bool known = resolution.kind == LocalFallbackSelectionPolicy::Resolution::Kind::downloaded;
    bool asleep = status_.kind == AIStatus::Kind::unloadedToSaveMemory;
    if (!(known && asleep) && model_) co_return;
    if (!((known && (asleep || status_.kind == AIStatus::Kind::notConfigured)) || (!known && asleep))) co_return;
    auto token = co_await beginActivation();
    if (!token) {
      if (isTerminating_) co_return;
      continue;
    }
    if (known)
      co_await activateLocalModel(resolution.modelId, *token);
    else
      co_await activateAutomaticLocalBackend(*token, false);
    if (isCurrent(*token)) co_return;
  }
}

// ---- Generation ----

class AIService::CountedGeneration {
 public:
  explicit CountedGeneration(AIService& service) : service_(service) { ++service_.generationActivity_; }
  ~CountedGeneration() {
    service_.generationActivity_ = std::max<std::int64_t>(0, service_.generationActivity_ - 1);
    service_.resetInactivityTimer();
  }
  CountedGeneration(const CountedGeneration&) = delete;
  CountedGeneration& operator=(const CountedGeneration&) = delete;

 private:
  AIService& service_;
};

asio::awaitable<void> AIService::enterGeneration() {
  resetInactivityTimer();
  co_await reloadModelIfNeeded();
}

asio::awaitable<bool> AIService::failoverToCachedFallbackIfPermitted(std::exception_ptr error, bool hasEmittedOutput) {
  const auto resolution = resolveFallbackForUse();
  if (resolution.kind != LocalFallbackSelectionPolicy::Resolution::Kind::downloaded ||
      modelsThatFailedToLoad_.count(resolution.modelId) > 0)
    co_return false;
  if (activeLocalBackend_ != LocalAIBackendKind::appleFoundationModels || hasEmittedOutput) co_return false;
  bool allowed = false;
  try {
    std::rethrow_exception(error);
  } catch (const AppleFoundationModelBackendError& e) {
    allowed = e.allowsMLXFallback();
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  if (!allowed) co_return false;
  logger_.debug("[AIService] Pre-output failover: Apple error '{}' → MLX fallback '{}'", platform::failure(error),
                pub(resolution.modelId));
  auto token = co_await beginActivation();
  if (!token) co_return false;
  std::optional<platform::Failure> activationFailure;
  try {
    co_await activateLocalModel(resolution.modelId, *token);
  } catch (const std::exception& e) {
    activationFailure = platform::failure(e);
  }
  if (activationFailure) {
    logger_.debug("[AIService] Failover activation of MLX fallback failed: {}", *activationFailure);
    co_return false;
  }
  co_return activeLocalBackend_ == LocalAIBackendKind::mlxFallback;
}

asio::awaitable<void> AIService::directGenerate(GenerationRequest request, std::function<void(std::string_view)> onPiece) {
  logger_.debug("[AIService.directGenerate] Prompt length: {}, Context length: {}",
                platform::unicode::characterCount(request.prompt), platform::unicode::characterCount(request.context));
  co_await enterGeneration();
  CountedGeneration counted(*this);
  logger_.debug("[AIService.directGenerate] Calling llmEngine.generateStream...");
  bool delivered = false;
  auto forward = [&delivered, &onPiece](std::string_view piece) {
    if (!piece.empty()) delivered = true;
    onPiece(piece);
  };
  std::exception_ptr failure;
  try {
    auto attempt = request;
    std::function<void(std::string_view)> sink = forward;
    co_await deps_.front->generate(std::move(attempt), std::move(sink));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const bool retry = co_await failoverToCachedFallbackIfPermitted(failure, delivered);
  if (!retry) std::rethrow_exception(failure);
  logger_.debug("[AIService.directGenerate] Retrying on cached MLX fallback after Apple error: {}",
                platform::failure(failure));
  std::function<void(std::string_view)> sink = forward;
  co_await deps_.front->generate(std::move(request), std::move(sink));
}

asio::awaitable<std::string> AIService::directGenerateText(GenerationRequest request) {
  std::string text;
  auto append = [&text](std::string_view piece) { text.append(piece); };
  co_await directGenerate(std::move(request), append);
  co_return text;
}

// ---- Chat and retrieval ----

namespace {

// Passes every chunk on; `emitted` becomes true after each one, an empty one too.
asio::awaitable<void> forwardChunks(TextStream& from, const TextStreamContinuation& to, bool& emitted) {
  while (true) {
    std::optional<std::string> chunk = co_await from.next();
    if (!chunk) co_return;
    to.yield(std::move(*chunk));
    emitted = true;
  }
}

std::string filterDescription(std::optional<std::int64_t> recordingId) {
  return recordingId ? "Optional(" + std::to_string(*recordingId) + ")" : "nil";
}

}  // namespace

struct AIService::AgentChatRequest {
  std::string query;
  std::string sessionId;
  std::optional<std::int64_t> recordingFilter;
  LLMGenerationTask task;
  LLMExecutionMode executionMode;
  GenerationParameters parameters;
  SummaryBrief summaryBrief;
  std::shared_ptr<AnswerSources> sources;
};

void AIService::startStream(std::function<asio::awaitable<void>()> work, const TextStreamContinuation& continuation) {
  auto onDone = [continuation](std::exception_ptr error) { continuation.finish(error); };
  auto task = platform::Task::spawn(deps_.executor, std::move(work), std::move(onDone));
  // A generation nobody reads any more would hold the one local model for minutes.
  continuation.onTermination([task]() mutable { task.cancel(); });
}

TextStream AIService::chat(std::string query, std::optional<std::int64_t> recordingId, std::string sessionId) {
  TextStreamPair pair = TextStreamPair::make();
  auto work = [self = shared_from_this(), query = std::move(query), recordingId, sessionId = std::move(sessionId),
               out = pair.continuation]() -> asio::awaitable<void> {
    co_await self->runChat(query, recordingId, sessionId, out);
  };
  startStream(std::move(work), pair.continuation);
  return std::move(pair.stream);
}

asio::awaitable<void> AIService::runChat(const std::string& query, std::optional<std::int64_t> recordingId,
                                         const std::string& sessionId, const TextStreamContinuation& out) {
  co_await enterGeneration();
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!isReady() || !pipeline) throw AIError::notInitialized();
  CountedGeneration counted(*this);
  TextStream answer = pipeline->chat(query, sessionId, recordingId, true, true, LLMGenerationTask::chat,
                                     LLMExecutionMode::interactive, GenerationParameters::chat);
  bool emitted = false;
  co_await forwardChunks(answer, out, emitted);
  out.finish();
}

TextStream AIService::agentChat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                                LLMGenerationTask task, LLMExecutionMode executionMode, GenerationParameters parameters,
                                SummaryBrief summaryBrief, std::shared_ptr<AnswerSources> sources) {
  logger_.debug("[AIService.agentChat] Query: '{}', Filter: {}", query, pub(filterDescription(recordingFilter)));
  TextStreamPair pair = TextStreamPair::make();
  auto request = std::make_shared<AgentChatRequest>(AgentChatRequest{std::move(query), std::move(sessionId),
                                                                     recordingFilter, task, executionMode,
                                                                     std::move(parameters), std::move(summaryBrief),
                                                                     std::move(sources)});
  auto work = [self = shared_from_this(), request, out = pair.continuation]() -> asio::awaitable<void> {
    co_await self->runAgentChat(*request, out);
  };
  startStream(std::move(work), pair.continuation);
  return std::move(pair.stream);
}

asio::awaitable<void> AIService::runAgentChat(const AgentChatRequest& request, const TextStreamContinuation& out) {
  co_await enterGeneration();
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!pipeline) {
    logger_.debug("[AIService.agentChat] ERROR: ragPipeline is nil");
    throw AIError::notInitialized();
  }
  CountedGeneration counted(*this);
  logger_.debug("[AIService.agentChat] Calling pipeline.agentChat...");
  auto ask = [&](bool persistUserMessage) {
    return pipeline->agentChat(request.query, request.sessionId, request.recordingFilter, persistUserMessage,
                               request.task, request.executionMode, request.parameters, request.summaryBrief,
                               request.sources);
  };
  bool emitted = false;
  std::exception_ptr failure;
  try {
    TextStream answer = ask(true);
    co_await forwardChunks(answer, out, emitted);
    out.finish();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const bool retry = co_await failoverToCachedFallbackIfPermitted(failure, emitted);
  if (!retry) std::rethrow_exception(failure);
  logger_.debug("[AIService.agentChat] Retrying on cached MLX fallback after Apple error: {}", platform::failure(failure));
  // The question was stored by the first attempt.
  TextStream again = ask(false);
  co_await forwardChunks(again, out, emitted);
  out.finish();
}

asio::awaitable<std::optional<LongMeetingResult>> AIService::generateMeetingContent(MeetingContentRequest request) {
  co_await enterGeneration();
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!pipeline) {
    logger_.debug("[AIService.generateMeetingContent] ERROR: ragPipeline is nil");
    throw AIError::notInitialized();
  }
  CountedGeneration counted(*this);
  std::exception_ptr failure;
  try {
    MeetingContentRequest first = request;
    std::optional<LongMeetingResult> result = co_await pipeline->generateMeetingContent(std::move(first));
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  const bool retry = co_await failoverToCachedFallbackIfPermitted(failure, false);
  if (!retry) std::rethrow_exception(failure);
  logger_.debug("[AIService.generateMeetingContent] Retrying on cached MLX fallback after Apple error: {}",
                platform::failure(failure));
  // The whole long-meeting run starts again: its callback and progress may come a second time.
  std::optional<LongMeetingResult> result = co_await pipeline->generateMeetingContent(std::move(request));
  co_return result;
}

asio::awaitable<void> AIService::indexRecording(db::Recording recording, db::Transcript transcript,
                                                std::vector<db::TranscriptSegment> segments) {
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!pipeline) throw AIError::notInitialized();
  co_await pipeline->indexRecording(std::move(recording), std::move(transcript), std::move(segments));
  co_await refreshIndexingStatus();
}

asio::awaitable<void> AIService::indexRecordingSummary(std::int64_t recordingId) {
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!pipeline) {
    logger_.debug("[AIService] indexRecordingSummary: ragPipeline is nil, skipping");
    co_return;
  }
  co_await pipeline->indexRecordingSummary(recordingId);
}

asio::awaitable<void> AIService::rebuildIndex() {
  logger_.debug("[AIService] rebuildIndex called, isInitialized: {}, ragPipeline: {}", isInitialized_,
                ragPipeline_ != nullptr);
  if (!isInitialized_) {
    logger_.debug("[AIService] Not initialized, calling initialize() first...");
    co_await initialize();
  }
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!pipeline) {
    logger_.debug("[AIService] ERROR: ragPipeline is nil");
    throw AIError::notInitialized();
  }
  logger_.debug("[AIService] Calling pipeline.rebuildIndex()...");
  co_await pipeline->rebuildIndex();
  logger_.debug("[AIService] rebuildIndex completed");
  co_await refreshIndexingStatus();
}

asio::awaitable<void> AIService::refreshIndexingStatus() {
  // Read again: the pipeline may have come or gone while an earlier await ran.
  std::shared_ptr<RAGPipeline> pipeline = ragPipeline_;
  if (!pipeline) co_return;
  const std::set<std::int64_t> indexed = co_await pipeline->indexedRecordings();
  indexedRecordingsCount_ = static_cast<std::int64_t>(indexed.size());
}

// ---- Screen labels and key details ----

GenerationRequest generationRequest(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    const GenerationParameters& parameters, LLMGenerationTask task,
                                    LLMExecutionMode executionMode) {
  GenerationRequest request;
  request.prompt = std::move(prompt);
  request.context = std::move(context);
  request.systemPrompt = std::move(systemPrompt);
  request.maxTokens = static_cast<int>(std::clamp<std::int64_t>(parameters.maxTokens, 0, 1 << 20));
  request.temperature = parameters.temperature;
  request.topP = parameters.topP;
  request.stopSequences = parameters.stopSequences;
  request.includeUserContext = parameters.includeUserContext;
  request.task = task;
  request.executionMode = executionMode;
  return request;
}

namespace {

asio::awaitable<std::int64_t> countOn(std::shared_ptr<SummarizerEngine> measure, std::string text) {
  const std::int64_t tokens = co_await measure->tokenCount(std::move(text));
  co_return tokens;
}

asio::awaitable<std::int64_t> capacityOn(std::shared_ptr<SummarizerEngine> measure, std::string prompt,
                                         std::optional<std::string> systemPrompt, GenerationParameters parameters,
                                         LLMGenerationTask task) {
  std::vector<Message> noHistory;
  const std::int64_t room = co_await measure->contextCapacity(std::move(prompt), std::move(systemPrompt),
                                                              std::move(noHistory), std::move(parameters), task);
  co_return std::max<std::int64_t>(room, 0);
}

}  // namespace

asio::awaitable<bool> AIService::readyForShortRequests() {
  auto readiness = generationReadiness();
  if (readiness.kind == GenerationReadiness::Kind::unavailable &&
      readiness.reason == GenerationReadiness::Reason::notConfigured) {
    try {
      co_await ensureReadyForInference();
    } catch (const std::exception& e) {
      logger_.debug("[AIService] Getting ready for a short request failed: {}", platform::failure(e));
    }
    readiness = generationReadiness();
  }
  co_return readiness.kind == GenerationReadiness::Kind::ready;
}

asio::awaitable<std::optional<KeyDetailModel>> AIService::textModel(LLMGenerationTask task) {
  auto measure = deps_.measure;
  if (!measure) co_return std::nullopt;
  const std::optional<SummarizerEngine::BackendKind> backend = co_await measure->currentBackend();
  if (!backend) co_return std::nullopt;
  KeyDetailModel model;
  model.runsOnDevice = SummarizerEngine::isLocal(backend);
  model.countTokens = [measure](const std::string& text) { return countOn(measure, text); };
  model.capacity = [measure, task](const std::string& prompt, const std::string& systemPrompt,
                                   const GenerationParameters& parameters) {
    return capacityOn(measure, prompt, systemPrompt, parameters, task);
  };
  std::weak_ptr<AIService> weak = weak_from_this();
  model.generate = [weak, executor = deps_.executor, task, onDevice = model.runsOnDevice](
                       const std::string& prompt, const std::string& context, const std::string& systemPrompt,
                       const GenerationParameters& parameters) {
    auto request = generationRequest(prompt, context, systemPrompt, parameters, task, LLMExecutionMode::background);
    // Runs on the service's executor whoever asks; the asker leaving cancels the generation.
    return asio::co_spawn(executor, generateForRecord(weak, std::move(request), onDevice), asio::use_awaitable);
  };
  co_return model;
}

asio::awaitable<std::string> AIService::generateForRecord(std::weak_ptr<AIService> weak, GenerationRequest request,
                                                          bool runsOnDevice) {
  auto service = weak.lock();
  if (!service) throw AIError::notInitialized();
  if (runsOnDevice) {
    // The asker did not mask what it sends: it may only go to a model on this machine.
    auto measure = service->deps_.measure;
    const std::optional<SummarizerEngine::BackendKind> backend = co_await measure->currentBackend();
    if (!SummarizerEngine::isLocal(backend)) throw AIError::notInitialized();
  }
  std::string text = co_await service->directGenerateText(std::move(request));
  co_return text;
}

asio::awaitable<std::optional<KeyDetailModel>> AIService::keyDetailModel() {
  const bool ready = co_await readyForShortRequests();
  if (!ready) {
    logger_.info("Key details: AI isn't ready, named from the screen for now");
    co_return std::nullopt;
  }
  resetInactivityTimer();
  try {
    co_await reloadModelIfNeeded();
  } catch (const std::exception& e) {
    logger_.debug("[AIService] Key details: waking the model failed: {}", platform::failure(e));
    co_return std::nullopt;
  }
  auto model = co_await textModel(LLMGenerationTask::chat);
  co_return model;
}

asio::awaitable<std::optional<KeyDetailModel>> AIService::screenLabelModel() {
  const bool ready = co_await readyForShortRequests();
  if (!ready) {
    logger_.info("Screen labels: AI isn't ready, captions wait for a later try");
    co_return std::nullopt;
  }
  resetInactivityTimer();
  try {
    co_await reloadModelIfNeeded();
  } catch (const std::exception& e) {
    logger_.debug("[AIService] Screen labels: waking the model failed: {}", platform::failure(e));
    co_return std::nullopt;
  }
  auto model = co_await textModel(LLMGenerationTask::title);
  co_return model;
}

asio::awaitable<std::int64_t> AIService::labelScreenCaptures(std::int64_t recordingId,
                                                             std::shared_ptr<db::DatabaseManager> database) {
  auto read = [database, recordingId] { return database->screenCaptures(recordingId); };
  const std::vector<db::StoredScreenCapture> captures = co_await platform::offload(std::move(read));
  const bool waiting = std::any_of(captures.begin(), captures.end(),
                                   [](const auto& c) { return c.record.featured && !c.record.label; });
  if (!waiting) co_return 0;
  const bool ready = co_await readyForShortRequests();
  if (!ready) {
    logger_.info("Screen labels: AI isn't ready, recording {} waits for a later try", platform::pub(recordingId));
    co_return 0;
  }
  resetInactivityTimer();
  co_await reloadModelIfNeeded();
  const std::optional<KeyDetailModel> model = co_await textModel(LLMGenerationTask::title);
  if (!model) throw AIError::notInitialized();
  const ScreenCaptureLabeler labeler(ScreenCaptureLabeler::Configuration::standard);
  const int labelled = co_await ScreenCaptures::label(recordingId, *database, *model, labeler);
  co_return labelled;
}

}  // namespace murmory::ai
