#include "App/ApplicationShell.h"

#include "App/AIPreferenceObserver.h"
#include "App/Coordinator/CalendarAppBridge.h"
#include "App/Coordinator/ShellRecordingCoordination.h"
#include "App/Coordinator/SingleFlight.h"
#include "App/CloudAccountControl.h"
#include "App/Intents/ConnectIntentsEnvironment.h"
#include "App/FrameSearchControl.h"
#include "App/SearchCommand.h"
#include "App/SearchTurns.h"
#include "App/Processing/FrameSearchBackground.h"
#include "App/SearchModelCommand.h"
#include "App/Processing/SlidesAppBridge.h"
#include "UI/VideoExpiryCoordinator.h"
#include "App/Intents/CoreSpotlightRecordingIndex.h"
#include "App/LaunchPrompts.h"
#include "App/ProblemReport.h"
#include "App/Intents/IntentsBusService.h"
#include "App/ChatCommand.h"
#include "App/Intents/RecordingSearchProvider.h"
#include "App/Intents/SpotlightIndexer.h"
#include "App/MCP/MCPConnectController.h"
#include "App/MeetingDetectionWiring.h"
#include "App/RecordingsFolder.h"
#include "App/SettingsControl.h"
#include "App/PermissionManager.h"
#include "App/Processing/LiveAIServices.h"
#include "App/Processing/PostRecordingProcessing.h"
#include "App/LaunchRecovery.h"
#include "App/UpdateController.h"
#include "Intelligence/AccountManager.h"
#include "Intelligence/ActionItems/ActionItemsReconciler.h"
#include "Intelligence/CloudWorkFolder.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "Intelligence/FrameSearch/FrameThumbnailLoader.h"
#include "Intelligence/RAG/ModelSyncService.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"
#include "Intelligence/VoiceProfiles/VoiceProfileBackfill.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "Intelligence/VoiceProfiles/VoiceProfileRelabeler.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Platform/AudioCapture.h"
#include "Platform/Concurrency.h"
#include "Platform/Paths.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ServiceEndpoints.h"
#include "Platform/Unicode.h"
#include "Platform/WindowCapture.h"
#include "UI/CalendarReminderCoordinator.h"
#include "UI/KeyDetailsRefresher.h"
#include "UI/LiveSlidesExtractionService.h"
#include "UI/LiveRecapCoordinator.h"
#include "Platform/DesktopNotifications.h"
#include "UI/ProcessingNotifications.h"
#include "UI/ProcessingTracker.h"
#include "UI/RecordingAwarePrompter.h"
#include "UI/RecordingState.h"
#include "UI/SetupGate.h"
#include "UI/WindowPickerSettings.h"
#include "UI/WindowQuestions.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

namespace {

// Installs `service`'s model and answers once the install is under way, or with why it failed when
// it fails at once (offline, no space); `reply` gets one answer either way.
void installModel(const asio::any_io_executor& executor, std::shared_ptr<BackgroundService> service,
                  std::function<void(ShellReply)> reply, std::string unstarted) {
  auto install = [service = std::move(service), reply]() -> asio::awaitable<void> { reply(co_await service->installModel()); };
  platform::spawn(executor, std::move(install), [reply, unstarted = std::move(unstarted)](std::exception_ptr error) {
    if (error) reply(ShellReply::refused(unstarted));
  });
}

// Meeting audio that a crashed transcription left in the temporary folder. Runs before the queue's
// restored work starts, so none of these folders belongs to a transcription of this copy.
void sweepTranscriptionFolders(const fs::path& folder) {
  static const platform::Logger log("App");
  try {
    ai::AudioTrackExtractor::sweepStaleFolders(folder);
    // A cloud folder whose owning process has gone goes at once; one naming no owner may be another
    // program's at work, and goes only once an hour old.
    const int removed = ai::CloudWorkFolder::sweep(folder, std::chrono::hours(1));
    if (removed > 0) log.info("Removed {} stale cloud transcription folders", removed);
  } catch (const std::exception& e) {
    log.error("Stale transcription folders could not be removed: {}", platform::failure(e));
  }
}

// A library that can't say is taken to hold the recording: the request itself then says what failed.
bool holdsRecording(db::DatabaseManager& database, std::int64_t recordingId) {
  try {
    database.getRecording(recordingId);
    return true;
  } catch (const db::DatabaseError& e) {
    return e.code() != db::DatabaseErrorCode::notFound;
  }
}

// The exact name of the recording's speaker `given` names: that name itself, else the one speaker
// shown by it (control characters dropped, as every printer shows names); none when several are.
// Without such a speaker (or transcript), `given` itself, which then renames no line.
std::optional<std::string> speakerNamed(db::DatabaseManager& database, std::int64_t recordingId, const std::string& given) {
  const auto transcript = database.getTranscript(recordingId);
  if (!transcript) return given;
  std::set<std::string> shownAsGiven;
  for (const auto& segment : database.getSegments(transcript->id)) {
    if (segment.speaker == given) return given;
    if (platform::unicode::displayableText(segment.speaker) == given ||
        platform::unicode::displayableText(segment.speaker, platform::unicode::TextLines::oneLine) == given)
      shownAsGiven.insert(segment.speaker);
  }
  if (shownAsGiven.size() > 1) return std::nullopt;
  return shownAsGiven.empty() ? given : *shownAsGiven.begin();
}

}  // namespace

struct ApplicationShell::VoiceBackfillSlot {
  std::mutex mutex;
  std::shared_ptr<ai::VoiceProfileBackfill> running;
  bool cancelled = false;
};

std::shared_ptr<ApplicationShell> ApplicationShell::create(asio::any_io_executor executor, Options options) {
  return std::shared_ptr<ApplicationShell>(new ApplicationShell(std::move(executor), std::move(options)));
}

ApplicationShell::ApplicationShell(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)),
      o_(std::move(options)),
      center_(platform::NotificationCenter::defaultCenter()),
      router_(center_) {
  if (o_.documents.empty()) o_.documents = platform::paths::documentsDir();
  if (o_.socketPath.empty()) o_.socketPath = ControlSocketServer::defaultPath();
  if (!o_.coordinator) o_.coordinator = std::make_shared<UnavailableRecordingCoordination>();
  if (o_.processing) {
    if (!o_.processingQueue) o_.processingQueue = o_.processing->queueService();
    if (!o_.transcriptionEngine) o_.transcriptionEngine = o_.processing->engineService();
    if (!o_.aiService) o_.aiService = o_.processing->aiServiceService();
  }
  if (!o_.processingQueue) o_.processingQueue = std::make_shared<MissingBackgroundService>("processing queue");
  if (!o_.transcriptionEngine) o_.transcriptionEngine = std::make_shared<MissingBackgroundService>("transcription engine");
  if (!o_.aiService) o_.aiService = std::make_shared<MissingBackgroundService>("AI service");
  if (!o_.openDatabase) o_.openDatabase = [] { return db::DatabaseManager::shared(); };
  if (o_.libraryFile.empty()) o_.libraryFile = db::DatabaseManager::defaultPath();
  if (o_.temporaryFolder.empty()) {
    std::error_code error;
    o_.temporaryFolder = fs::temp_directory_path(error);
  }
  if (o_.defaults == nullptr) o_.defaults = &platform::UserDefaults::standard();
  if (!o_.frameSearch && o_.composeFrameSearch) {
    FrameSearchBackground::Dependencies f;
    f.executor = executor_;
    f.makeService = o_.composeFrameSearch;
    f.isAutoIndexing = [defaults = o_.defaults] { return ai::FrameSearchSettings::isEnabled(*defaults); };
    f.center = &center_;
    f.tracker = &tracker();
    f.recordingState = &ui::RecordingState::shared();
    if (o_.processing) f.queue = o_.processing->queue();
    frameSearch_ = std::make_shared<FrameSearchBackground>(std::move(f));
    o_.frameSearch = frameSearch_;
  }
  if (!o_.frameSearch) o_.frameSearch = std::make_shared<MissingBackgroundService>("frame search");
  if (!o_.frameSearchService) o_.frameSearchService = &ai::FrameSearchEnvironment::service;
  if (!o_.terminate) o_.terminate = [] { platform::mainContext().stop(); };
  if (!o_.powerState) o_.powerState = platform::PowerState::system();
  if (!o_.notifications) o_.notifications = platform::makeLoggedNotifications();
  if (!o_.windowQuestions) {
    auto* defaults = o_.defaults;
    o_.windowQuestions = ui::WindowQuestions::create(
        {executor_, o_.notifications, [defaults] { return ui::WindowPickerSettings::timeout(*defaults); }});
  }
  voiceBackfill_ = std::make_shared<VoiceBackfillSlot>();
  if (!o_.signInPrompt) o_.signInPrompt = std::make_shared<NoticeCloudSignInPrompt>();
  account_ = std::make_unique<CloudAccountControl>(executor_, o_.signInPrompt);
}

ApplicationShell::~ApplicationShell() {
  cancelLibraryUpkeep();
  recovery_.cancel();
  if (videoExpiry_) videoExpiry_->stop();
  if (control_) control_->stop();
  if (auto mine = sharedRelabeler_.lock(); mine && ai::VoiceProfileRelabeler::shared() == mine) {
    ai::VoiceProfileRelabeler::setShared(nullptr);
  }
}

void ApplicationShell::applicationDidFinishLaunching() {
  startLaunchPrompts();
  log_.info("Murmory starting...");
  outputDirectory_ = setupOutputDirectory(o_.documents);
  // The catalog of downloadable language models follows the list the maker's cloud publishes, when
  // the settings name that cloud.
  auto catalog = ai::ModelSyncConfiguration::fromSettings(*o_.defaults);
  auto http = catalog.endpoint.empty() ? nullptr : std::make_shared<platform::HttpClient>();
  modelSync_ = std::make_shared<ai::ModelSyncService>(std::move(catalog), std::move(http));
  modelSync_->startAutoSync(executor_);

  // Window requests: nothing to show without a display, so each is logged with the verb that
  // stands in for the window; setup also gets its notice.
  const std::pair<std::string_view, std::string_view> windows[] = {
      {window_requests::openLibraryWindow, "murmory intent latest|find"},
      {window_requests::openSettingsWindow, "murmory settings"},
      {window_requests::openAIChatPanel, "murmory-mcp, for AI apps"},
      {window_requests::openRecording, "murmory intent summary|transcript <id>"},
      {window_requests::bringToFront, "murmory status"},
      {window_requests::openSetupWindow, "murmory setup"},
      {window_requests::openReportProblemWindow, "murmory report"},
      {window_requests::openCrashReportWindow, "murmory report"},
      {window_requests::openWhatsNewWindow, "README.md"}};
  for (const auto& [name, verb] : windows) {
    observers_.push_back(center_.addObserver(std::string(name), [this, verb = std::string(verb)](const platform::Notification& n) {
      log_.info("Window request {} (no window in this build; {} stands in for it)", pub(n.name), pub(verb));
      if (n.name == window_requests::openSetupWindow) prompts_->promptSetup();
    }));
  }
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  observers_.push_back(center_.addObserver("startRecordingRequested", [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->handleControl({ControlCommand::Kind::recordStart, {}}, [](ShellReply) {});
  }));
  observers_.push_back(center_.addObserver("stopRecordingRequested", [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->handleControl({ControlCommand::Kind::recordStop, {}}, [](ShellReply) {});
  }));
  observers_.push_back(center_.addObserver(std::string(ui::notifications::recordingDidNotSave), [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) {
      self->recordingNotSaved(n);
      self->checkLibraryTakesSaves();
    }
  }));
  observers_.push_back(center_.addObserver(std::string(ui::notifications::recordingDidStopEarly), [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->recordingEndedEarly(n);
  }));
  observers_.push_back(center_.addObserver(std::string(ui::notifications::recordingHadTrouble), [weak](const platform::Notification& n) {
    auto self = weak.lock();
    if (!self) return;
    if (auto status = n.text("status")) self->recordingProblem_ = *status;
    platform::DesktopNotifications::Notice notice;
    notice.summary = n.text("summary").value_or("Part of the recording was not kept");
    notice.body = n.text("body").value_or("");
    notice.ownWords = true;
    if (auto part = n.text("private")) notice.privateParts = {*part};
    self->o_.notifications->post(std::move(notice));
  }));
  // Each start looks at the room left, as the launch does below.
  observers_.push_back(ui::RecordingState::shared().isRecording.subscribe([weak, executor = executor_](const bool& recording) {
    if (!recording) return;
    asio::post(executor, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->recordingProblem_.reset();
      self->warnIfLittleSpace();
    });
  }));

  startSettings();
  warnIfLittleSpace();

  // This build carries no update feed: the updater stays off and says so.
  UpdateController::start(executor_, UpdateController::buildInformation(), {});

  TerminationController::Dependencies t;
  t.coordinator = [weak]() -> std::shared_ptr<RecordingCoordination> {
    auto self = weak.lock();
    return self ? self->coordinator_ : nullptr;
  };
  t.processingQueue = o_.processingQueue;
  t.frameSearch = o_.frameSearch;
  t.aiService = o_.aiService;
  t.willTerminate = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->cancelLibraryUpkeep();
    self->recovery_.cancel();
    if (self->videoExpiry_) self->videoExpiry_->stop();
    if (self->mcp_) self->mcp_->stop();
    if (self->control_) self->control_->stop();
    self->intents_.reset();
    self->searchProvider_.reset();
    if (self->crashDiagnostics_) self->crashDiagnostics_->markCleanExit();
  };
  t.terminate = o_.terminate;
  t.armForcedExit = o_.armForcedExit;
  termination_ = TerminationController::create(executor_, std::move(t), o_.limits);

  control_ = std::make_unique<ControlSocketServer>(
      o_.socketPath, executor_, [weak](const ControlCommand& command, std::function<void(ShellReply)> reply) {
        auto self = weak.lock();
        if (!self) return reply(ShellReply::refused("Murmory is quitting"));
        self->handleControl(command, std::move(reply));
      });
  control_->setStreamHandler([weak](const ControlCommand& command, std::shared_ptr<ControlStream> stream) {
    auto self = weak.lock();
    if (!self) return stream->finish(ShellReply::refused("Murmory is quitting"));
    self->handleQuestion(command, std::move(stream));
  });
  control_->start();

  // Setup is offered until `murmory setup` has been run or the library holds a recording.
  std::error_code folderError;
  const bool hasRecordings = !outputDirectory_.empty() && fs::is_directory(outputDirectory_, folderError) &&
                             fs::directory_iterator(outputDirectory_, folderError) != fs::directory_iterator();
  skipSetup_ = ui::SetupGate::launchDecision(*o_.defaults, hasRecordings, false) == ui::SetupLaunch::skipSetup;
  if (o_.launchPrompts) prompts_->whatsNew(MCPConnectController::serverVersion());

  platform::spawn(
      executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->launchTask(); },
      [](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          static const platform::Logger log("App");
          log.error("Launch task ended early: {}", platform::failure(e));
        }
      });
  log_.info("Murmory ready");
}

void ApplicationShell::startLaunchPrompts() {
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  LaunchPrompts::Dependencies p;
  p.notifications = o_.notifications;
  p.center = &center_;
  p.defaults = o_.defaults;
  p.installAIModel = [weak] {
    // The notice's button has nobody to answer: the log and `murmory status` say how it went.
    if (auto self = weak.lock()) installModel(self->executor_, self->o_.aiService, [](ShellReply) {}, {});
  };
  p.writeReport = [weak]() -> std::optional<std::filesystem::path> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    try {
      return ProblemReport::writeNow(self->statusText());
    } catch (const std::exception& e) {
      self->log_.error("The problem report could not be written: {}", platform::failure(e));
      return std::nullopt;
    }
  };
  prompts_ = LaunchPrompts::create(std::move(p));
  prompter_ = std::make_shared<ui::RecordingAwarePrompter>(executor_, ui::RecordingState::shared().isRecording);
  if (o_.launchPrompts) {
    crashDiagnostics_ = std::make_unique<CrashDiagnosticsCollector>(
        o_.runMarker.empty() ? CrashDiagnosticsCollector::defaultMarker() : o_.runMarker);
    crashDiagnostics_->onNewReports = [weak] {
      if (auto self = weak.lock()) self->prompts_->crashReportsArrived();
    };
    crashDiagnostics_->start();
  }
  prompts_->startAIFallbackPrompt();
}

void ApplicationShell::startSettings() {
  SettingsControl::Dependencies d;
  d.defaults = o_.defaults;
  // As the settings screens' transcription delegate, the shell itself.
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  d.applyTranscriptionConfig = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto applying = self->applyTranscriptionConfig();
    co_await std::move(applying);
  };
  auto processing = o_.processing;
  if (processing && processing->aiService()) {
    d.aiService = [processing] { return processing->aiService(); };
    d.aiExecutor = processing->aiServiceExecutor();
    // The AI switch reaches the AI service once per change of its value, whoever changed it.
    auto service = processing->aiService();
    auto executor = processing->aiServiceExecutor();
    aiPreference_ = std::make_unique<AIPreferenceObserver>(*o_.defaults, executor_, [service, executor] {
      auto change = [service]() -> asio::awaitable<void> { co_await service->handleAIEnabledChange(); };
      platform::spawn(executor, std::move(change), asio::detached);
    });
  }
  settings_ = std::make_unique<SettingsControl>(std::move(d));
}

asio::awaitable<void> ApplicationShell::launchTask() {
  // Before detection starts: what it will use of the settings may not be what the user chose.
  if (o_.launchPrompts) prompts_->settingsProblems();
  co_await initializeComponents();
  // Beside the rest, never waited for: an update may take long, and never holds a recording up.
  if (o_.processing) o_.processing->updateSpeechModelsQuietly();
  startVoiceProfileBackfill();
  if (o_.pendingURL) {
    std::string url = *o_.pendingURL;
    o_.pendingURL.reset();
    co_await openURL(url);
  }
  if (mcp_) mcp_->start();
  startDesktopSearch();
  if (o_.checkPermissions) {
    // Asks the sound server and the display; never prompts.
    auto check = [] {
      PermissionManager permissions(sonvelt::CapturePermissions::forServices(platform::makePulseAudioCaptureService(),
                                                                             platform::makeX11WindowCaptureService()));
      permissions.checkAll();
      return permissions.allRequiredGranted();
    };
    const bool granted = co_await platform::offload(std::move(check));
    if (!skipSetup_) {
      co_await platform::sleepFor(std::chrono::milliseconds(500));
      // Not in the middle of a call that detection started during the launch.
      auto* center = &center_;
      prompter_->whenNotRecording("setup", [center] { center->post(std::string(window_requests::openSetupWindow)); });
    } else if (!granted && !o_.defaults->boolean("hasCompletedPermissionSetup", false)) {
      co_await platform::sleepFor(std::chrono::milliseconds(500));
      prompts_->promptPermissions();
    } else if (granted) {
      o_.defaults->setBoolean("hasCompletedPermissionSetup", true);
    }
  }
  if (recoveryEnded_) co_await recoveryEnded_->wait();
  launchFinished_ = true;
}

const std::array<ApplicationShell::LaunchStep, 6> ApplicationShell::launchSteps = {{
    {"open the library", &ApplicationShell::openLibrary},
    {"start the processing", &ApplicationShell::startProcessing},
    {"start meeting detection", &ApplicationShell::startMeetingDetection},
    {"start the recovery of the recordings", &ApplicationShell::startRecovery},
    {"start the services", &ApplicationShell::startServices},
    {"start the AI service", &ApplicationShell::startAIService},
}};

asio::awaitable<void> ApplicationShell::initializeComponents() {
  log_.debug("[Init] TranscriptionEngine created, provider: {}",
             pub(std::string(o_.transcriptionEngine->isAvailable() ? "system" : "none")));
  for (const auto& step : launchSteps) {
    log_.debug("[Init] {}", pub(std::string(step.name)));
    if (!co_await (this->*step.run)()) co_return;
  }
}

asio::awaitable<bool> ApplicationShell::openLibrary() {
  muxer_ = std::make_shared<sonvelt::MediaMuxer>();
  if (o_.account) {
    // The stored session is read from the keychain, which may answer over D-Bus: off the loop, and
    // before the processing that may send it to the cloud starts.
    auto restore = [account = o_.account] { return &account(); };
    ai::AccountManager* account = co_await platform::offload(std::move(restore));
    account_->attach(*account);
  }
  bool opened = false;
  try {
    using namespace asio::experimental::awaitable_operators;
    auto open = o_.openDatabase;
    auto sweep = [folder = o_.temporaryFolder] {
      if (!folder.empty()) sweepTranscriptionFolders(folder);
    };
    // Side by side: the sweep costs the launch nothing while the library opens.
    auto opening = platform::offload(std::move(open));
    auto sweeping = platform::offload(std::move(sweep));
    auto both = std::move(opening) && std::move(sweeping);
    database_ = co_await std::move(both);
    log_.info("Database initialized");
    // Every save that the library's disk or rights refuse is told, wherever it was made (a
    // recording, an import, a transcript), and its state ends at the next save that goes through.
    std::weak_ptr<ApplicationShell> weak = weak_from_this();
    database_->setSaveObserver([weak, executor = executor_](const std::optional<db::SaveRefusal>& refusal) {
      asio::post(executor, [weak, refusal] {
        if (auto self = weak.lock()) self->librarySavesChanged(refusal);
      });
    });
    // A library that could be opened only for reading (a read-only disk) records as one that takes no saves.
    if (auto refusal = database_->saveRefusal()) libraryTakesNoSaves(refusedSaves(database_->databasePath(), *refusal), false);
    // The one library search of this run: its cache of known people follows the library's changes.
    unifiedSearch_ = std::make_shared<ai::UnifiedSearchEngine>(database_);
    unifiedSearch_->setFrameService(o_.frameSearchService);
    searchTurns_ = std::make_shared<SearchTurns>(executor_, o_.searchesAtOnce);
    opened = true;
  } catch (const std::exception& e) {
    log_.error("Database initialization failed: {}", platform::failure(e));
    availability_ = RecordingAvailability::libraryUnavailable;
  }
  if (!opened) {
    // The file is only read: whatever it holds stays as it is for the user to keep.
    auto check = [file = o_.libraryFile] { return checkLibrary(file); };
    auto problem = co_await platform::offload(std::move(check));
    libraryProblem_ = problem.value_or(LibraryProblem{o_.libraryFile, false, "Murmory's log says why"});
    prompts_->libraryUnavailable(*libraryProblem_);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ApplicationShell::startProcessing() {
  // The key details and the slides exist before the processing that feeds them starts. Key details
  // are named with the AI service's model when it can give one, else by the rules.
  ui::KeyDetailsRefresher::ModelProvider keyDetailModel;
  if (o_.processing && o_.processing->aiService())
    keyDetailModel = keyDetailModelProvider(o_.processing->aiService(), o_.processing->aiServiceExecutor());
  keyDetails_ = std::make_unique<ui::KeyDetailsRefresher>(executor_, database_, std::move(keyDetailModel));
  if (o_.slides) startSlides();
  std::shared_ptr<TranscriptionQueueing> transcriptions;
  if (o_.processing) {
    if (slides_) o_.processing->useSlides(slides_);
    auto database = database_;
    co_await o_.processing->start(std::move(database));
    transcriptions = o_.processing->transcriptions();
    if (auto service = o_.processing->aiService()) {
      std::weak_ptr<ApplicationShell> weak = weak_from_this();
      chat_ = std::make_shared<ChatRequests>(service, o_.processing->aiServiceExecutor(), [weak] {
        auto self = weak.lock();
        return self ? self->database_ : nullptr;
      });
    }
  }
  if (o_.composeCoordinator) {
    try {
      o_.coordinator = o_.composeCoordinator(database_, muxer_, outputDirectory_, transcriptions);
    } catch (const std::exception& e) {
      log_.error("Recording could not be set up: {}", platform::failure(e));
    }
    if (!o_.coordinator) o_.coordinator = std::make_shared<UnavailableRecordingCoordination>();
  }
  coordinator_ = o_.coordinator;
  availability_ = RecordingAvailability::ready;
  checkLibraryTakesSaves();
  startLibraryUpkeep();
  if (frameSearch_) co_await frameSearch_->start(database_, outputDirectory_);
  co_return true;
}

asio::awaitable<bool> ApplicationShell::startMeetingDetection() {
  if (o_.meetingDetection) setupMeetingDetection();
  co_return true;
}

asio::awaitable<bool> ApplicationShell::startRecovery() {
  recoveryEnded_ = std::make_shared<Latch>(executor_);
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  recovery_ = platform::Task::spawn(
      executor_,
      [weak]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->recoverRecordings();
      },
      [ended = recoveryEnded_](std::exception_ptr error) {
        ended->open();
        if (!error || platform::isCancellation(error)) return;
        static const platform::Logger log("App");
        log.error("Startup recovery ended early: {}", platform::failure(error));
      });
  co_return true;
}

asio::awaitable<void> ApplicationShell::recoverRecordings() {
  LaunchRecovery::Dependencies d;
  d.database = database_;
  d.muxer = muxer_;
  d.coordinator = coordinator_;
  d.folder = outputDirectory_;
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  d.tellLoss = [weak](const LibraryLoss& loss) {
    if (auto self = weak.lock()) self->tellLibraryLoss(loss);
  };
  d.resumeIncompleteProcessing = [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->resumeIncompleteProcessing();
  };
  d.transcriptions = [weak]() -> std::shared_ptr<TranscriptionQueueing> {
    auto self = weak.lock();
    if (!self || !self->o_.processing || !self->o_.defaults->boolean("autoTranscribe", true)) return nullptr;
    return self->o_.processing->transcriptions();
  };
  d.startVideoExpiry = [weak] {
    if (auto self = weak.lock()) self->startVideoExpiry();
  };
  d.isCancelled = [weak] {
    auto self = weak.lock();
    return !self || self->recovery_.isCancelled();
  };
  launchRecovery_ = std::make_shared<LaunchRecovery>(std::move(d));
  auto recovery = launchRecovery_;
  co_await recovery->run();
}

asio::awaitable<bool> ApplicationShell::startServices() {
  if (slidesBridge_) slidesBridge_->start(executor_);

  if (o_.mcp) {
    MCPConnectController::SemanticPipelineSource semantic;
    if (o_.processing && o_.processing->aiService())
      semantic = [service = o_.processing->aiService(), executor = o_.processing->aiServiceExecutor()] {
        return semanticSearchOf(service, executor);
      };
    mcp_ = std::make_unique<MCPConnectController>(*o_.defaults, MCPConnectController::liveVerifier(),
                                                  platform::workerPool().get_executor(), std::function<std::optional<MCPConnectController::Handler>()>{},
                                                  MCPConnectController::Places::standard(), std::move(semantic),
                                                  MCPConnectController::VideoSearch{o_.frameSearchService, outputDirectory_});
  }
  if (o_.intents || o_.desktopSearch) intentsEnvironment_ = std::make_shared<ConnectIntentsEnvironment>(o_.openDatabase);
  if (o_.intents) {
    std::weak_ptr<ApplicationShell> weak = weak_from_this();
    auto executor = executor_;
    intents_ = std::make_unique<IntentsBusService>(*intentsEnvironment_, [weak, executor](const ai::RecordingDeepLink& link) {
      asio::post(executor, [weak, link] {
        if (auto self = weak.lock()) self->router_.open(link, std::chrono::system_clock::now());
      });
    });
  }
  co_return true;
}

asio::awaitable<bool> ApplicationShell::startAIService() {
  if (!o_.aiService->isAvailable()) {
    log_.info("AI service is not part of this build; AI features stay off");
    if (o_.processing) o_.processing->skipAIServiceStart();
    refreshKeyDetails();
  } else if (!o_.defaults->boolean("aiEnabled", true)) {
    log_.info("AI Service disabled by user preference, skipping initialization");
    if (o_.processing) o_.processing->skipAIServiceStart();
    refreshKeyDetails();
  } else if (o_.processing) {
    // Runs beside the rest of the launch: the service reads its settings and model folders. The
    // key details follow its start (not the titles it then writes), so that they can use its model
    // once it gives one.
    auto processing = o_.processing;
    std::weak_ptr<ApplicationShell> weak = weak_from_this();
    auto initialize = [processing, weak]() -> asio::awaitable<void> {
      std::function<void()> started = [weak] {
        if (auto self = weak.lock()) self->refreshKeyDetails();
      };
      co_await processing->initializeAIService(std::move(started));
    };
    platform::spawn(executor_, std::move(initialize), asio::detached);
  } else {
    refreshKeyDetails();
  }
  co_return true;
}

void ApplicationShell::tellLibraryLoss(const LibraryLoss& loss) {
  if (loss.log == db::LibraryLogFinding::unfoldedAtQuit && loss.heldRecordings == 0) {
    log_.notice("The library file was behind its log after the last quit: {}", pub(loss.body()));
  } else {
    log_.error("The library lost what it held: {}", pub(loss.body()));
  }
  o_.notifications->post({loss.summary(), loss.body(), {}, false, false, std::nullopt, true});
}

void ApplicationShell::startDesktopSearch() {
  if (!o_.desktopSearch || !intentsEnvironment_ || spotlight_) return;
  auto index = std::make_shared<CoreSpotlightRecordingIndex>(o_.searchItems.empty() ? CoreSpotlightRecordingIndex::defaultFile()
                                                                                     : o_.searchItems);
  auto environment = intentsEnvironment_;
  spotlight_ = SpotlightIndexer::create(SpotlightIndexer::live(executor_, center_, *o_.defaults, index, [environment] {
    return environment->reader().allRecordings();
  }));
  spotlight_->start();
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  auto executor = executor_;
  // Activating a result opens its recording as a link would; the provider calls on its bus thread.
  std::shared_ptr<DesktopMomentSearch> moments;
  if (unifiedSearch_) {
    DesktopMomentSearch::Dependencies d;
    d.engine = unifiedSearch_;
    d.database = database_;
    d.thumbnails = ai::FrameThumbnailLoader::shared();
    d.executor = platform::workerPool().get_executor();
    d.isEnabled = [defaults = o_.defaults] { return ai::ConnectSettings::isEnabled(*defaults); };
    moments = std::make_shared<DesktopMomentSearch>(std::move(d));
  }
  searchProvider_ = std::make_unique<RecordingSearchProvider>(
      index,
      [weak, executor](std::string link) {
        asio::post(executor, [weak, link = std::move(link)] {
          if (auto self = weak.lock()) self->handleOpenedURL(link);
        });
      },
      std::nullopt, std::move(moments));
}

void ApplicationShell::startSlides() {
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  auto executor = executor_;
  // Called on the service's strand; the refresher lives on the main loop.
  auto stored = [weak, executor](std::int64_t recordingId) {
    asio::post(executor, [weak, recordingId] {
      auto self = weak.lock();
      if (self && self->keyDetails_) self->keyDetails_->extractionStored(recordingId);
    });
  };
  auto* defaults = o_.defaults;
  // Key screens are captioned by the AI service's model when it can give one.
  ui::LiveSlidesExtractionService::ModelProvider captions;
  if (o_.processing && o_.processing->aiService())
    captions = screenLabelModelProvider(o_.processing->aiService(), o_.processing->aiServiceExecutor());
  slides_ = ui::LiveSlidesExtractionService::live(platform::workerPool().get_executor(), database_, outputDirectory_,
                                                  std::move(stored), std::move(captions),
                                                  [defaults] { return defaults->boolean("aiEnabled", true); });
  slidesBridge_ = std::make_unique<SlidesAppBridge>(slides_, center_);
}

void ApplicationShell::startVideoExpiry() {
  ui::VideoExpiryCoordinator::Dependencies d;
  d.executor = executor_;
  d.database = database_;
  d.defaults = o_.defaults;
  d.center = &center_;
  d.recordingsFolder = outputDirectory_;
  d.isRecording = &ui::RecordingState::shared().isRecording;
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  d.isRecordingActive = [weak](const fs::path& file) {
    auto self = weak.lock();
    if (!self || !self->coordinator_) return false;
    const fs::path target = file.lexically_normal();
    for (const auto& used : self->coordinator_->filesInUse())
      if (used.lexically_normal() == target) return true;
    return false;
  };
  d.isVideoBeingRead = [weak](std::int64_t recordingId) -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    if (self->slides_ && self->slides_->isReading(recordingId)) co_return true;
    auto frames = self->o_.frameSearchService ? self->o_.frameSearchService() : nullptr;
    if (!frames) co_return false;
    using Kind = ai::FrameIndexStatus::Kind;
    const auto status = co_await frames->indexStatus(recordingId);
    co_return status.kind == Kind::indexing || status.kind == Kind::downloadingVideo ||
        (status.kind == Kind::ready && status.coverage.kind == ai::FrameVisualCoverage::Kind::addingVisual &&
         status.coverage.fraction.has_value());
  };
  videoExpiry_ = ui::VideoExpiryCoordinator::create(std::move(d));
  videoExpiry_->start();
}

void ApplicationShell::startLibraryUpkeep() {
  auto database = database_;
  actionItemsBackfill_ = platform::Task::spawn(executor_, [database]() -> asio::awaitable<void> {
    // What a killed run left without its sidecar gets one.
    auto sidecars = [database] { database->writeMissingSidecars(); };
    co_await platform::offload(std::move(sidecars));
    co_await ai::ActionItemsReconciler::backfillAll(database);
  });
}

void ApplicationShell::refreshKeyDetails() {
  if (keyDetails_) keyDetails_->refreshNeeding();
}

void ApplicationShell::cancelLibraryUpkeep() {
  upkeepCancelled_ = true;
  actionItemsBackfill_.cancel();
  if (keyDetails_) keyDetails_->cancel();
  voiceProfileWork_.cancel();
  std::shared_ptr<ai::VoiceProfileBackfill> running;
  {
    std::lock_guard<std::mutex> guard(voiceBackfill_->mutex);
    voiceBackfill_->cancelled = true;
    running = voiceBackfill_->running;
  }
  if (running) running->cancel();
}

ui::ProcessingTracker& ApplicationShell::tracker() const {
  if (o_.tracker) return *o_.tracker;
  return o_.processing ? o_.processing->tracker() : ui::ProcessingTracker::shared();
}

asio::awaitable<bool> ApplicationShell::isQuietForBackgroundWork() {
  auto power = o_.powerState;
  auto allows = [power] { return ai::VoiceProfileBackfill::systemAllowsWork(*power); };
  const bool systemAllows = co_await platform::offload(std::move(allows));
  if (!systemAllows) co_return false;
  // A start in flight and a save count as recording: both use the disk and the processor.
  if (ui::RecordingState::shared().isRecording.value()) co_return false;
  if (coordinator_ && coordinator_->isRecordingUnderWay()) co_return false;
  bool idle = true;
  if (o_.processing) {
    auto queue = o_.processing->queue();
    auto asking = queue->getStatus();
    const auto status = co_await std::move(asking);
    idle = status.isIdle();
  }
  if (!idle) co_return false;
  co_return !tracker().holdsVideoIndexingBack(idle);
}

void ApplicationShell::startVoiceProfileBackfill() {
  if (!database_ || upkeepCancelled_) return;
  auto database = database_;
  auto learner = ai::VoiceProfileLearner::shared(database);
  auto* defaults = o_.defaults;
  std::function<bool()> isAllowed = [defaults] { return ai::VoiceProfileAccess::isEnabled(*defaults); };
  std::function<std::vector<std::string>()> userNames = [defaults] {
    auto identity = ai::UserIdentity::load(*defaults);
    return identity ? identity->allNames() : std::vector<std::string>{};
  };
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  std::function<asio::awaitable<bool>()> canRun = [weak]() -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    auto check = self->isQuietForBackgroundWork();
    const bool quiet = co_await std::move(check);
    co_return quiet;
  };

  ai::VoiceProfileRelabeler::Dependencies r;
  r.database = database;
  r.learner = learner;
  r.isAllowed = isAllowed;
  r.canRun = canRun;
  r.isBusy = [weak](std::int64_t recordingId) -> asio::awaitable<bool> {
    auto self = weak.lock();
    co_return self && !self->tracker().inProgressTypes(recordingId).empty();
  };
  r.userNames = userNames;
  r.defaults = defaults;
  r.center = &center_;
  r.retryInterval = 60;
  auto relabeler = ai::VoiceProfileRelabeler::make(executor_, std::move(r));
  ai::VoiceProfileRelabeler::setShared(relabeler);
  sharedRelabeler_ = relabeler;
  relabeler->observeProfileChanges();

  ai::VoiceProfileBackfill::Dependencies b;
  b.database = database;
  b.learner = learner;
  b.isAllowed = isAllowed;
  b.modelsReady = o_.voiceModelsReady;
  b.canRun = canRun;
  b.userNames = userNames;
  b.defaults = defaults;
  b.retryInterval = 60;
  auto executor = executor_;
  auto delay = o_.voiceProfileBackfillDelay;
  auto slot = voiceBackfill_;
  voiceProfileWork_ = platform::Task::spawn(
      executor_, [executor, delay, slot, relabeler, b]() -> asio::awaitable<void> {
        // Quitting cancels the wait: nothing starts after it.
        co_await platform::sleepFor(delay);
        auto backfill = ai::VoiceProfileBackfill::make(executor, b);
        {
          std::lock_guard<std::mutex> guard(slot->mutex);
          if (slot->cancelled) co_return;
          slot->running = backfill;
        }
        // Beyond the reach of this task's cancellation, which would cut the jobs' waits short
        // again and again: quitting ends a waiting backfill through its own cancel(), cursors kept.
        auto work = [backfill, relabeler, slot]() -> asio::awaitable<void> {
          auto run = backfill->run();
          const ai::VoiceProfileBackfill::Summary summary = co_await std::move(run);
          static const platform::Logger log("App");
          log.info("Voice profile backfill: finished {}, {} self, {} rosters, {} voiceprints", summary.finished,
                   summary.selfRecordings, summary.rosterRecordings, summary.voiceprintRecordings);
          // Unfinished, the relabeler still runs on the next change of the profiles.
          if (summary.finished) {
            // The relabeler keeps its own record of the run.
            auto relabel = relabeler->run(false);
            co_await std::move(relabel);
          }
          std::lock_guard<std::mutex> guard(slot->mutex);
          slot->running.reset();
        };
        platform::spawn(executor, std::move(work), asio::detached);
      });
}

bool ApplicationShell::voiceProfileBackfillFinished() const {
  if (!voiceProfileWork_.isFinished()) return false;
  std::lock_guard<std::mutex> guard(voiceBackfill_->mutex);
  return voiceBackfill_->running == nullptr;
}

void ApplicationShell::setupMeetingDetection() {
  if (!reminders_) {
    ui::CalendarReminderCoordinator::Dependencies r;
    r.executor = executor_;
    r.source = o_.calendarSource;
    r.notifications = o_.notifications;
    r.defaults = o_.defaults;
    reminders_ = ui::CalendarReminderCoordinator::create(std::move(r));
  }
  MeetingDetectionWiring::Dependencies d;
  d.defaults = o_.defaults;
  d.coordinator = coordinator_;
  // A detected call that cannot be recorded is told on the desktop, as the recording notice is.
  d.notifier = std::make_shared<ui::DesktopRecordingPermissionNotifier>(o_.notifications);
  // Weakly: the wiring's tasks may outlive the shell, and the reminders' timer must not.
  std::weak_ptr<ui::CalendarReminderCoordinator> reminders = reminders_;
  d.liveRecordIntentNow = [reminders] {
    auto held = reminders.lock();
    return held && held->intents().hasLiveRecordIntent(ui::Clock::now());
  };
  auto* defaults = o_.defaults;
  d.makeDetector = o_.makeDetector;
  if (!d.makeDetector) {
    d.makeDetector = [defaults](MeetingDetector::Configuration configuration) {
      return MeetingDetector::create(std::move(configuration),
                                     MeetingDetector::liveDependencies(platform::makePulseAudioCaptureService(), *defaults));
    };
  }
  try {
    detection_ = MeetingDetectionWiring::create(std::move(d));
    detection_->setupMeetingDetection();
  } catch (const std::exception& e) {
    log_.error("Meeting detection could not start: {}", platform::failure(e));
  }
  startCalendarBridge();
}

void ApplicationShell::startCalendarBridge() {
  auto detector = detection_ ? detection_->meetingDetector() : nullptr;
  // Only the recording coordinator links recordings; without it or a detector there is nothing to link.
  auto recording = std::dynamic_pointer_cast<ShellRecordingCoordination>(coordinator_);
  if (!detector || !recording || calendar_) return;
  calendar_ = CalendarAppBridge::create(reminders_, {});
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  calendar_->start(detector, recording->coordinator(), [weak] {
    auto self = weak.lock();
    if (self && self->detection_ && self->detection_->meetingDetector()) self->detection_->applyMeetingDetectionSettings(true);
  });
}

asio::awaitable<void> ApplicationShell::resumeIncompleteProcessing() {
  log_.debug("resumeIncompleteProcessing called");
  if (!database_) {
    log_.debug("resumeIncompleteProcessing: database not initialized");
    log_.error("Cannot resume incomplete processing - database not initialized");
    co_return;
  }
  const bool transcribe = o_.defaults->boolean("autoTranscribe", true);
  const bool summary = o_.defaults->boolean("autoGenerateSummary", true);
  const bool actions = o_.defaults->boolean("autoGenerateActionItems", false);
  log_.debug("resumeIncompleteProcessing: autoTranscribe={}, autoSummary={}, autoActions={}", transcribe, summary, actions);
  log_.info("Checking for incomplete work (transcribe: {}, summary: {}, actions: {})", transcribe, summary, actions);
  if (o_.processing) {
    co_await o_.processing->resumeIncompleteWork(transcribe, summary, actions);
  } else if (transcribe || summary || actions) {
    co_await o_.processingQueue->resumeIncompleteWork();
  }
  log_.debug("resumeIncompleteProcessing completed");
}

bool ApplicationShell::isReady() const { return coordinator_ != nullptr && control_ != nullptr; }

void ApplicationShell::checkLibraryTakesSaves() {
  if (!database_) return;
  // A library opens without reading its inner pages: only a save and a read of every page tell.
  // Beside the launch, which the read of a large library would hold up; a reader never holds a
  // save up. The save goes through the library's own connection, so that it never comes between
  // another save's read and its write. A refused save whose cause has passed since (a full disk
  // freed) was told by the library when it was refused.
  auto check = [database = database_]() -> std::optional<LibraryProblem> {
    auto problem = checkLibraryWrites(*database);
    if (!problem) problem = checkLibrary(database->databasePath());
    return problem;
  };
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  auto run = [weak, check = std::move(check)]() -> asio::awaitable<void> {
    auto problem = co_await platform::offload(check);
    if (auto self = weak.lock(); self && problem) {
      // A refusal of the disk or of rights ends with the next save that goes through; damage does not.
      const bool passes = !problem->damaged && problem->cause.has_value();
      self->libraryTakesNoSaves(std::move(*problem), passes);
    }
  };
  platform::spawn(executor_, std::move(run), [](std::exception_ptr error) {
    if (!error) return;
    static const platform::Logger log("App");
    log.error("The library could not be checked: {}", platform::failure(error));
  });
}

void ApplicationShell::libraryTakesNoSaves(LibraryProblem problem, bool passes) {
  problem.opened = true;
  // Damage found stays what status says; a refusal that passes does not cover a lasting one.
  if (libraryProblem_ && (libraryProblem_->damaged || !libraryProblemPasses_) && passes) return;
  const std::string cause = problem.damaged ? "damaged" : problem.state();
  libraryProblem_ = std::move(problem);
  libraryProblemPasses_ = passes;
  if (toldLibraryProblems_.insert(cause).second) prompts_->libraryUnavailable(*libraryProblem_);
}

void ApplicationShell::librarySavesChanged(const std::optional<db::SaveRefusal>& refusal) {
  if (refusal) {
    // SQLite's words are an exception's text: the cause is public, they are not.
    using Cause = db::SaveRefusal::Cause;
    const char* cause = refusal->cause == Cause::diskFull       ? "its disk is full"
                        : refusal->cause == Cause::readOnlyDisk ? "its disk is read-only"
                                                                : "it is not the user's to write";
    log_.error("The library refused a save, {}: {}", pub(cause), refusal->detail);
    if (database_) libraryTakesNoSaves(refusedSaves(database_->databasePath(), *refusal), true);
  } else if (libraryProblem_ && libraryProblemPasses_) {
    log_.notice("The library takes saves again");
    libraryProblem_.reset();
    libraryProblemPasses_ = false;
  }
}

namespace {

// "15 seconds", "1 minute 5 seconds".
std::string recordedLength(std::int64_t seconds) {
  auto unit = [](std::int64_t n, const char* name) { return std::to_string(n) + " " + name + (n == 1 ? "" : "s"); };
  if (seconds < 60) return unit(seconds, "second");
  std::string text = unit(seconds / 60, "minute");
  if (seconds % 60 != 0) text += " " + unit(seconds % 60, "second");
  return text;
}

}  // namespace

void ApplicationShell::recordingNotSaved(const platform::Notification& notification) {
  // Each one is told: the library's own notice is told once for its cause, and a recording may end
  // with no one at the terminal to read its stop's answer.
  const auto file = notification.path(std::string(ui::notifications::audioURLKey)).value_or(std::filesystem::path());
  const std::string name = file.filename().string();
  const std::string folder = file.parent_path().string();
  platform::DesktopNotifications::Notice notice;
  notice.summary = "A recording was not saved to the library";
  notice.body = "The library did not take the recording " + name + " (`murmory status` says why). It stays in the " +
                "recordings folder " + folder + ", and a launch of Murmory with a library that takes saves adds it.";
  notice.ownWords = true;
  notice.privateParts = {name, folder};
  o_.notifications->post(std::move(notice));
}

void ApplicationShell::recordingEndedEarly(const platform::Notification& notification) {
  const std::string reason = notification.text("reason").value_or("a write failed");
  const std::int64_t error = notification.integer("errorNumber").value_or(0);
  const std::string length = recordedLength(notification.integer("seconds").value_or(0));
  const std::string folder = notification.path("folder").value_or(outputDirectory_).string();
  const bool full = error == ENOSPC || error == EDQUOT;
  const bool saved = notification.boolean("saved").value_or(false);
  recordingProblem_ = "the last recording stopped after " + length + ": the recordings folder " + folder +
                      " could not be written (" + reason + ")";
  log_.error("The recording stopped early: its movie could not be written on ({})", pub(reason));
  platform::DesktopNotifications::Notice notice;
  notice.summary = full ? "Recording stopped: the disk is full" : "Recording stopped: it could not be written";
  notice.body = "Murmory could not write to the recordings folder " + folder + " (" + reason +
                "), so the recording stopped after " + length + ". What was recorded until then " +
                (saved ? "is saved." : "stays in the recordings folder.") +
                (full ? " Free some space on that disk before the next call." : "");
  notice.ownWords = true;
  notice.privateParts = {folder};
  o_.notifications->post(std::move(notice));
}

void ApplicationShell::warnIfLittleSpace() {
  if (outputDirectory_.empty()) return;
  auto look = [folder = outputDirectory_, video = o_.defaults->boolean("recordVideoEnabled", false)] {
    return RecordingSpace::lowIn(folder, video);
  };
  std::weak_ptr<ApplicationShell> weak = weak_from_this();
  auto run = [weak, look = std::move(look)]() -> asio::awaitable<void> {
    const auto low = co_await platform::offload(look);
    auto self = weak.lock();
    if (!self || !low) co_return;
    const std::string folder = self->outputDirectory_.string();
    const auto minutes = static_cast<std::int64_t>(low->minutes);
    platform::DesktopNotifications::Notice notice;
    if (low->minutes * 60 < 1) {
      // Not a second of recording fits: no room is left to speak of.
      self->log_.notice("The recordings folder's disk is full");
      notice.summary = "The recordings disk is full";
      notice.body = "The disk of the recordings folder " + folder + " is full: nothing can be recorded on it. Free some " +
                    "space on it before the next call.";
    } else {
      const std::string room = minutes < 1 ? "less than a minute" : recordedLength(minutes * 60);
      self->log_.notice("Little room for recordings: about {} minutes of recording fit on the recordings folder's disk", minutes);
      notice.summary = "Little room left for recordings";
      notice.body = "The disk of the recordings folder " + folder + " has room for " + room + " of recording (" +
                    std::to_string(low->freeBytes / 1000) + " KB free); a recording stops where the disk is full. Free " +
                    "some space on it before the next call.";
    }
    notice.ownWords = true;
    notice.privateParts = {folder};
    self->o_.notifications->post(std::move(notice));
  };
  platform::spawn(executor_, std::move(run), asio::detached);
}

std::optional<LibraryProblem> ApplicationShell::libraryState() const {
  if (libraryProblem_) return libraryProblem_;
  // Closed under the running application, whatever closed it, the library takes no saves.
  if (database_ && database_->isClosed())
    return LibraryProblem{database_->databasePath(), false, "it was closed while Murmory runs", true};
  return std::nullopt;
}

std::string ApplicationShell::statusText() const {
  // Nothing can be recorded or noticed while the sound server does not answer; one that answered
  // and went away makes the application not ready.
  const auto sound = platform::soundServerContact();
  const bool noSoundServer = sound == platform::SoundServerContact::neverAnswered || sound == platform::SoundServerContact::gone;
  const auto libraryProblem = libraryState();
  std::string state = availability_ == RecordingAvailability::libraryUnavailable ? "library-unavailable"
                      : libraryProblem && libraryProblem->damaged              ? "library-damaged"
                      : libraryProblem                                         ? "library-not-saving"
                      : isReady() && sound == platform::SoundServerContact::gone ? "no-sound-server"
                      : isReady()                                              ? "ready"
                                                                               : "starting";
  std::string text = "state=" + state;
  text += " recording=" + (coordinator_ ? coordinator_->phaseWord() : std::string("starting"));
  // Off unless switched on: say so, since a meeting's window is then not filmed.
  text += " window-video=" + std::string(o_.defaults->boolean("recordVideoEnabled", false) ? "on" : "off");
  text += " recovery=" + (launchRecovery_ ? launchRecovery_->statusWord() : std::string("pending"));
  text += " detection=" + std::string(!(detection_ && detection_->meetingDetector()) ? "off"
                                       : noSoundServer                               ? "waiting-for-sound-server"
                                                                                     : "on");
  text += " mcp=" + std::string(mcp_ && mcp_->isListening() ? "listening" : "off");
  for (const auto* service : {o_.processingQueue.get(), o_.transcriptionEngine.get(), o_.aiService.get(), o_.frameSearch.get()}) {
    std::string key = service->name();
    for (char& c : key) {
      if (c == ' ') c = '-';
    }
    text += " " + key + "=" + (service->isAvailable() ? "on" : "not-built");
    if (auto field = service->statusField(); !field.empty()) text += " " + field;
  }
  // Last: its words may hold blanks.
  if (o_.liveRecap) text += " live-recap=" + o_.liveRecap->statusText();
  if (libraryProblem) text += "; library: " + libraryProblem->explanation();
  if (recordingProblem_) text += "; recording: " + *recordingProblem_;
  for (const auto& problem : SettingsTable::problems(*o_.defaults)) text += "; settings: " + problem;
  for (const auto* service : {o_.processingQueue.get(), o_.transcriptionEngine.get(), o_.aiService.get(), o_.frameSearch.get()})
    if (auto phrase = service->statusPhrase(); !phrase.empty()) text += "; " + phrase;
  return text;
}

asio::awaitable<ShellReply> ApplicationShell::openURL(std::string url) {
  // A recording link opens only a recording the library holds; one of another scheme (its parse
  // takes "MURMORY:" too) is the router's to refuse, whatever the library holds.
  if (auto link = ai::RecordingDeepLink::parse(url); link && url.size() <= RecordingDeepLinkRouter::maxURLBytes &&
                                                     RecordingDeepLinkRouter::hasOwnScheme(url)) {
    if (!co_await libraryHolds(link->recordingId)) {
      log_.info("Recording link refused: recording {} is not in the library", link->recordingId);
      co_return ShellReply::refused("the link names no recording");
    }
  }
  co_return handleOpenedURL(url);
}

std::shared_ptr<FrameSearchControl> ApplicationShell::frameSearchControl() {
  // Made on first use, once the shell is shared: its library lookup holds the shell weakly.
  if (frameSearchControl_) return frameSearchControl_;
  FrameSearchControl::Dependencies f;
  f.service = o_.frameSearchService;
  f.center = &center_;
  f.defaults = o_.defaults;
  if (frameSearch_) f.isModelDamaged = [frameSearch = frameSearch_] { return frameSearch->isModelDamaged(); };
  f.modelSize = frameSearchModelCatalog(*o_.defaults).sizeString();
  f.holdsRecording = [weak = weak_from_this()](std::int64_t recordingId) -> asio::awaitable<bool> {
    auto self = weak.lock();
    co_return !self || co_await self->libraryHolds(recordingId);
  };
  frameSearchControl_ = std::make_shared<FrameSearchControl>(std::move(f));
  return frameSearchControl_;
}

asio::awaitable<bool> ApplicationShell::libraryHolds(std::int64_t recordingId) {
  // The library is the shell's for the whole run: a request borrows it for the look and owns no
  // part of it, so no request's end can be the library's. The shell outlives the look.
  auto self = shared_from_this();
  db::DatabaseManager* database = database_.get();
  if (!database) co_return true;
  // Named, not a temporary of the co_await (see platform::offload).
  auto look = [database, recordingId] { return holdsRecording(*database, recordingId); };
  co_return co_await platform::offload(std::move(look));
}

ShellReply ApplicationShell::handleOpenedURL(const std::string& url) {
  // Checked before the router, which logs the URL: a sign-in link's code goes into no log.
  if (auto link = ai::CloudSignInLink::parse(url)) return account_->offer(std::move(*link));
  return router_.handleOpenedURL(url);
}

std::string ApplicationShell::libraryNotReadyMessage() const {
  if (availability_ != RecordingAvailability::libraryUnavailable) return std::string(stillStartingMessage);
  return libraryProblem_ ? libraryProblem_->explanation() : std::string("the recordings library could not be opened");
}

ShellReply ApplicationShell::menuBarRequest(std::string_view notification, std::string_view fallbackLine, std::string what) {
  // No window actions exist headless: the notification is the way, as the menu bar's fallback.
  log_.info("{}", pub(std::string(fallbackLine)));
  center_.post(std::string(notification));
  return ShellReply::ok(what);
}

asio::awaitable<void> ApplicationShell::recordingRequest(std::shared_ptr<RecordingCoordination> coordinator, bool start,
                                                        std::function<void(ShellReply)> reply) {
  ShellReply answer;
  if (start) {
    answer = co_await coordinator->startManualRecording();
  } else {
    answer = co_await coordinator->stopManualRecording();
  }
  reply(answer);
}

asio::awaitable<void> ApplicationShell::renameSpeakerRequest(std::shared_ptr<db::DatabaseManager> database,
                                                            platform::NotificationCenter* center, ControlCommand command,
                                                            std::function<void(ShellReply)> reply) {
  // The learner hears of every rename: a rename never goes to the database alone.
  struct Outcome {
    bool held = true;
    bool ambiguous = false;
    std::size_t renamed = 0;
  };
  auto rename = [database, command]() -> Outcome {
    if (!holdsRecording(*database, command.recordingId)) return {.held = false};
    const auto speaker = speakerNamed(*database, command.recordingId, command.oldName);
    if (!speaker) return {.ambiguous = true};
    return {.renamed = ai::renameSpeaker(database, command.recordingId, *speaker, command.newName).size()};
  };
  ShellReply answer;
  try {
    const Outcome outcome = co_await platform::offload(std::move(rename));
    const std::size_t renamed = outcome.renamed;
    if (!outcome.held) {
      answer = ShellReply::refused("No recording " + std::to_string(command.recordingId) + ".");
    } else if (outcome.ambiguous) {
      answer = ShellReply::refused("several speakers of that recording are shown by that name: give the exact one");
    } else if (renamed == 0) {
      answer = ShellReply::refused("no line of that recording is spoken by that name");
    } else {
      answer = ShellReply::ok("renamed " + std::to_string(renamed) + (renamed == 1 ? " line" : " lines"));
    }
    // The search index holds the old name in its passages: it indexes the recording again.
    if (renamed > 0)
      center->post(std::string(db::DatabaseManager::transcriptSpeakersDidChange), {{"recordingId", command.recordingId}});
  } catch (const db::DatabaseError& e) {
    std::string why = "the library could not be changed";
    // A refusal of its disk or rights says which, as the library's state does.
    const auto folder = database->databasePath().parent_path();
    if (const auto cause = db::SaveRefusal::causeOf(e.sqliteResultCode(), e.systemErrno(), folder))
      why += ": " + db::SaveRefusal::wordsFor(*cause, folder);
    answer = ShellReply::refused(e.code() == db::DatabaseErrorCode::notFound ? "that recording has no transcript" : why);
  }
  reply(answer);
}

void ApplicationShell::handleQuestion(const ControlCommand& command, std::shared_ptr<ControlStream> stream) {
  if (!chat_) return stream->finish(ShellReply::refused(std::string(stillStartingMessage)));
  chat_->answer(command, std::move(stream));
}

void ApplicationShell::rebuildTranscriptIndex(std::function<void(ShellReply)> reply) {
  auto service = o_.processing ? o_.processing->aiService() : nullptr;
  if (!service) return reply(ShellReply::refused("chat is not part of this build"));
  const auto state = service->retrievalState();
  if (state.kind != ai::RetrievalState::Kind::ready) return reply(ShellReply::refused(state.reason));
  auto rebuild = [service]() -> asio::awaitable<void> { co_await service->rebuildIndex(); };
  // The rebuild empties the index and refills it in the background; `murmory status` shows the fill.
  platform::spawn(o_.processing->aiServiceExecutor(), std::move(rebuild), [](std::exception_ptr error) {
    if (!error) return;
    static const platform::Logger log("App");
    log.error("The transcript index rebuild failed: {}", platform::failure(error));
  });
  reply(ShellReply::ok("rebuilding the transcript index"));
}

asio::awaitable<void> ApplicationShell::applyTranscriptionConfig() {
  if (!o_.processing) co_return;
  auto processing = o_.processing;
  auto applying = processing->speechModels().applyTranscriptionConfig();
  co_await std::move(applying);
}

void ApplicationShell::handleControl(const ControlCommand& command, std::function<void(ShellReply)> reply) {
  using K = ControlCommand::Kind;
  switch (command.kind) {
    case K::status: return reply(ShellReply::ok(statusText()));
    case K::quit: {
      // Answered first: the quit stops the control socket.
      reply(ShellReply::ok("quitting"));
      termination_->applicationShouldTerminate();
      return;
    }
    case K::open: {
      auto open = [self = shared_from_this(), url = command.argument, reply]() -> asio::awaitable<void> {
        reply(co_await self->openURL(url));
      };
      platform::spawn(executor_, std::move(open), [reply](std::exception_ptr error) {
        if (error) reply(ShellReply::refused("the link could not be opened"));
      });
      return;
    }
    case K::accountStatus:
    case K::accountSignIn:
    case K::accountVerify:
    case K::accountSignOut:
    case K::accountDelete:
    case K::accountConfirm:
      return account_->handle(command, std::move(reply));
    case K::showLibrary:
      return reply(menuBarRequest(window_requests::openLibraryWindow, "Using notification fallback to open library window",
                                  "The library has no window in this build: `murmory intent latest` and `murmory intent find "
                                  "<words>` read it, and the desktop's search finds its recordings."));
    case K::showSettings:
      return reply(menuBarRequest(window_requests::openSettingsWindow, "Using notification fallback to open settings window",
                                  "Settings have no window in this build: `murmory settings` lists and changes them."));
    case K::showChat:
      return reply(menuBarRequest(window_requests::openAIChatPanel, "Using notification fallback to open AI chat panel",
                                  "AI chat has no window in this build: `murmory ask` and `murmory chat` ask about your "
                                  "recordings, and AI apps through murmory-mcp once AI Apps is on (`murmory settings set "
                                  "connect.mcpEnabled true`)."));
    case K::showSetup:
      center_.post(std::string(window_requests::openSetupWindow));
      return reply(ShellReply::ok("Setup has no window in this build: `murmory setup` checks what recording needs."));
    case K::showReport:
      center_.post(std::string(window_requests::openReportProblemWindow));
      return reply(ShellReply::ok("Reporting a problem has no window in this build: `murmory report` writes the report."));
    case K::renameSpeaker: {
      if (!database_) return reply(ShellReply::refused(std::string(stillStartingMessage)));
      platform::spawn(executor_, renameSpeakerRequest(database_, &center_, command, reply), [reply](std::exception_ptr error) {
        if (error) reply(ShellReply::refused("the rename failed"));
      });
      return;
    }
    case K::installAIModel:
      return installModel(executor_, o_.aiService, std::move(reply), "the AI model install could not be started");
    case K::ask: return reply(ShellReply::refused("unknown command"));  // streamed: handleQuestion
    case K::rebuildTranscriptIndex: return rebuildTranscriptIndex(std::move(reply));
    case K::liveRecap:
      if (!o_.liveRecap) return reply(ShellReply::refused("this build has no live recap"));
      // One reply line: the recap's lines as a JSON array, which `murmory recap` prints one by one.
      return reply(ShellReply::ok(nlohmann::json(o_.liveRecap->showRecap()).dump()));
    case K::windowList: {
      auto answer = o_.windowQuestions->list();
      return reply({answer.accepted, answer.text});
    }
    case K::windowPick: {
      auto answer = o_.windowQuestions->pick(command.argument);
      return reply({answer.accepted, answer.text});
    }
    case K::windowCancel: {
      std::optional<std::uint64_t> question;
      if (!command.argument.empty()) {
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(command.argument.data(), command.argument.data() + command.argument.size(), number);
        if (error != std::errc() || end != command.argument.data() + command.argument.size())
          return reply(ShellReply::refused("name the question by its number, as `murmory window list` shows it"));
        question = number;
      }
      auto answer = o_.windowQuestions->cancel(question);
      return reply({answer.accepted, answer.text});
    }
    case K::settingsSet:
    case K::settingsReset: {
      std::optional<nlohmann::json> value;
      if (command.kind == K::settingsSet) value = nlohmann::json::parse(command.value, nullptr, false);
      auto change = [self = shared_from_this(), key = command.argument, value = std::move(value)]() -> asio::awaitable<ShellReply> {
        auto changing = self->settings_->change(key, value);
        co_return co_await std::move(changing);
      };
      platform::spawn(executor_, std::move(change), [reply](std::exception_ptr error, ShellReply answer) {
        reply(error ? ShellReply::refused("the setting could not be changed") : std::move(answer));
      });
      return;
    }
    case K::speechModels: return o_.transcriptionEngine->describeModels(std::move(reply));
    case K::downloadSpeechModels:
      return installModel(executor_, o_.transcriptionEngine, std::move(reply), "the speech model download could not be started");
    case K::cancelSpeechModelDownload: return reply(o_.transcriptionEngine->cancelModelInstall());
    case K::frameSearchModel:
    case K::indexFrames: {
      auto control = [control = frameSearchControl(), command]() -> asio::awaitable<ShellReply> {
        co_return co_await control->handle(command);
      };
      platform::spawn(executor_, std::move(control), [reply](std::exception_ptr error, ShellReply answer) {
        reply(error ? ShellReply::refused("video search could not do that") : std::move(answer));
      });
      return;
    }
    case K::search: {
      if (!unifiedSearch_) return reply(ShellReply::refused(libraryNotReadyMessage()));
      auto search = [engine = unifiedSearch_, turns = searchTurns_, command]() -> asio::awaitable<ShellReply> {
        const SearchTurns::Turn turn = co_await turns->take();
        // A search whose asker has gone while it waited is not run: its answer would reach no one.
        if (command.clientGone && command.clientGone()) co_return ShellReply::refused("the asker has gone");
        co_return co_await answerSearchRequest(engine, command.argument, command.asJSON);
      };
      platform::spawn(executor_, std::move(search), [reply](std::exception_ptr error, ShellReply answer) {
        reply(error ? ShellReply::refused("the library cannot be read") : std::move(answer));
      });
      return;
    }
    case K::recordMarker:
      if (!coordinator_) return reply(ShellReply::refused(std::string(stillStartingMessage)));
      return reply(coordinator_->addMarker());
    case K::recordStart:
    case K::recordStop: {
      if (availability_ == RecordingAvailability::libraryUnavailable)
        return reply(ShellReply::refused(libraryNotReadyMessage()));
      if (!coordinator_) {
        if (command.kind == K::recordStart) log_.info("Start Recording requested before recording is available");
        return reply(ShellReply::refused(std::string(stillStartingMessage)));
      }
      auto coordinator = coordinator_;
      const bool start = command.kind == K::recordStart;
      platform::spawn(executor_, recordingRequest(coordinator, start, reply), [reply](std::exception_ptr error) {
        if (error) reply(ShellReply::refused("the recording request failed"));
      });
      return;
    }
  }
}

}  // namespace murmory::app
