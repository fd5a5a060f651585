#include "App/Processing/PostRecordingProcessing.h"

#include <asio/experimental/as_tuple.hpp>

#include "App/Processing/SlidesAppBridge.h"

#include <set>

#include "App/Coordinator/MeetingRosterAppBridge.h"
#include "App/Processing/LiveAIServices.h"
#include "App/Processing/ProcessingQueueTranscriptions.h"
#include "App/Processing/ReconciledActionItemRows.h"
#include "App/Processing/RecordingGeneration.h"
#include "App/UserNotices.h"
#include "Database/VideoMuxActivity.h"
#include "Intelligence/AccountManager.h"
#include "Intelligence/RAG/EmbeddingEngine.h"
#include "Intelligence/RAG/LocalRAGPipeline.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/Runtime/TextEmbedder.h"
#include "UI/RecordingState.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "Platform/Concurrency.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/HubClient.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;

namespace {

// A service the shell reports in `murmory status` and lets stop at quit.
class ComposedService final : public BackgroundService {
 public:
  using Step = std::function<asio::awaitable<void>()>;
  ComposedService(std::string name, bool available, Step stop, Step prepare)
      : name_(std::move(name)), available_(available), stop_(std::move(stop)), prepare_(std::move(prepare)) {}
  std::string name() const override { return name_; }
  bool isAvailable() const override { return available_; }
  asio::awaitable<void> stopStartingWork() override {
    if (stop_) co_await stop_();
  }
  asio::awaitable<void> prepareForTermination() override {
    if (prepare_) co_await prepare_();
  }

 private:
  std::string name_;
  bool available_;
  Step stop_;
  Step prepare_;
};

// The AI service as the shell sees it: its quit step, its model's state in `murmory status` ("damaged"
// for a local model whose file failed its digest), and the local model install `murmory ai install`
// asks for, as the settings screen's Download button does.
class AIServiceBackground final : public BackgroundService {
 public:
  AIServiceBackground(std::shared_ptr<ai::AIService> ai, asio::any_io_executor executor,
                      std::function<asio::awaitable<void>()> prepare)
      : ai_(std::move(ai)), executor_(std::move(executor)), prepare_(std::move(prepare)) {}
  std::string name() const override { return "AI service"; }
  bool isAvailable() const override { return ai_ != nullptr; }
  asio::awaitable<void> prepareForTermination() override { co_await prepare_(); }

  std::string statusField() const override {
    if (!ai_) return {};
    return "AI-model=" + modelState();
  }

  // Chat: ready with how much of the library is indexed (and the fill's progress), starting, or why
  // it is off.
  std::string statusPhrase() const override {
    if (!ai_ || !ai_->offersChat()) return {};
    const auto state = ai_->retrievalState();
    using Kind = ai::RetrievalState::Kind;
    switch (state.kind) {
      case Kind::ready: {
        std::string phrase = "chat: ready, " + std::to_string(state.index.indexedRecordings) + " of " +
                             std::to_string(state.index.transcribedRecordings) + " recordings indexed";
        if (state.index.filling)
          phrase += ", indexing " + std::to_string(state.index.fillDone) + " of " + std::to_string(state.index.fillTotal);
        return phrase;
      }
      case Kind::starting: return "chat: " + state.reason;
      case Kind::off:
      case Kind::unavailable: return "chat: off, " + state.reason;
    }
    return {};
  }

  asio::awaitable<ShellReply> installModel() override {
    using Kind = ai::AIStatus::Kind;
    if (!ai_) co_return ShellReply::refused("the AI service is not part of this build");
    if (ai_->isTerminating()) co_return ShellReply::refused("Murmory is quitting");
    if (!ai_->isEnabled()) co_return ShellReply::refused("AI is switched off in the settings");
    // Looking may hash the model's file: off the main loop, before the state is read.
    auto installed = [ai = ai_] { return ai->embeddingModelInstalled(); };
    const bool embeddingOnDisk = co_await platform::offload(std::move(installed));
    if (ai_->modelInstall() || ai_->retrievalState().reason.starts_with("downloading"))
      co_return ShellReply::refused("a model install is already running");
    const auto& embedding = ai_->embeddingModel();
    const std::string licence = embedding.displayName + " for chat is under the " + embedding.licence;
    // Chat is down when its model is missing, and also when the model came onto the disk after the
    // launch (placed by hand): the install then only brings chat up on it.
    const bool chatDown = ai_->offersChat() && ai_->retrievalState().kind == ai::RetrievalState::Kind::unavailable;
    const bool needsEmbeddings = ai_->offersChat() && !embeddingOnDisk;
    const auto kind = ai_->status().kind;
    auto ai = ai_;
    if (kind == Kind::ready || kind == Kind::unloadedToSaveMemory || kind == Kind::loading) {
      if (!needsEmbeddings && !chatDown) co_return ShellReply::refused("AI already has a model: " + ai_->status().modelName);
      // Only chat's model is missing (or not yet taken up): it is fetched alone.
      auto fetch = [ai]() -> asio::awaitable<void> { co_await ai->installEmbeddingModel(); };
      platform::spawn(executor_, std::move(fetch), logFailure);
      co_return ShellReply::ok(embeddingOnDisk ? "starting chat on the text-embedding model already on disk"
                                               : "installing the text-embedding model; " + licence);
    }
    struct Outcome {
      bool ended = false;
      bool failed = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto install = [ai]() -> asio::awaitable<void> { co_await ai->installFallbackModel(std::nullopt); };
    // The service records the failure, with its reason, for `murmory status` and logs it.
    platform::spawn(executor_, std::move(install), [outcome](std::exception_ptr error) {
      outcome->ended = true;
      outcome->failed = error != nullptr;
    });
    // Offline, or without the space, the install fails at once, and a host that never answers
    // within the HTTP client's limit: the answer says why. Once bytes flow it goes on in the
    // background, and `murmory status` follows it.
    const auto deadline = std::chrono::steady_clock::now() + installAnswerLimit();
    bool flowing = false;
    while (!outcome->ended && std::chrono::steady_clock::now() < deadline) {
      const auto& running = ai_->modelInstall();
      if ((flowing = running && (running->loading || running->progress > 0))) break;
      asio::steady_timer pause(executor_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    const auto answers = [this] {
      const auto now = ai_->status().kind;
      return now == Kind::ready || now == Kind::unloadedToSaveMemory || now == Kind::loading;
    };
    // The language model came up and only chat's model failed after it: the install is no failure.
    if (outcome->ended && outcome->failed && answers() && !ai_->lastModelInstallFailure())
      co_return ShellReply::ok("installed " + ai_->status().modelName + "; chat: " + ai_->retrievalState().reason);
    if (outcome->ended && outcome->failed) {
      const auto failure = ai_->lastModelInstallFailure();
      co_return ShellReply::refused("the AI model could not be installed: " +
                                    (failure ? failure->message : std::string("the install failed")));
    }
    if (outcome->ended) co_return ShellReply::ok("installed");
    const std::string waiting = flowing ? "" : "; nothing has come from the model host yet (`murmory status` follows it)";
    co_return ShellReply::ok((needsEmbeddings ? "installing; " + licence : "installing") + waiting);
  }

  // Longer than the HTTP client waits for a silent host, so that its failure is the answer.
  static std::chrono::steady_clock::duration installAnswerLimit() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(platform::HttpClientConfiguration::standard.idleTimeout + 15));
  }

 private:
  // The service records the failure for `murmory status`; the log keeps its text.
  static void logFailure(std::exception_ptr error) {
    if (!error) return;
    static const platform::Logger log("App");
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log.error("The AI model install failed: {}", platform::failure(e));
    } catch (...) {
      log.error("The AI model install failed");
    }
  }

  // One word, with the download's percentage while it runs.
  std::string modelState() const {
    using Kind = ai::AIStatus::Kind;
    auto downloading = [](double fraction) { return "downloading-" + std::to_string(static_cast<int>(fraction * 100)) + "%"; };
    if (!ai_->isEnabled()) return "off";
    if (const auto& install = ai_->modelInstall()) return install->loading ? "loading" : downloading(install->progress);
    const auto& status = ai_->status();
    const bool answers = status.kind == Kind::ready || status.kind == Kind::unloadedToSaveMemory || status.kind == Kind::loading;
    if (const auto failure = ai_->lastModelInstallFailure(); !answers && failure) {
      using Reason = ai::ModelInstallFailure::Reason;
      switch (failure->reason) {
        case Reason::offline: return "install-failed-offline";
        case Reason::server: return "install-failed-http-" + std::to_string(failure->httpStatus);
        case Reason::noSpace: return "install-failed-no-space";
        case Reason::damaged: return "install-failed-hash-mismatch";
        case Reason::other: return "install-failed";
      }
    }
    // `murmory ai install` fetches it again.
    if (!answers && ai_->isLocalModelDamaged()) return "damaged";
    switch (status.kind) {
      case Kind::unloadedToSaveMemory: return "unloaded";
      case Kind::downloading: return downloading(status.progress);
      case Kind::loading: return "loading";
      case Kind::ready: return "ready";
      case Kind::error: return "failed";
      case Kind::fallbackDownloadRequired: return "download-required";
      case Kind::notConfigured: return "not-configured";
    }
    return "not-configured";
  }

  std::shared_ptr<ai::AIService> ai_;
  asio::any_io_executor executor_;
  std::function<asio::awaitable<void>()> prepare_;
};

// The transcription engine as the shell sees it: its speech models' state in `murmory status`,
// `murmory models` and the download and its cancel, as the settings screen's speech-model rows.
class TranscriptionEngineBackground final : public BackgroundService {
 public:
  TranscriptionEngineBackground(std::weak_ptr<PostRecordingProcessing> processing, bool available,
                                asio::any_io_executor executor, ai::NetworkPathMonitor* network)
      : processing_(std::move(processing)), available_(available), executor_(std::move(executor)), network_(network) {}
  std::string name() const override { return "transcription engine"; }
  bool isAvailable() const override { return available_; }

  std::string statusField() const override {
    auto self = processing_.lock();
    if (!self || !available_) return {};
    auto word = self->speechModelDownloads()->statusWord();
    return word ? "speech-models=" + *word : std::string();
  }

  asio::awaitable<ShellReply> installModel() override {
    auto self = processing_.lock();
    if (!self || !available_) co_return ShellReply::refused("the transcription engine is not part of this build");
    auto downloads = self->speechModelDownloads();
    if (downloads->isDownloading()) co_return ShellReply::refused("a speech model download is already running");
    // Answered at once: the waiting recordings stay as they are.
    if (!network_->latest().isSatisfied) co_return ShellReply::refused("offline");
    std::weak_ptr<PostRecordingProcessing> weak = processing_;
    auto download = [weak]() -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto downloading = self->speechModels().downloadSpeechModelsNow();
      co_await std::move(downloading);
    };
    platform::spawn(executor_, std::move(download), asio::detached);
    co_return ShellReply::ok("downloading");
  }

  void describeModels(std::function<void(ShellReply)> reply) override {
    auto self = processing_.lock();
    if (!self || !available_) return reply(ShellReply::refused("the transcription engine is not part of this build"));
    std::weak_ptr<PostRecordingProcessing> weak = processing_;
    auto describe = [weak, reply]() -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return reply(ShellReply::refused("Murmory is quitting"));
      auto required = self->requiredSpeechModels(std::nullopt);
      auto describing = self->speechModelDownloads()->describe(std::move(required));
      reply(ShellReply::ok(co_await std::move(describing)));
    };
    platform::spawn(executor_, std::move(describe), [reply](std::exception_ptr error) {
      if (error) reply(ShellReply::refused("the speech models could not be looked at"));
    });
  }

  ShellReply cancelModelInstall() override {
    auto self = processing_.lock();
    if (!self || !self->speechModelDownloads()->cancelDownload()) return ShellReply::refused("no speech model download is running");
    return ShellReply::ok("stopping the speech model download");
  }

 private:
  std::weak_ptr<PostRecordingProcessing> processing_;
  bool available_;
  asio::any_io_executor executor_;
  ai::NetworkPathMonitor* network_;
};

// Without a model store every model counts as there: nothing waits, nothing is fetched.
class NoSpeechModelStore final : public ai::SpeechModelInventory {
 public:
  bool isOnDisk(const ai::SpeechModel&) const override { return true; }
};

// The model hub the downloads go to: "modelHubEndpoint" in the settings (a mirror, or a test's hub
// on loopback), else the public one.
platform::HubClientConfiguration hubConfiguration(const platform::UserDefaults& defaults) {
  platform::HubClientConfiguration configuration;
  if (auto endpoint = defaults.optionalText("modelHubEndpoint"); endpoint && !endpoint->empty()) configuration.endpoint = *endpoint;
  return configuration;
}

// Where generation is asked for while no AI service is composed.
class NoAIService final : public AIServicing {
 public:
  void ensureReadyForInference() override { throw std::runtime_error("the AI service is not available"); }
  GenerationReadiness generationReadiness() override { return {Readiness::unavailable, "the AI service is not available"}; }
  bool isReady() override { return false; }
  bool fallbackDownloadRequired() override { return false; }
  void indexRecording(const db::DatabaseManager::Recording&, const db::DatabaseManager::Transcript&,
                      const std::vector<db::DatabaseManager::TranscriptSegment>&, std::stop_token) override {
    throw std::runtime_error("the AI service is not available");
  }
  void indexRecordingSummary(std::int64_t) override { throw std::runtime_error("the AI service is not available"); }
};

// Chat and retrieval over the shell's one library: the local text-embedding model, held back while a
// recording runs, and the pipeline over the local vector store. Without the model no engine can be
// made, and the AI service says what to do.
ai::RetrievalFactories liveRetrieval(ai::LocalModelFiles::Roots roots, ai::EmbeddingModelEntry entry) {
  ai::RetrievalFactories parts;
  parts.openDatabase = [] { return db::DatabaseManager::shared(); };
  auto recordingHold = std::make_shared<std::optional<platform::ObserverToken>>();
  parts.makeEmbeddingEngine = [roots, entry, recordingHold]() -> std::shared_ptr<ai::EmbeddingEngine> {
    // Its content is held to its pin: a damaged file is no model, and says so.
    auto file = ai::requireEmbeddingModelFile(roots, entry);
    auto configuration = entry.embedderConfiguration();
    auto engine = std::make_shared<ai::TextEmbeddingEngine>(
        "en", entry.label(), [path = file, configuration](std::stop_token stop) {
          return platform::loadLlamaTextEmbedder(path, configuration, std::move(stop));
        });
    std::weak_ptr<ai::TextEmbeddingEngine> weak = engine;
    recordingHold->emplace(ui::RecordingState::shared().isRecording.subscribe([weak](const bool& recording) {
      if (auto held = weak.lock()) held->holdBackgroundWork(recording);
    }));
    return engine;
  };
  parts.makePipeline = [](std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<ai::EmbeddingEngine> embeddings,
                          std::shared_ptr<ai::SummarizerEngine> engine, platform::NotificationCenter* center,
                          std::optional<std::filesystem::path> folder) -> std::shared_ptr<ai::RAGPipeline> {
    return ai::LocalRAGPipeline::create(std::move(database), std::move(embeddings), std::move(engine), center,
                                        std::move(folder), asio::make_strand(platform::workerPool()));
  };
  return parts;
}

}  // namespace

std::shared_ptr<PostRecordingProcessing> PostRecordingProcessing::create(Dependencies dependencies) {
  auto processing = std::shared_ptr<PostRecordingProcessing>(new PostRecordingProcessing(std::move(dependencies)));
  processing->engineService_ = std::make_shared<TranscriptionEngineBackground>(
      processing, processing->d_.transcriptionEngine != nullptr || processing->d_.transcribe != nullptr,
      processing->d_.executor, processing->d_.network);
  return processing;
}

PostRecordingProcessing::PostRecordingProcessing(Dependencies d)
    : d_(std::move(d)), aiServiceStarted_(std::make_shared<Latch>(d_.executor)) {
  if (d_.defaults == nullptr) d_.defaults = &platform::UserDefaults::standard();
  if (d_.center == nullptr) d_.center = &platform::NotificationCenter::defaultCenter();
  if (d_.tracker == nullptr) d_.tracker = &ui::ProcessingTracker::shared();
  if (!d_.aiServicing) {
    if (d_.aiService) {
      d_.aiServicing = std::make_shared<AIServiceReadiness>(d_.aiService, d_.executor);
    } else {
      d_.aiServicing = std::make_shared<NoAIService>();
    }
  }
  transcriptions_ = std::make_shared<ProcessingQueueTranscriptions>(d_.queue);
  if (d_.network == nullptr) d_.network = &ai::NetworkPathMonitor::shared();
  if (!d_.speechModelInventory) d_.speechModelInventory = std::make_shared<NoSpeechModelStore>();
  if (!d_.requiredSpeechModels) {
    if (auto engine = d_.transcriptionEngine) {
      d_.requiredSpeechModels = [engine](std::optional<ai::TranscriptionProvider> provider) {
        return provider ? engine->requiredSpeechModels(*provider) : engine->requiredSpeechModels();
      };
    } else {
      d_.requiredSpeechModels = [](std::optional<ai::TranscriptionProvider>) { return std::vector<ai::SpeechModel>{}; };
    }
  }
  if (!d_.speechModelEngine) d_.speechModelEngine = SpeechModelOperations::engineOf(d_.transcriptionEngine);

  SpeechModelOperations::Dependencies o;
  o.engine = d_.speechModelEngine;
  // Not through weak_from_this: the operations live and die with this object.
  o.speechModelDownloads = [this] { return std::static_pointer_cast<ui::SpeechModelDownloads>(speechModelDownloads()); };
  if (auto keychain = d_.keychain) {
    auto* defaults = d_.defaults;
    o.loadConfig = [defaults, keychain] { return ai::TranscriptionConfig::load(*defaults, *keychain); };
  }
  auto queue = d_.queue;
  o.queueTranscription = [queue](std::int64_t recordingId,
                                 std::filesystem::path audioURL) -> asio::awaitable<ProcessingQueue::QueueResult> {
    co_return co_await queue->queueTranscription(recordingId, std::move(audioURL), false, std::nullopt);
  };
  o.network = d_.network;
  o.center = d_.center;
  speechModelOperations_ = std::make_unique<SpeechModelOperations>(std::move(o));

  queueService_ = std::make_shared<ComposedService>(
      "processing queue", true, [queue]() -> asio::awaitable<void> { co_await queue->beginShutdown(); },
      [queue]() -> asio::awaitable<void> { co_await queue->shutdownFinished(); });
  auto ai = d_.aiService;
  // The quit's AI step also writes the queue's last changes: its writes are coalesced, and the main
  // loop ends soon after this step.
  auto stopAI = [ai, queue]() -> asio::awaitable<void> {
    if (ai) co_await ai->prepareForTermination();
    co_await queue->flushPendingWrites();
  };
  aiServiceService_ = std::make_shared<AIServiceBackground>(ai, d_.executor, std::move(stopAI));
}

PostRecordingProcessing::~PostRecordingProcessing() {
  resumeAIGeneration_.cancel();
  // A download under way would hold the end of the process up; the next launch resumes it.
  if (speechModelDownloads_) speechModelDownloads_->cancelDownload();
}

std::shared_ptr<ui::SpeechModelDownloadCoordinator> PostRecordingProcessing::speechModelDownloads() {
  if (!speechModelDownloads_) {
    ui::SpeechModelDownloadCoordinator::Dependencies c;
    c.executor = d_.executor;
    c.inventory = d_.speechModelInventory;
    c.makeDownloader = d_.makeSpeechModelDownloader;
    if (!c.makeDownloader) {
      c.makeDownloader = [](std::stop_token) -> std::unique_ptr<ai::SpeechModelDownloading> {
        throw std::runtime_error("This build downloads no speech models.");
      };
    }
    c.prompts = d_.speechModelPrompts;
    speechModelDownloads_ = ui::SpeechModelDownloadCoordinator::create(std::move(c));
  }
  return speechModelDownloads_;
}

std::vector<ai::SpeechModel> PostRecordingProcessing::requiredSpeechModels(std::optional<ai::TranscriptionProvider> provider) const {
  return d_.requiredSpeechModels(provider);
}

void PostRecordingProcessing::updateSpeechModelsQuietly() {
  std::weak_ptr<PostRecordingProcessing> weak = weak_from_this();
  auto update = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto updating = self->speechModelOperations_->updateSpeechModelsQuietly();
    co_await std::move(updating);
  };
  platform::spawn(d_.executor, std::move(update), asio::detached);
}

void PostRecordingProcessing::transcriptionSettingsChanged() {
  if (!d_.speechModelEngine || !d_.keychain) return;
  // Saving the settings changes several keys at once, and the engine's own saving of what it was
  // given changes them again: one check runs at a time, and a change seen while it runs is looked
  // at once it has ended. Two checks side by side would both see the engine's old settings and
  // push the new ones twice.
  settingsRecheck_ = true;
  if (settingsCheckRunning_) return;
  settingsCheckRunning_ = true;
  std::weak_ptr<PostRecordingProcessing> weak = weak_from_this();
  auto check = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    // A check that fails or is dropped unfinished must not leave the next one refused for good.
    struct Running {
      PostRecordingProcessing* owner;
      ~Running() { owner->settingsCheckRunning_ = false; }
    } running{self.get()};
    while (self->settingsRecheck_) {
      self->settingsRecheck_ = false;
      auto engine = self->d_.speechModelEngine;
      auto* defaults = self->d_.defaults;
      auto keychain = self->d_.keychain;
      // Only a difference from what the engine holds counts.
      auto differs = [engine, defaults, keychain] { return ai::TranscriptionConfig::load(*defaults, *keychain) != engine->currentConfig(); };
      const bool changed = co_await platform::offload(std::move(differs));
      if (!changed) continue;
      auto applying = self->speechModelOperations_->applyTranscriptionConfig();
      co_await std::move(applying);
    }
  };
  platform::spawn(d_.executor, std::move(check), asio::detached);
}

std::shared_ptr<PostRecordingProcessing> PostRecordingProcessing::createLive(platform::UserDefaults& defaults) {
  Dependencies d;
  d.executor = platform::mainContext().get_executor();
  d.queue = ProcessingQueue::shared();
  d.defaults = &defaults;
  d.center = &platform::NotificationCenter::defaultCenter();
  d.keychain = platform::makeSystemKeychain();

  // With the speaker-separation repositories: without them the models never count as there.
  auto inventory = ai::LocalSpeechModelInventory::standard();
  auto engine = std::make_shared<ai::TranscriptionEngine>(inventory, defaults, *d.keychain);
  d.transcriptionEngine = engine;
  d.speechModelInventory = inventory;
  // Told apart from a hub out of reach, no network lets a verified model on disk serve.
  auto downloads = std::make_shared<platform::HttpClient>(platform::HttpClientConfiguration::standard,
                                                          ai::NetworkPathMonitor::shared().monitor());
  auto* settings = &defaults;
  d.makeSpeechModelDownloader = [inventory, downloads, settings](std::stop_token stop) -> std::unique_ptr<ai::SpeechModelDownloading> {
    ai::SpeechModelHubFetcher fetch(*inventory, downloads, hubConfiguration(*settings), std::move(stop));
    return std::make_unique<ai::SpeechModelDownloader>(*inventory, std::move(fetch));
  };
  d.speechModelPrompts = std::make_shared<ui::HeadlessSpeechModelPrompts>(
      [](const std::string& summary, const std::string& body) { UserNotices::announce(summary, body); });

  ai::AIServiceDependencies a;
  a.executor = d.executor;
  a.defaults = &defaults;
  a.keychain = d.keychain.get();
  a.notifications = d.center;
  auto front = LLMEngineGenerationFront::standard();
  a.front = front;
  a.onDeviceModel = front->onDeviceModel();
  auto measure = ai::makeSummarizerEngine(front->engine());
  a.measure = measure;
  // The hub setting is read at each download, so a change acts at once.
  a.hub = [http = std::make_shared<platform::HttpClient>(), settings = &defaults] {
    return std::make_shared<platform::HubClient>(http, hubConfiguration(*settings));
  };
  // The shell has restored the account before the service starts.
  a.cloudSessionToken = [] { return ai::AccountManager::shared().sessionToken(); };
  a.retrieval = liveRetrieval(a.roots, a.embeddingModel);
  d.aiService = ai::AIService::create(std::move(a));
  d.generationEngine = std::make_shared<AIServiceGenerationEngine>(measure, d.aiService, d.executor);
  // Speakers are named, and the microphone's lines divided, by the same service's model; with no
  // model ready the transcription keeps the speakers the earlier passes gave.
  ai::TranscriptionEngine::SpeakerServices speakers;
  speakers.reconcilerModel = std::make_shared<AIServiceReconcilerModel>(d.aiService, d.executor);
  engine->setSpeakerServices(std::move(speakers));
  return create(std::move(d));
}

asio::awaitable<void> PostRecordingProcessing::start(std::shared_ptr<db::DatabaseManager> database) {
  if (started_) co_return;
  started_ = true;
  database_ = database;
  auto queue = d_.queue;

  TranscriptionDispatch::Dependencies t;
  if (d_.transcribe) {
    t.transcribe = d_.transcribe;
  } else if (auto engine = d_.transcriptionEngine) {
    t.transcribe = [engine](const ai::TranscriptionEngine::TranscriptionRequest& request, std::stop_token stop) {
      return engine->transcribe(request, stop);
    };
  }
  t.requiredSpeechModels = d_.requiredSpeechModels;
  t.speechModelDownloads = [weak = weak_from_this()]() -> std::shared_ptr<ui::SpeechModelDownloads> {
    auto self = weak.lock();
    return self ? self->speechModelDownloads() : nullptr;
  };
  t.queueWaitingForSpeechModels = [weak = weak_from_this()](std::int64_t except) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto queueing = self->speechModelOperations_->queueTranscriptionsWaitingForSpeechModels(except);
    co_await std::move(queueing);
  };
  t.database = database;
  t.defaults = d_.defaults;
  t.center = d_.center;
  std::weak_ptr<PostRecordingProcessing> weak = weak_from_this();
  t.indexTranscript = [weak, quitting = queue->quitting()](std::int64_t recordingId,
                                                           std::int64_t transcriptId) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self || !self->aiContent_) co_return;
    co_await self->aiContent_->autoIndexTranscript(recordingId, transcriptId, quitting);
  };
  // Queued last: the summary is written from the transcript just saved.
  t.queueAIGeneration = [queue](std::int64_t recordingId) -> asio::awaitable<void> {
    co_await queue->queueAIGeneration(recordingId);
  };
  auto* defaults = d_.defaults;
  t.userNames = [defaults] {
    auto identity = ai::UserIdentity::load(*defaults);
    return identity ? identity->allNames() : std::vector<std::string>{};
  };
  if (d_.readRoster) {
    t.readRoster = d_.readRoster;
  } else {
    auto store = std::make_shared<DatabaseRosterStore>(database);
    auto names = t.userNames;
    t.readRoster = [store, names](std::int64_t recordingId,
                                  std::filesystem::path audioURL) -> asio::awaitable<std::optional<ai::MeetingRosterTimeline>> {
      MeetingRosterAppBridge::Environment environment;
      environment.store = store;
      environment.userNames = names;
      environment.cleanTeamsName = MeetingRosterAppBridge::bundledTeamsNameCleaner();
      co_return co_await MeetingRosterAppBridge::readRoster(recordingId, std::move(audioURL), std::move(environment));
    };
  }
  if (d_.scheduleVoiceLearning) {
    t.scheduleVoiceLearning = d_.scheduleVoiceLearning;
  } else {
    t.scheduleVoiceLearning = [database](std::int64_t recordingId, const std::filesystem::path& audioURL,
                                         const std::optional<ai::MeetingRosterTimeline>& roster,
                                         const std::vector<ai::VoiceLearningSpans::MicSpeech>& microphoneSpeech) {
      auto learner = ai::VoiceProfileLearner::shared(database);
      learner->scheduleRosterLearning(recordingId, audioURL, roster);
      learner->scheduleSelfLearning(recordingId, audioURL, microphoneSpeech);
    };
  }
  if (auto slides = slides_) {
    auto inspector = std::make_shared<const ai::LiveVideoFileInspector>();
    t.extractSlides = [slides, database, inspector, defaults](std::int64_t recordingId,
                                                               std::filesystem::path audioURL) -> asio::awaitable<void> {
      co_await SlidesAppBridge::extractAfterTranscription(recordingId, std::move(audioURL), database, inspector, slides,
                                                          *defaults);
    };
    t.afterSlides = [slides](std::int64_t recordingId) -> asio::awaitable<void> {
      auto rerank = [slides, recordingId] { slides->rerankAndLabel(recordingId); };
      co_await platform::offload(std::move(rerank));
    };
  }
  dispatch_ = std::make_unique<TranscriptionDispatch>(std::move(t));

  AIContentCoordinator::Dependencies c;
  c.database = database;
  c.aiService = d_.aiServicing;
  c.generation = d_.generation;
  if (!c.generation) {
    RecordingGeneration::Dependencies g;
    g.database = database;
    g.engine = d_.generationEngine;
    // Off the main loop: a long meeting's windows are cut and merged there.
    g.executor = asio::make_strand(platform::workerPool());
    g.defaults = d_.defaults;
    g.center = d_.center;
    c.generation = std::make_shared<RecordingGeneration>(std::move(g));
  }
  c.actionItems = d_.actionItems;
  if (!c.actionItems) c.actionItems = std::make_shared<ReconciledActionItemRows>(database);
  c.defaults = d_.defaults;
  c.center = d_.center;
  c.tracker = d_.tracker;
  c.configuration = d_.configuration;
  c.slides = slides_;
  aiContent_ = std::make_unique<AIContentCoordinator>(std::move(c));

  // The handlers go in once what they call exists: work restored from the last run starts with
  // them, and until then it waits in the queue instead of failing.
  log_.debug("setupProcessingQueueAsync: Setting handlers...");
  auto forQueue = database;
  co_await queue->setDatabase(std::move(forQueue));
  ProcessingQueue::TranscriptionHandler transcription =
      [weak](ProcessingQueue::TranscriptionRequest request, std::stop_token stop) -> asio::awaitable<bool> {
    static const platform::Logger log("App");
    const auto id = request.recordingId;
    log.debug("Transcription handler called for recording {}", pub(id));
    bool transcribed = true;
    if (auto self = weak.lock()) {
      auto work = self->dispatch_->transcribeRecording(std::move(request), std::move(stop));
      transcribed = co_await std::move(work);
    }
    log.debug("Transcription handler completed for recording {}", pub(id));
    co_return transcribed;
  };
  co_await queue->setTranscriptionHandler(std::move(transcription));
  ProcessingQueue::AIGenerationHandler generation = [weak](std::int64_t id, std::stop_token stop) -> asio::awaitable<bool> {
    static const platform::Logger log("App");
    log.debug("AI generation handler called for recording {}", pub(id));
    bool generated = false;
    if (auto self = weak.lock()) {
      // Work restored from the last run starts with the handler, before the AI service has read its
      // settings: asked then, it would answer that no model is set up.
      auto started = self->aiServiceStarted_;
      co_await started->wait();
      auto work = self->aiContent_->autoGenerateAIContent(id, std::move(stop));
      generated = co_await std::move(work);
    }
    log.debug("AI generation handler completed for recording {}", pub(id));
    co_return generated;
  };
  co_await queue->setAIGenerationHandler(std::move(generation));
  log_.debug("setupProcessingQueueAsync: Handlers configured successfully");
  log_.info("Processing queue handlers configured");
  observeNotifications();
}

void PostRecordingProcessing::observeNotifications() {
  auto queue = d_.queue;
  auto executor = d_.executor;
  // A sign-in or sign-out: the AI service takes up or lets go of Murmory Cloud.
  if (auto service = d_.aiService) {
    observers_.push_back(d_.center->addObserver(ai::AccountManager::cloudAccountDidChange,
                                                [service, executor](const platform::Notification&) {
                                                  auto recheck = [service]() -> asio::awaitable<void> {
                                                    co_await service->handleCloudAccountChange();
                                                  };
                                                  platform::spawn(executor, std::move(recheck), asio::detached);
                                                }));
  }
  std::weak_ptr<PostRecordingProcessing> weak = weak_from_this();
  // A deleted recording must not keep a model busy, nor be transcribed later.
  observers_.push_back(d_.center->addObserver(
      std::string(ui::notifications::recordingDidDelete), [queue, executor, weak](const platform::Notification& n) {
        auto id = n.integer(std::string(ui::notifications::recordingIdKey));
        if (!id) return;
        if (auto self = weak.lock()) self->speechModelDownloads()->forgetRecording(*id);
        auto cancel = [queue, recordingId = *id]() -> asio::awaitable<void> { co_await queue->cancelTasks(recordingId); };
        platform::spawn(executor, std::move(cancel), asio::detached);
      }));
  // The transcription settings, changed by the app or by hand in the settings file.
  observers_.push_back(d_.defaults->observe(d_.executor, [weak](const std::string& key) {
    static const std::set<std::string> keys = {"transcriptionProvider", "whisperModel", "geminiModel",
                                               ai::TranscriptionConfig::geminiKeychainAccount,
                                               ai::TranscriptionConfig::deepgramKeychainAccount};
    if (!keys.contains(key)) return;
    if (auto self = weak.lock()) self->transcriptionSettingsChanged();
  }));
  // A transcription asked for by the user interface. Doing one again keeps the old transcript
  // until the new one replaces it, so a failed or cancelled run loses nothing.
  observers_.push_back(d_.center->addObserver(
      std::string(ui::notifications::transcriptionRequested), [queue, executor](const platform::Notification& n) {
        static const platform::Logger log("App");
        auto id = n.integer(std::string(ui::notifications::recordingIdKey));
        auto url = n.path(std::string(ui::notifications::audioURLKey));
        if (!id || !url) {
          log.debug("[ProcessingQueue] Invalid transcription request notification");
          return;
        }
        log.debug("[ProcessingQueue] Received transcription request for recording {}", pub(*id));
        const bool again = n.boolean(std::string(ui::notifications::retranscribeKey)).value_or(false);
        TranscriptionProviderName provider;
        if (auto raw = n.text(std::string(ui::notifications::providerKey));
            raw && ai::TranscriptionProviders::fromRawValue(*raw)) {
          provider = *raw;
        }
        auto request = [queue, recordingId = *id, url = *url, again, provider]() -> asio::awaitable<void> {
          if (again) {
            const bool busy = co_await queue->isTranscribingRecording(recordingId);
            if (busy) {
              log.debug("[ProcessingQueue] Re-transcribe ignored, recording {} is already being transcribed",
                        pub(recordingId));
              co_return;
            }
            co_await queue->cancelTasks(recordingId);
          }
          auto path = url;
          auto chosen = provider;
          const auto result = co_await queue->queueTranscription(recordingId, std::move(path), true, std::move(chosen));
          switch (result) {
            case ProcessingQueue::QueueResult::queued:
              log.debug("[ProcessingQueue] Transcription queued for recording {}", pub(recordingId));
              break;
            case ProcessingQueue::QueueResult::alreadyInProgress:
              log.debug("[ProcessingQueue] Transcription already in progress for recording {}", pub(recordingId));
              break;
            case ProcessingQueue::QueueResult::alreadyQueued:
              log.debug("[ProcessingQueue] Transcription already queued for recording {}", pub(recordingId));
              break;
          }
        };
        platform::spawn(executor, std::move(request), asio::detached);
      }));
  // A status question about one recording: waiting, held for its video or running all count.
  auto* center = d_.center;
  observers_.push_back(d_.center->addObserver(
      std::string(ui::notifications::processingStatusRequested), [queue, executor, center](const platform::Notification& n) {
        auto id = n.integer(std::string(ui::notifications::recordingIdKey));
        if (!id) return;
        auto answer = [queue, center, recordingId = *id]() -> asio::awaitable<void> {
          const bool transcribing = co_await queue->isTranscribingRecording(recordingId);
          center->post(std::string(ui::notifications::processingStatusResponse),
                       {{std::string(ui::notifications::recordingIdKey), recordingId},
                        {std::string(ui::notifications::isTranscribingKey), transcribing}});
        };
        platform::spawn(executor, std::move(answer), asio::detached);
      }));
  log_.debug("Processing notification observers configured");
}

asio::awaitable<void> PostRecordingProcessing::resumeIncompleteWork(bool autoTranscribe, bool autoGenerateSummary,
                                                                    bool autoGenerateActionItems) {
  if (!database_) co_return;
  auto database = database_;
  if (autoTranscribe) co_await d_.queue->resumeIncompleteTranscriptions(database);
  if (!autoGenerateSummary && !autoGenerateActionItems) co_return;
  // The AI generation is resumed once the AI service has started, and only when it can generate:
  // without a model each recording would be queued, skipped and counted done at every launch.
  std::weak_ptr<PostRecordingProcessing> weak = weak_from_this();
  auto resume = [weak, database, autoGenerateSummary, autoGenerateActionItems]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto started = self->aiServiceStarted_;
    auto queue = self->d_.queue;
    auto ai = self->d_.aiServicing;
    auto* defaults = self->d_.defaults;
    const auto poll = self->d_.configuration.modelReadinessPollInterval;
    self.reset();
    co_await started->wait();
    if (!defaults->boolean("aiEnabled", true)) co_return;  // switched off: nothing is generated
    auto read = [ai] { return ai->generationReadiness(); };
    auto readiness = co_await platform::offload(read);
    if (readiness.state == AIServicing::Readiness::unavailable) {
      auto count = [database, autoGenerateSummary, autoGenerateActionItems]() -> std::size_t {
        try {
          return database->getRecordingsNeedingAIGeneration(autoGenerateSummary, autoGenerateActionItems).size();
        } catch (const std::exception&) {
          return 0;
        }
      };
      const std::size_t waiting = co_await platform::offload(std::move(count));
      if (waiting == 0) co_return;
      static const platform::Logger log("ProcessingQueue");
      log.info("Recordings waiting for AI generation until an AI model is ready: {} ({})", pub(waiting),
               pub(readiness.reason));
      // They need not wait for the next launch: a model that becomes ready meanwhile takes them up.
      // Quitting cancels the wait.
      // Ready, not only preparing: an install that is under way may still fail.
      while (readiness.state != AIServicing::Readiness::ready) {
        co_await platform::sleepFor(poll);
        readiness = co_await platform::offload(read);
      }
      log.info("An AI model is ready: the recordings that waited for one are queued");
    }
    co_await queue->resumeIncompleteAIGeneration(database, autoGenerateSummary, autoGenerateActionItems);
  };
  resumeAIGeneration_ = platform::Task::spawn(d_.executor, std::move(resume));
}

void PostRecordingProcessing::skipAIServiceStart() { aiServiceStarted_->open(); }

asio::awaitable<void> PostRecordingProcessing::initializeAIService(std::function<void()> started) {
  if (!d_.aiService) {
    aiServiceStarted_->open();
    if (started) started();
    co_return;
  }
  try {
    co_await d_.aiService->initialize();
  } catch (const std::exception& e) {
    log_.error("AI Service initialization failed: {}", platform::failure(e));
    aiServiceStarted_->open();
    if (started) started();
    co_return;
  }
  log_.info("AI Service initialized");
  aiServiceStarted_->open();
  if (started) started();
  // Key screens of recent recordings still waiting for captions get them now that a model may run.
  if (auto slides = slides_) {
    auto label = [slides] { slides->labelNewest(5); };
    co_await platform::offload(std::move(label));
  }
  // Recordings still named by their capture time get a title once a model can write one.
  if (aiContent_) co_await aiContent_->regenerateMissingTitles(d_.queue ? d_.queue->quitting() : std::stop_token());
}

}  // namespace murmory::app
