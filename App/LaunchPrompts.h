#pragma once
// What the launch asks of the user without a window: each is a log line and, where the user must
// act, a desktop notice whose button does what the window would.
//  - A run that ended without quitting in order (a marker the application keeps in its data folder
//    while it runs was still there): "Murmory quit unexpectedly", whose Write Report writes the
//    report `murmory report` writes and names its file.
//  - The AI service needs its local model downloaded: a notice whose Install starts what
//    `murmory ai install` starts; once per model and launch.
//  - Setup: a notice pointing at `murmory setup`; the settings' permission page: a notice that
//    recording is not possible yet, pointing at the same.
//  - The recordings library could not be opened: a notice saying which file, why, that nothing is
//    recorded meanwhile and how to fix it.
//  - The settings file is damaged or holds a value read as its default: a notice saying what was
//    kept and what is used; when automatic recording waits for the user's answer, its buttons give it.
//  - What's new: a log line when the version differs from the last launch's.
//
// Lives on the main loop.
#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "App/LibraryCheck.h"
#include "Platform/DesktopNotifications.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

// Whether the last run ended without quitting in order.
class CrashDiagnosticsCollector {
 public:
  explicit CrashDiagnosticsCollector(std::filesystem::path marker) : marker_(std::move(marker)) {}
  // The application-support folder's ".running".
  static std::filesystem::path defaultMarker();

  std::function<void()> onNewReports;
  // Calls onNewReports when the last run left its marker, then leaves this run's.
  void start();
  // Quitting in order: the marker goes.
  void markCleanExit();

 private:
  const platform::Logger log_{"App"};
  std::filesystem::path marker_;
};

class LaunchPrompts : public std::enable_shared_from_this<LaunchPrompts> {
 public:
  struct Dependencies {
    std::shared_ptr<platform::DesktopNotifications> notifications;
    platform::NotificationCenter* center = nullptr;
    platform::UserDefaults* defaults = nullptr;
    // What `murmory ai install` runs.
    std::function<void()> installAIModel;
    // Writes a problem report; its path, or none when it could not be written.
    std::function<std::optional<std::filesystem::path>()> writeReport;
  };
  static std::shared_ptr<LaunchPrompts> create(Dependencies dependencies);

  static constexpr const char* whatsNewKey = "whatsNew.lastVersion";

  void crashReportsArrived();
  // Follows the AI service's word that its model must be downloaded.
  void startAIFallbackPrompt();
  void promptSetup();
  void promptPermissions();
  void libraryUnavailable(const LibraryProblem& problem);
  // SettingsTable::problems of the settings, when there are any.
  void settingsProblems();
  // A log line when `version` differs from the last launch's; remembers it.
  void whatsNew(const std::string& version);

 private:
  explicit LaunchPrompts(Dependencies dependencies) : d_(std::move(dependencies)) {}
  void offerAIModel(const std::string& modelId);

  const platform::Logger log_{"App"};
  Dependencies d_;
  platform::ObserverToken aiFallbackObserver_;
  std::set<std::string> offeredModels_;
};

}  // namespace murmory::app
