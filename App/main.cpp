// `murmory-app` runs the application; `murmory-app <command>` answers every verb, asking the running
// one where it must (see README.md). The small `murmory` hands it the verbs it does not answer itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "App/ChatCommand.h"
#include "App/ApplicationShell.h"
#include "App/Commands/CommandLine.h"
#include "App/Commands/DuplicateLaunch.h"
#include "App/Commands/Verbs.h"
#include "App/Coordinator/EdsCalendarSource.h"
#include "App/Coordinator/ShellRecordingCoordination.h"
#include "App/ControlSocket.h"
#include "App/Intents/IntentsBusService.h"
#include "App/KeysCommand.h"
#include "App/Processing/LiveFrameSearchService.h"
#include "App/ProblemReport.h"
#include "App/SearchCommand.h"
#include "App/SearchModelCommand.h"
#include "App/SettingsCommand.h"
#include "App/SetupCommand.h"
#include "App/Processing/LiveRecapWiring.h"
#include "App/Processing/PostRecordingProcessing.h"
#include "App/SingleInstanceLock.h"
#include "App/TerminationSignals.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/AccountManager.h"
#include "Intelligence/RAG/ModelSyncService.h"
#include "Intelligence/VoiceProfiles/FluidVoiceTrackReader.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "Platform/ComputeWaiting.h"
#include "Platform/HeapArenas.h"
#include "Platform/Concurrency.h"
#include "Platform/Keychain.h"
#include "Platform/Logger.h"
#include "Platform/Threads.h"
#include "Platform/UserDefaults.h"
#include "Platform/DesktopNotifications.h"
#include "UI/DesktopAutoRecordNotifier.h"
#include "UI/LiveRecapCoordinator.h"
#include "UI/RecordingState.h"
#include "UI/WindowPickerSettings.h"
#include "UI/WindowQuestions.h"

using namespace murmory;
using platform::pub;

namespace {

std::optional<std::string> askRunningCopy(const std::string& line) {
  return app::sendControlRequest(app::ControlSocketServer::defaultPath(), line);
}

// The desktop intents go over the session bus, not the control socket.
int answerIntent(const std::vector<std::string>& rest) { return app::runIntentCommand(rest, stdout, stderr); }

// Keys go from this process to the keychain, never over the control socket.
int answerKeys(const std::vector<std::string>& rest) {
  auto keychain = platform::makeSystemKeychain();
  return app::runKeysCommand(rest, stdin, stdout, stderr, *keychain);
}

// A search goes to the running copy, whose video search finds frames by their look, or reads the
// library from this process when none runs.
int answerSearch(const std::vector<std::string>& rest) {
  return app::runSearchCommand(rest, stdout, stderr, nullptr, askRunningCopy);
}

// The visual search model goes through the running copy, or downloads in this process when none
// runs, printing its progress either way.
int answerSearchModel(const std::vector<std::string>& rest) {
  return app::runSearchModelCommand(rest, stdout, stderr, platform::UserDefaults::standard(), askRunningCopy);
}

// Settings are checked here, then changed by the running copy, or in the file when none runs.
int answerSettings(const std::vector<std::string>& rest) {
  // The local models on offer are those of the catalog the application last had from the maker's
  // cloud, as it has them.
  if (auto catalog = ai::ModelSyncConfiguration::fromSettings(platform::UserDefaults::standard()); !catalog.endpoint.empty()) {
    if (auto cached = ai::ModelSyncService(std::move(catalog), nullptr).readCachedModels())
      ai::ModelRegistry::updateModels(cached->models, cached->lastSynced, nullptr);
  }
  return app::runSettingsCommand(rest, stdout, stderr, platform::UserDefaults::standard(), askRunningCopy);
}

// Setup's checks and the problem report run here, asking the running copy only for its status.
int answerSetup(const std::vector<std::string>&) {
  return app::runSetupCommand(stdout, platform::UserDefaults::standard(), app::SetupProbes::live(platform::UserDefaults::standard()));
}

int answerReport(const std::vector<std::string>&) {
  std::optional<std::string> status;
  if (auto reply = app::sendControlRequest(app::ControlSocketServer::defaultPath(), "status", std::chrono::seconds(5));
      reply && reply->rfind("ok ", 0) == 0) {
    status = reply->substr(3);
  }
  try {
    const auto path = app::ProblemReport::writeNow(status);
    std::printf("%s\n", path.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The report could not be written: %s\n", e.what());
    return 1;
  }
}

// Questions stream their answers back over the control socket.
app::StreamRequest streamFromRunningCopy() {
  return [socket = app::ControlSocketServer::defaultPath()](const std::string& line,
                                                            const std::function<void(std::string_view)>& onPiece) {
    return app::streamControlRequest(socket, line, onPiece);
  };
}

int answerAsk(const std::vector<std::string>& rest) { return app::runAskCommand(rest, stdout, stderr, streamFromRunningCopy()); }

int answerChat(const std::vector<std::string>& rest) {
  return app::runChatCommand(rest, stdin, stdout, stderr, streamFromRunningCopy());
}

// How this program answers the verbs that run in it (Verbs.h), and the small program's search and
// search-model, which it answers in its own way when no application answers.
constexpr std::pair<std::string_view, int (*)(const std::vector<std::string>&)> ownAnswers[] = {
    {"intent", answerIntent}, {"keys", answerKeys}, {"search", answerSearch}, {"search-model", answerSearchModel},
    {"settings", answerSettings}, {"setup", answerSetup}, {"report", answerReport}, {"ask", answerAsk},
    {"chat", answerChat},
};

// The verbs answered without becoming or asking the application as a plain request; none for
// words that are a request line (or none at all).
std::optional<int> runOwnVerb(const std::vector<std::string>& words) {
  const app::Verb* verb = app::verbOf(words);
  if (!verb) return std::nullopt;
  for (const auto& [name, answer] : ownAnswers)
    if (verb->name == name) return answer(std::vector<std::string>(words.begin() + 1, words.end()));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Started without the small program, which chooses it: the model runtimes are loaded already, so
  // the choice takes only in a new image. Should the exec fail, computations spin as long as libgomp would.
  if (platform::chooseComputeWaiting()) ::execv("/proc/self/exe", argv);
  platform::boundHeapArenas();
  platform::runPictureOperationsOnCallingThreads();
  static const platform::Logger log("App");
  std::vector<std::string> words(argv + 1, argv + argc);
  // A command prints its answer and nothing else; its log lines go to the journal. The application
  // takes stderr back once it is the one copy.
  platform::Logger::setStderrFallback(false);
  std::optional<std::string> request;
  const auto answered = app::reportingFailures([&]() -> std::optional<int> {
    if (auto status = app::answerVerbOptions(words)) return status;
    if (auto status = runOwnVerb(words)) return status;
    if (!words.empty() && words.front() != "open") {
      if (auto status = app::runApplicationRequest(words)) return status;
    }
    if (!words.empty()) {
      request = app::ControlCommand::requestLine(words);
      if (!request) {
        std::fputs(app::commandUsage().c_str(), stderr);
        return 1;
      }
    }
    return std::nullopt;
  });
  if (answered) return app::withAnswerWritten(*answered);

  std::optional<app::SingleInstanceLock> instance;
  try {
    instance = app::SingleInstanceLock::acquire(app::SingleInstanceLock::defaultPath());
  } catch (const std::exception& e) {
    // Without the lock two copies could run at once; refusing to start is the safe side.
    log.fault("Cannot take the single-instance lock: {}", platform::failure(e));
    std::fprintf(stderr, "Murmory cannot start: %s\n", e.what());
    return 1;
  }
  if (!instance) {
    // The normal hand-off to the running copy, not an error.
    log.info("Another instance of Murmory is already running. Terminating this instance.");
    if (!request) std::fputs("Murmory is already running.\n", stderr);
    pid_t running = 0;
    const int status = app::askRunningApplication(request.value_or("show library"), true, &running);
    app::warnBeforeHandingOver(app::executableOf(::getpid()), running);
    return app::withAnswerWritten(status);
  }
  // Another login of this user has its own runtime folder, so the lock above lets its copy run: the
  // library's own lock keeps two copies off one library. That copy's control socket is not ours to
  // hand over to.
  std::optional<app::SingleInstanceLock> library;
  const auto libraryLock = app::SingleInstanceLock::libraryPath();
  try {
    library = app::SingleInstanceLock::acquire(libraryLock, platform::LooseFolder::tighten);
    if (!library) {
      const auto holder = app::SingleInstanceLock::holder(libraryLock);
      const std::string who = holder ? "process " + std::to_string(*holder) : "another process";
      log.notice("Another copy of Murmory ({}) already runs on this library. Terminating this instance.", pub(who));
      std::fprintf(stderr, "Murmory is already running on the library in %s (%s, started by another login or with other "
                           "folders); this copy does not start.\n",
                   libraryLock.parent_path().c_str(), who.c_str());
      return 1;
    }
  } catch (const std::system_error& e) {
    // A library on a read-only disk where no lock file was ever made: it takes no saves, and the
    // runtime folder's lock still keeps this login to one copy.
    if (e.code() != std::errc::read_only_file_system) {
      log.fault("Cannot take the library's lock: {}", platform::failure(e));
      std::fprintf(stderr, "Murmory cannot start: %s\n", e.what());
      return 1;
    }
    log.notice("The library's lock cannot be made on its read-only disk; starting without it");
  } catch (const std::exception& e) {
    log.fault("Cannot take the library's lock: {}", platform::failure(e));
    std::fprintf(stderr, "Murmory cannot start: %s\n", e.what());
    return 1;
  }

  platform::Logger::setStderrFallback(true);
  auto& loop = platform::mainContext();
  auto keepRunning = asio::make_work_guard(loop);
  app::ApplicationShell::Options options;
  if (request) options.pendingURL = request->substr(5);
  options.account = []() -> ai::AccountManager& { return ai::AccountManager::shared(); };
  options.processing = app::PostRecordingProcessing::createLive(platform::UserDefaults::standard());
  // What the menu bar, the windows and the prompts would show goes to the desktop's notifications.
  auto notifications = platform::makeSessionBusNotifications(loop.get_executor());
  options.notifications = notifications;
  auto windowQuestions = ui::WindowQuestions::create(
      {loop.get_executor(), notifications, [] { return ui::WindowPickerSettings::timeout(platform::UserDefaults::standard()); }});
  options.windowQuestions = windowQuestions;
  app::RecordingPresenters presenters;
  presenters.autoRecordNotifier = ui::DesktopAutoRecordNotifier::create(
      notifications, loop.get_executor(), [] { platform::NotificationCenter::defaultCenter().post("stopRecordingRequested"); },
      ui::RecordingState::shared().isRecording);
  presenters.makeWindowPicker = [windowQuestions] { return windowQuestions->makePicker(); };
  // Voice learning hears recordings through the speech toolkit; it loads its models on first use.
  ai::VoiceProfileLearner::setSharedReader(ai::FluidVoiceTrackReader::shared());
  // The live recap follows recordings; its session comes with the capture engine.
  ui::LiveRecapCoordinator::Options liveRecapOptions;
  liveRecapOptions.announce = [notifications](const std::string& summary, const std::string& body) {
    // The summary is ours; the body may be what the model made of the meeting.
    platform::DesktopNotifications::Notice notice{summary, body, {}, false, false, std::nullopt};
    notice.ownSummary = true;
    notifications->post(std::move(notice));
  };
  auto liveRecap = ui::LiveRecapCoordinator::create(std::move(liveRecapOptions));
  options.liveRecap = liveRecap;
  options.composeCoordinator = [liveRecap, presenters, queue = options.processing->queue()](
                                   std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<sonvelt::MediaMuxer> muxer,
                                   const std::filesystem::path& outputDirectory,
                                   std::shared_ptr<app::TranscriptionQueueing> transcriptions) {
    auto engineReady = [liveRecap, queue](const std::shared_ptr<sonvelt::AudioCaptureEngine>& engine) {
      liveRecap->attach(app::makeLiveRecapSession(engine, queue));
    };
    return app::makeLiveShellRecordingCoordination(std::move(database), std::move(muxer), outputDirectory,
                                                   &platform::UserDefaults::standard(), std::move(transcriptions),
                                                   std::move(engineReady), presenters);
  };
  // The desktop's calendar store, read by the reminders every few minutes and when a meeting
  // recording starts; a session without one starts as before and its recordings start unlinked.
  options.calendarSource = std::make_shared<app::EdsCalendarSource>();
  options.slides = true;
  options.composeFrameSearch = [](std::shared_ptr<db::DatabaseManager> database, const std::filesystem::path& recordings) {
    return app::LiveFrameSearchService::live(std::move(database), recordings, platform::UserDefaults::standard());
  };
  options.desktopSearch = true;
  options.launchPrompts = true;
  options.terminate = [&] {
    keepRunning.reset();
    platform::stopLoop(loop);
  };
  auto shell = app::ApplicationShell::create(loop.get_executor(), std::move(options));
  // Installed first: a signal during launch waits on the loop instead of ending the process.
  app::TerminationSignals signals(loop, [&](std::string_view name) {
    log.debug("{} received - requesting app termination", pub(name));
    shell->termination().beginSignalTermination(name);
  });
  log.info("Signal handlers configured for graceful termination");
  try {
    shell->applicationDidFinishLaunching();
  } catch (const std::exception& e) {
    log.fault("Murmory cannot start: {}", platform::failure(e));
    std::fprintf(stderr, "Murmory cannot start: %s\n", e.what());
    return 1;
  }

  loop.run();
  // A pool's thread waiting for work given to the loop is released: that work no longer runs.
  platform::stopLoop(loop);
  // Whatever still runs on the pool gets the same grace as after a signal, then the process ends.
  app::TerminationController::forcedExit(std::chrono::seconds(5), "Quit");
  shell.reset();
  // The cleanup has finished what must not be lost; timers and polls still queued on the pools would
  // keep them alive for good.
  for (auto* pool : {&platform::recordingPool(), &platform::searchPool(), &platform::workerPool()}) {
    platform::stopLoop(*pool);
    pool->join();
  }
  // Nothing more is saved: the log is folded into the library file, so that the file alone holds
  // the library, and every connection is closed.
  db::DatabaseManager::closeShared();
  log.info("Murmory stopped");
  // Ends here, before the static destructors: a launch step the quit interrupted can still sit in
  // the main loop's queue, holding the shell, and destroying it there would reach executors and
  // strands that are already gone. What must not be lost was written during termination.
  std::fflush(nullptr);
  std::_Exit(0);
}
