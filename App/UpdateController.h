#pragma once
// Software updates that never interrupt a meeting: checks are refused while a recording runs, and the
// relaunch that finishes an installation is held until no recording and no post-recording processing
// is under way (tried again on every change of the recording phase and every 20 s while held).
//
// The updater itself is a port (`Updater`); this build's information dictionary carries no update
// feed and no signing key, so start() logs why and starts nothing. Used on the main loop only.
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "App/ShellPorts.h"
#include "Platform/Logger.h"
#include "Platform/PeriodicTimer.h"

namespace murmory::app {

// The software-update framework as the controller drives it.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void start() = 0;
  virtual void checkForUpdates() = 0;  // user-initiated
  virtual bool automaticallyChecks() const = 0;
  virtual void setAutomaticallyChecks(bool on) = 0;
  virtual bool automaticallyDownloads() const = 0;
  virtual void setAutomaticallyDownloads(bool on) = 0;
  virtual bool allowsAutomaticUpdates() const = 0;
};

// What the settings show about updates.
struct UpdateStatus {
  bool automaticChecks = false;
  bool autoInstall = false;
  std::optional<std::string> availableVersion;
  bool restartPending = false;
};

// Whether a relaunch would interrupt something.
struct UpdateRelaunchGate {
  bool recording = false;
  bool processing = false;
  bool isIdle() const { return !recording && !processing; }
};

class UpdateController : public std::enable_shared_from_this<UpdateController> {
 public:
  // Build-time settings, as read from the application's information dictionary.
  using InformationDictionary = std::map<std::string, std::string>;
  static constexpr std::string_view feedKey = "UpdateFeedURL";
  static constexpr std::string_view publicKeyKey = "UpdatePublicKey";
  static constexpr std::chrono::seconds idlePollInterval{20};

  struct Dependencies {
    std::function<std::unique_ptr<Updater>()> makeUpdater;
    std::function<UpdateRelaunchGate()> gate;
    // Tells the user that updating waits for the recording (headless: logged, answered at once).
    std::function<void()> showRecordingNote;
    std::function<void(const UpdateStatus&)> publish;
    std::chrono::steady_clock::duration idlePoll = idlePollInterval;
  };

  // The controller when the dictionary names a feed and a key, else none (logged).
  static std::shared_ptr<UpdateController> start(asio::any_io_executor executor, const InformationDictionary& info,
                                                 Dependencies dependencies);
  // This build's dictionary: empty.
  static InformationDictionary buildInformation() { return {}; }

  void checkNow();
  void setAutomaticChecks(bool on);
  void setAutoInstall(bool on);
  void restartToFinish();
  void resetPreferences();
  // The recording phase changed.
  void recordingPhaseChanged();

  // The framework's questions and reports.
  bool mayPerformUpdateCheck(bool isRecording);
  void didFindValidUpdate(std::string displayVersion);
  void didNotFindUpdate();
  // The framework postpones its relaunch: `relaunch` runs once the gate is idle.
  bool shouldPostponeRelaunch(std::function<void()> relaunch);
  // An update will install at quit; `installNow` installs and relaunches at once.
  bool willInstallOnQuit(std::function<void()> installNow);

  bool isHolding() const { return static_cast<bool>(heldRelaunch_); }
  const UpdateStatus& status() const { return status_; }

 private:
  UpdateController(asio::any_io_executor executor, Dependencies dependencies);
  void begin();
  void publishState();
  void releaseHoldIfIdle();
  void armIdlePoll();

  const platform::Logger log_{"App"};
  asio::any_io_executor executor_;
  Dependencies d_;
  std::unique_ptr<Updater> updater_;
  UpdateStatus status_;
  std::function<void()> heldRelaunch_;
  std::function<void()> immediateInstall_;
  std::optional<std::string> availableVersion_;
  std::unique_ptr<asio::steady_timer> idlePoll_;
};

}  // namespace murmory::app
