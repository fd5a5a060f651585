#pragma once
// The application delegate: launches the services in a fixed order, answers the `murmory` command and
// opened links, and quits without losing a recording.
//
// The synchronous pass (applicationDidFinishLaunching) prepares the recordings folder, installs the
// observers, starts the control socket and the signal handling and logs "Murmory ready"; the launch
// task then opens the database off the loop (while the audio folders a crashed transcription left
// are removed), sets up meeting detection, starts the recovery of what an earlier run left (the
// muxer's stale temporaries cleared, then the recordings, then the unfinished processing resumed),
// which runs beside the rest of the launch and any recording, and starts the MCP server; the task
// ends once the recovery has. Beside it run the rebuild of action-item lists stored from older
// answers and, once the AI service has started, the key details of recordings that need them;
// after the launch task the voice profiles follow their changes and, once the launch has long
// settled, learn from past recordings; quitting cancels all of these. Requests that come before the services exist get the answer for "still starting".
//
// Used on the main loop only.
#include <asio.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "App/ControlSocket.h"
#include "App/LibraryCheck.h"
#include "App/MeetingDetector.h"
#include "App/RecordingDeepLinkRouter.h"
#include "App/ShellPorts.h"
#include "App/TerminationController.h"
#include "Database/DatabaseManager.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObserverToken.h"
#include "Platform/PowerState.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/MediaMuxer.h"
#include "UI/CalendarEvents.h"

namespace murmory::ai {
class AccountManager;
class ModelSyncService;
class CloudSignInPrompt;
class VoiceProfileRelabeler;
class FrameSearchServing;
class UnifiedSearchEngine;
}

namespace murmory::platform {
class DesktopNotifications;
}

namespace murmory::ui {
class CalendarReminderCoordinator;
class RecordingAwarePrompter;
class KeyDetailsRefresher;
class WindowQuestions;
class LiveSlidesExtractionService;
class VideoExpiryCoordinator;
class LiveRecapCoordinator;
class ProcessingTracker;
}

namespace murmory::app {

class AIPreferenceObserver;
class CrashDiagnosticsCollector;
class LaunchPrompts;
class CalendarAppBridge;
class SettingsControl;
class SlidesAppBridge;
class ChatRequests;
class CloudAccountControl;
class ConnectIntentsEnvironment;
class FrameSearchBackground;
class FrameSearchControl;
class FrameSearchService;
class IntentsBusService;
class RecordingSearchProvider;
class SearchTurns;
class SpotlightIndexer;
class Latch;
class LaunchRecovery;
class MCPConnectController;
class MeetingDetectionWiring;
class PostRecordingProcessing;
class TranscriptionQueueing;

class ApplicationShell : public std::enable_shared_from_this<ApplicationShell> {
 public:
  enum class RecordingAvailability { starting, ready, libraryUnavailable };
  static constexpr std::string_view stillStartingMessage = "Murmory is still starting up. Try again in a moment.";

  struct Options {
    std::filesystem::path documents;   // default: paths::documentsDir()
    std::filesystem::path socketPath;  // default: ControlSocketServer::defaultPath()
    std::shared_ptr<RecordingCoordination> coordinator;  // default: UnavailableRecordingCoordination
    // Builds the coordinator once the database is open; takes the place of `coordinator` when set.
    // `transcriptions`: where saved recordings are queued; none without post-recording processing.
    std::function<std::shared_ptr<RecordingCoordination>(
        std::shared_ptr<db::DatabaseManager>, std::shared_ptr<sonvelt::MediaMuxer>,
        const std::filesystem::path& outputDirectory, std::shared_ptr<TranscriptionQueueing> transcriptions)>
        composeCoordinator;
    // The work done on saved recordings (queue, transcription, AI content), started once the
    // database is open; it provides the three services below unless they are given.
    std::shared_ptr<PostRecordingProcessing> processing;
    std::shared_ptr<BackgroundService> processingQueue;  // defaults: stand-ins
    std::shared_ptr<BackgroundService> transcriptionEngine;
    std::shared_ptr<BackgroundService> aiService;
    std::shared_ptr<BackgroundService> frameSearch;
    // Builds the video-search service once the library is open (videos read inside the recordings
    // folder); it is started before startup recovery, so the recordings recovery imports are indexed.
    // None: `frameSearch` (by default a stand-in).
    std::function<std::shared_ptr<FrameSearchService>(std::shared_ptr<db::DatabaseManager>, const std::filesystem::path&)>
        composeFrameSearch;
    // The video-search service `murmory search-model` and `murmory index frames` reach; default:
    // the process's (FrameSearchEnvironment).
    std::function<std::shared_ptr<ai::FrameSearchServing>()> frameSearchService;
    // The live recap; none: not part of this build. Its state ends `murmory status`.
    std::shared_ptr<ui::LiveRecapCoordinator> liveRecap;
    std::function<std::shared_ptr<db::DatabaseManager>()> openDatabase;  // default: DatabaseManager::shared
    // The file openDatabase opens, looked at when it fails; default: DatabaseManager::defaultPath().
    std::filesystem::path libraryFile;
    // Where transcriptions keep their audio folders; default: the system's temporary folder.
    std::filesystem::path temporaryFolder;
    platform::UserDefaults* defaults = nullptr;                            // default: standard()
    TerminationController::Limits limits;
    bool meetingDetection = true;
    bool mcp = true;
    bool intents = true;  // the desktop intents on the session bus
    // The desktop's search provider on the session bus with its item store (a file in the data
    // folder, so off unless asked for).
    bool desktopSearch = false;
    std::filesystem::path searchItems;  // the item store's file; default: its standard place
    bool slides = false;  // slide extraction from the recordings' videos, fed by the transcriptions
    bool checkPermissions = true;
    // Ends the main loop; default: stops platform::mainContext().
    std::function<void()> terminate;
    std::function<void(std::chrono::steady_clock::duration, std::string)> armForcedExit;
    // The Murmory Cloud account: made off the loop at launch, before anything reads its session.
    // None: no account (the account requests are answered as still starting).
    std::function<ai::AccountManager&()> account;
    // How an opened sign-in link is offered to the user; default: a desktop notice.
    std::shared_ptr<ai::CloudSignInPrompt> signInPrompt;
    // A link to open once the services are composed (`murmory open` starting the application).
    std::optional<std::string> pendingURL;
    // How long after the launch task the voice profiles start learning from past recordings: the
    // launch's own work goes first.
    std::chrono::steady_clock::duration voiceProfileBackfillDelay = std::chrono::seconds(120);
    std::shared_ptr<platform::PowerState> powerState;  // default: PowerState::system()
    ui::ProcessingTracker* tracker = nullptr;           // default: the processing's, else the shared one
    // Whether the speaker models are on disk; default: the backfill's own check.
    std::function<bool()> voiceModelsReady;
    // The meeting detector detection makes; default: the live one.
    std::function<std::shared_ptr<MeetingDetector>(MeetingDetector::Configuration)> makeDetector;
    // Where recordings find their calendar meetings; default: none (recordings start unlinked).
    std::shared_ptr<ui::CalendarEventSource> calendarSource;
    // Where notices with buttons go; default: the log only.
    std::shared_ptr<platform::DesktopNotifications> notifications;
    // How many searches of `murmory search` run at once; the rest wait their turn.
    std::size_t searchesAtOnce = 4;
    // The open questions which window to film, which `murmory window` answers; default: new ones
    // on `notifications`, with the time-out of the settings.
    std::shared_ptr<ui::WindowQuestions> windowQuestions;
    // The launch's own prompts that keep state in the user's folders: the crashed-run marker
    // (`runMarker`, default in the data folder) and what's new.
    bool launchPrompts = false;
    std::filesystem::path runMarker;
  };

  static std::shared_ptr<ApplicationShell> create(asio::any_io_executor executor, Options options);
  ~ApplicationShell();

  // Throws std::system_error when the control socket cannot listen.
  void applicationDidFinishLaunching();
  asio::awaitable<void> launchTask();

  void handleControl(const ControlCommand& command, std::function<void(ShellReply)> reply);
  // After the transcription settings changed: the running engine takes them up, and recordings
  // that waited for models the new settings do not need are queued. Never fails.
  asio::awaitable<void> applyTranscriptionConfig();
  std::string statusText() const;
  bool isReady() const;

  TerminationController& termination() { return *termination_; }
  const std::filesystem::path& outputDirectory() const { return outputDirectory_; }
  std::shared_ptr<db::DatabaseManager> database() const { return database_; }
  // Finished when the launch task has run to its end.
  bool launchTaskFinished() const { return launchFinished_; }
  // True when no voice-profile backfill runs or waits (none started, or it has ended).
  bool voiceProfileBackfillFinished() const;

  // Whether background work may use the machine now: power and heat allow it, no recording is
  // under way, the processing queue is idle and nothing else announced holds background work back.
  asio::awaitable<bool> isQuietForBackgroundWork();

 private:
  ApplicationShell(asio::any_io_executor executor, Options options);
  // The launch's components, made and started by the steps of `launchSteps` in that order; a step
  // that answers false ends the launch's components there.
  asio::awaitable<void> initializeComponents();
  struct LaunchStep {
    std::string_view name;
    asio::awaitable<bool> (ApplicationShell::*run)();
  };
  static const std::array<LaunchStep, 6> launchSteps;
  // The steps of initializeComponents (launchSteps). openLibrary answers false when the library
  // cannot be opened (the user is told why). Meeting detection starts before the recovery, which
  // runs beside the rest of the launch (however long a movie still being copied in keeps it
  // waiting): a call is recorded from the moment the launch is ready.
  asio::awaitable<bool> openLibrary();
  asio::awaitable<bool> startProcessing();
  asio::awaitable<bool> startMeetingDetection();
  asio::awaitable<bool> startRecovery();
  asio::awaitable<bool> startServices();
  asio::awaitable<bool> startAIService();
  // The recovery of what earlier runs left in the recordings folder (LaunchRecovery's steps), then
  // the resumption of the unfinished work (which picks up what it imported) and the video expiry
  // (which must not take a video it is about to repair).
  asio::awaitable<void> recoverRecordings();
  asio::awaitable<void> resumeIncompleteProcessing();
  // A link of the app's scheme: a cloud sign-in link is offered for confirmation, any other goes to
  // the router.
  ShellReply handleOpenedURL(const std::string& url);
  // handleOpenedURL, after refusing a recording link to a recording the library doesn't hold.
  asio::awaitable<ShellReply> openURL(std::string url);
  // False only when the library says it has no such recording: one that can't answer (or isn't
  // open yet) doesn't refuse.
  asio::awaitable<bool> libraryHolds(std::int64_t recordingId);
  // Why the library takes no saves now, if it takes none.
  std::optional<LibraryProblem> libraryState() const;
  std::shared_ptr<FrameSearchControl> frameSearchControl();
  ShellReply menuBarRequest(std::string_view notification, std::string_view fallbackLine, std::string what);
  // Why a request that needs the library cannot have it: the library's problem, or not yet open.
  std::string libraryNotReadyMessage() const;
  void startSettings();
  void startLaunchPrompts();
  // Tells the user, once per launch that finds it, what the library lost and what the recovery rebuilt.
  void tellLibraryLoss(const LibraryLoss& loss);
  void startDesktopSearch();
  void setupMeetingDetection();
  void startCalendarBridge();
  void startSlides();
  void startVideoExpiry();
  void startLibraryUpkeep();
  void refreshKeyDetails();
  void cancelLibraryUpkeep();
  void startVoiceProfileBackfill();
  ui::ProcessingTracker& tracker() const;
  // Whether the open library takes a save and reads whole, checked off the loop: once it opened,
  // and after it refused a recording.
  void checkLibraryTakesSaves();
  // The library takes no saves: `murmory status` says so from now on (when it `passes`, until the
  // next save goes through), and the user is told once a cause.
  void libraryTakesNoSaves(LibraryProblem problem, bool passes);
  // What the library's saves met: refused for want of room or rights, or through again.
  void librarySavesChanged(const std::optional<db::SaveRefusal>& refusal);
  // A recording ended early, its movie not written on: the user is told and status says so until
  // the next recording starts.
  void recordingNotSaved(const platform::Notification& notification);
  void recordingEndedEarly(const platform::Notification& notification);
  // Tells the user when the recordings folder's disk has room for only a few minutes of recording.
  void warnIfLittleSpace();
  static asio::awaitable<void> renameSpeakerRequest(std::shared_ptr<db::DatabaseManager> database,
                                                    platform::NotificationCenter* center, ControlCommand command,
                                                    std::function<void(ShellReply)> reply);
  void handleQuestion(const ControlCommand& command, std::shared_ptr<ControlStream> stream);
  void rebuildTranscriptIndex(std::function<void(ShellReply)> reply);
  static asio::awaitable<void> recordingRequest(std::shared_ptr<RecordingCoordination> coordinator, bool start,
                                                std::function<void(ShellReply)> reply);

  const platform::Logger log_{"App"};
  asio::any_io_executor executor_;
  Options o_;
  platform::NotificationCenter& center_;
  RecordingDeepLinkRouter router_;
  std::unique_ptr<CloudAccountControl> account_;
  std::filesystem::path outputDirectory_;
  RecordingAvailability availability_ = RecordingAvailability::starting;
  std::optional<LibraryProblem> libraryProblem_;  // why the library did not open, or takes no saves
  bool libraryProblemPasses_ = false;             // it was a refused save's, which the next one that goes through ends
  std::set<std::string> toldLibraryProblems_;     // the causes the user was told of
  std::optional<std::string> recordingProblem_;   // why the last recording ended early
  std::shared_ptr<db::DatabaseManager> database_;
  std::shared_ptr<sonvelt::MediaMuxer> muxer_;
  std::shared_ptr<RecordingCoordination> coordinator_;  // set once composed
  std::shared_ptr<MeetingDetectionWiring> detection_;
  std::shared_ptr<ui::CalendarReminderCoordinator> reminders_;
  std::shared_ptr<CalendarAppBridge> calendar_;
  std::shared_ptr<ui::LiveSlidesExtractionService> slides_;
  std::shared_ptr<FrameSearchBackground> frameSearch_;  // when composed here
  std::shared_ptr<FrameSearchControl> frameSearchControl_;
  std::unique_ptr<SlidesAppBridge> slidesBridge_;
  std::shared_ptr<ui::VideoExpiryCoordinator> videoExpiry_;
  std::unique_ptr<MCPConnectController> mcp_;
  std::shared_ptr<ConnectIntentsEnvironment> intentsEnvironment_;
  std::unique_ptr<IntentsBusService> intents_;  // after its environment: stopped first
  std::shared_ptr<SpotlightIndexer> spotlight_;
  std::unique_ptr<RecordingSearchProvider> searchProvider_;
  std::shared_ptr<ai::UnifiedSearchEngine> unifiedSearch_;  // made when the library opens, kept for the run
  std::shared_ptr<SearchTurns> searchTurns_;
  platform::Task actionItemsBackfill_;
  std::unique_ptr<ui::KeyDetailsRefresher> keyDetails_;
  platform::Task voiceProfileWork_;
  // The backfill while it runs, so that quitting ends its wait for a quiet moment.
  struct VoiceBackfillSlot;
  std::shared_ptr<VoiceBackfillSlot> voiceBackfill_;
  // The process-wide relabeler this shell made: it runs on the shell's executor and refers to the
  // shell's notification center, so it goes with the shell.
  std::weak_ptr<ai::VoiceProfileRelabeler> sharedRelabeler_;
  bool upkeepCancelled_ = false;
  std::shared_ptr<ai::ModelSyncService> modelSync_;
  std::shared_ptr<TerminationController> termination_;
  std::unique_ptr<ControlSocketServer> control_;
  std::shared_ptr<ChatRequests> chat_;  // once the library is open and AI is composed
  std::unique_ptr<SettingsControl> settings_;
  std::shared_ptr<LaunchPrompts> prompts_;
  std::unique_ptr<CrashDiagnosticsCollector> crashDiagnostics_;
  std::shared_ptr<ui::RecordingAwarePrompter> prompter_;
  bool skipSetup_ = true;  // the launch's setup decision
  std::unique_ptr<AIPreferenceObserver> aiPreference_;
  std::vector<platform::ObserverToken> observers_;
  platform::Task recovery_;
  std::shared_ptr<LaunchRecovery> launchRecovery_;  // once the recovery has started
  std::shared_ptr<Latch> recoveryEnded_;  // opened when recoverRecordings has ended, however it ended
  bool launchFinished_ = false;
};

}  // namespace murmory::app
