#include "App/LaunchPrompts.h"

#include <algorithm>

#include <unistd.h>

#include "App/SettingsTable.h"
#include "Intelligence/RAG/AIService.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/FileUtil.h"
#include "Platform/Paths.h"
#include "UI/MeetingAppSettings.h"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

fs::path CrashDiagnosticsCollector::defaultMarker() { return platform::paths::applicationSupport() / ".running"; }

void CrashDiagnosticsCollector::start() {
  std::error_code error;
  // One copy runs at a time (the single-instance lock): a marker found now is the last run's.
  if (fs::exists(marker_, error)) {
    log_.notice("Murmory did not quit in order last time; `murmory report` writes a report for the developers");
    if (onNewReports) onNewReports();
  }
  try {
    platform::makePrivateFolder(marker_.parent_path(), platform::LooseFolder::tighten);
    platform::writeFileAtomically(marker_, std::to_string(::getpid()) + "\n", 0600);
  } catch (const std::exception& e) {
    log_.error("The run marker could not be written: {}", platform::failure(e));
  }
}

void CrashDiagnosticsCollector::markCleanExit() {
  std::error_code error;
  fs::remove(marker_, error);
}

std::shared_ptr<LaunchPrompts> LaunchPrompts::create(Dependencies dependencies) {
  if (!dependencies.notifications) dependencies.notifications = platform::makeLoggedNotifications();
  return std::shared_ptr<LaunchPrompts>(new LaunchPrompts(std::move(dependencies)));
}

void LaunchPrompts::crashReportsArrived() {
  // The journal should say it even when the desktop shows the notice.
  log_.notice("Murmory quit unexpectedly last time: a problem report is offered");
  platform::DesktopNotifications::Notice notice;
  notice.summary = "Murmory quit unexpectedly";
  notice.body =
      "Write a report for the developers? It leaves out transcripts, titles and keys. `murmory report` writes one too.";
  notice.actions = {{"report", "Write Report"}};
  notice.ownWords = true;
  std::weak_ptr<LaunchPrompts> weak = weak_from_this();
  d_.notifications->post(std::move(notice), [weak](const std::string& key) {
    auto self = weak.lock();
    if (!self || key != "report" || !self->d_.writeReport) return;
    auto path = self->d_.writeReport();
    if (!path) {
      self->d_.notifications->post({"The report could not be written", "`murmory report` says why.", {}, false, false, {}, true});
      return;
    }
    self->log_.info("Problem report written: {}", path->string());
    self->d_.notifications->post({"Report written", path->string(), {}, false, false, {}, true, {path->string()}});
  });
}

void LaunchPrompts::startAIFallbackPrompt() {
  if (!d_.center || aiFallbackObserver_) return;
  std::weak_ptr<LaunchPrompts> weak = weak_from_this();
  aiFallbackObserver_ = d_.center->addObserver(ai::AIService::fallbackModelDownloadRequiredNotification(),
                                               [weak](const platform::Notification& n) {
                                                 auto self = weak.lock();
                                                 if (self) self->offerAIModel(n.text("modelId").value_or(""));
                                               });
}

void LaunchPrompts::offerAIModel(const std::string& modelId) {
  if (!offeredModels_.insert(modelId).second) return;
  std::string what = "a local AI model";
  bool ownWords = true;
  if (auto model = ai::ModelRegistry::model(modelId)) {
    what = model->displayName + ", " + ai::ModelRegistry::formattedSize(model->sizeGB);
    // A synced catalog's names are a server's words; only the bundled ones are ours.
    const auto& bundled = ai::ModelRegistry::bundledDefaultModels();
    ownWords = std::any_of(bundled.begin(), bundled.end(),
                           [&](const auto& m) { return m.id == model->id && m.displayName == model->displayName; });
  }
  log_.info("The AI model must be downloaded; `murmory ai install` downloads it");
  platform::DesktopNotifications::Notice notice;
  notice.summary = "Download the AI model?";
  notice.body = "Summaries, action items and titles need " + what +
                ". Install downloads it in the background, as `murmory ai install` does.";
  notice.actions = {{"install", "Install"}};
  notice.ownWords = ownWords;
  notice.ownSummary = true;
  std::weak_ptr<LaunchPrompts> weak = weak_from_this();
  d_.notifications->post(std::move(notice), [weak](const std::string& key) {
    auto self = weak.lock();
    if (!self || key != "install" || !self->d_.installAIModel) return;
    self->log_.info("Install pressed on the AI model notice");
    self->d_.installAIModel();
  });
}

void LaunchPrompts::promptSetup() {
  log_.info("Setup: `murmory setup` shows what recording needs and how to get it");
  d_.notifications->post({"Set up Murmory",
                          "Run `murmory setup` to see whether the microphone, system audio, window capture, speech "
                          "models, AI model and AI Apps are ready, and how to fix what is not.",
                          {},
                          false,
                          false,
                          {},
                          true});
}

void LaunchPrompts::promptPermissions() {
  log_.notice("Recording permissions are missing: the microphone or the system audio is not available");
  d_.notifications->post({"Murmory can't record yet",
                          "The microphone or the system audio is not available. `murmory setup` shows what is "
                          "missing and how to fix it.",
                          {},
                          false,
                          false,
                          {},
                          true});
}

void LaunchPrompts::settingsProblems() {
  if (d_.defaults == nullptr) return;
  const auto problems = SettingsTable::problems(*d_.defaults);
  if (problems.empty()) return;
  const bool unreadable = d_.defaults->unreadable().has_value();
  const bool waiting = ui::AutoRecordPreference::waitsForTheUser(*d_.defaults);
  log_.error("The settings file {}{}", pub(std::string(unreadable ? "can't be read" : "is damaged or holds values read as their defaults")),
             pub(std::string(waiting ? "; automatic recording waits for the user's answer" : "")));
  platform::DesktopNotifications::Notice notice;
  const auto damage = d_.defaults->unansweredDamage();
  notice.summary = unreadable                            ? "Murmory can't read its settings: automatic recording is off"
                   : waiting && damage && damage->lostSomething() ? "Murmory's settings were damaged: automatic recording is off"
                   : waiting                             ? "Murmory's settings need your answer: automatic recording is off"
                                                         : "Murmory's settings need a look";
  for (const auto& line : problems) notice.body += (notice.body.empty() ? "" : "\n") + line;
  // Keys and values the file holds: the summary alone is ours.
  notice.ownSummary = true;
  // An answer can't be written to a file that can't be read.
  if (waiting && !unreadable) notice.actions = {{"record", "Record calls automatically"}, {"manual", "Only when I ask"}};
  std::weak_ptr<LaunchPrompts> weak = weak_from_this();
  d_.notifications->post(std::move(notice), [weak](const std::string& key) {
    auto self = weak.lock();
    if (!self || (key != "record" && key != "manual")) return;
    const auto* row = SettingsTable::find(ui::AutoRecordPreference::key);
    self->log_.info("Automatic recording answered on the damaged-settings notice: {}", key == "record" ? "on" : "off");
    if (!SettingsTable::write(*row, nlohmann::json(key == "record"), *self->d_.defaults))
      self->log_.error("The answer could not be written to the settings file");
  });
}

void LaunchPrompts::libraryUnavailable(const LibraryProblem& problem) {
  if (problem.opened) {
    log_.error("The recordings library takes no saves; recordings stay in the recordings folder until it is fixed");
  } else if (problem.damaged) {
    log_.error("The recordings library is damaged; recording is off until it is replaced");
  } else {
    log_.error("The recordings library could not be opened; recording is off until it opens");
  }
  platform::DesktopNotifications::Notice notice;
  notice.summary = problem.opened ? "Murmory can't save to its library" : "Murmory can't open its library";
  notice.body = problem.explanation();
  // Our words and SQLite's; the library's path is the user's.
  notice.ownWords = true;
  notice.privateParts = {problem.file.string(), problem.file.parent_path().string()};
  d_.notifications->post(std::move(notice));
}

void LaunchPrompts::whatsNew(const std::string& version) {
  if (!d_.defaults) return;
  const auto last = d_.defaults->optionalText(whatsNewKey);
  if (last == version) return;
  if (last) log_.info("What's new: Murmory {} (was {}); README.md says what this build does", pub(version), pub(*last));
  d_.defaults->setText(whatsNewKey, version);
}

}  // namespace murmory::app
