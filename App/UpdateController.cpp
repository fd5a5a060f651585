#include "App/UpdateController.h"

namespace murmory::app {

using platform::pub;

std::shared_ptr<UpdateController> UpdateController::start(asio::any_io_executor executor, const InformationDictionary& info,
                                                          Dependencies dependencies) {
  static const platform::Logger log("App");
  auto feed = info.find(std::string(feedKey));
  auto key = info.find(std::string(publicKeyKey));
  if (feed == info.end() || feed->second.empty() || key == info.end() || key->second.empty() || !dependencies.makeUpdater) {
    log.notice("Updater not started: this build has no feed or public key");
    return nullptr;
  }
  auto controller = std::shared_ptr<UpdateController>(new UpdateController(std::move(executor), std::move(dependencies)));
  controller->begin();
  return controller;
}

UpdateController::UpdateController(asio::any_io_executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), d_(std::move(dependencies)) {
  if (!d_.gate) d_.gate = [] { return UpdateRelaunchGate{}; };
  if (!d_.showRecordingNote) {
    d_.showRecordingNote = [this] { log_.notice("Update waits: a recording is under way"); };
  }
}

void UpdateController::begin() {
  updater_ = d_.makeUpdater();
  updater_->start();
  publishState();
  log_.notice("Updater started");
}

void UpdateController::publishState() {
  status_ = {updater_->automaticallyChecks(), updater_->automaticallyDownloads(), availableVersion_,
             static_cast<bool>(immediateInstall_)};
  if (d_.publish) d_.publish(status_);
}

void UpdateController::checkNow() {
  if (d_.gate().recording) return d_.showRecordingNote();
  updater_->checkForUpdates();
}

void UpdateController::setAutomaticChecks(bool on) {
  updater_->setAutomaticallyChecks(on);
  if (!on) updater_->setAutomaticallyDownloads(false);
  publishState();
}

void UpdateController::setAutoInstall(bool on) {
  if (!updater_->allowsAutomaticUpdates()) return;
  updater_->setAutomaticallyDownloads(on);
  publishState();
}

void UpdateController::restartToFinish() {
  if (!immediateInstall_) return;
  if (!d_.gate().isIdle()) return d_.showRecordingNote();
  log_.notice("Restarting to finish the update");
  immediateInstall_();
}

void UpdateController::resetPreferences() {
  updater_->setAutomaticallyChecks(true);
  updater_->setAutomaticallyDownloads(false);
  publishState();
}

void UpdateController::recordingPhaseChanged() { releaseHoldIfIdle(); }

bool UpdateController::mayPerformUpdateCheck(bool isRecording) { return !isRecording; }

void UpdateController::didFindValidUpdate(std::string displayVersion) {
  availableVersion_ = std::move(displayVersion);
  publishState();
}

void UpdateController::didNotFindUpdate() {
  availableVersion_.reset();
  publishState();
}

bool UpdateController::shouldPostponeRelaunch(std::function<void()> relaunch) {
  heldRelaunch_ = std::move(relaunch);
  std::weak_ptr<UpdateController> weak = weak_from_this();
  asio::post(executor_, [weak] {
    if (auto self = weak.lock()) self->releaseHoldIfIdle();
  });
  return true;
}

bool UpdateController::willInstallOnQuit(std::function<void()> installNow) {
  immediateInstall_ = std::move(installNow);
  publishState();
  return true;
}

void UpdateController::releaseHoldIfIdle() {
  if (!heldRelaunch_) {
    idlePoll_.reset();
    return;
  }
  if (d_.gate().isIdle()) {
    auto relaunch = std::move(heldRelaunch_);
    heldRelaunch_ = nullptr;
    idlePoll_.reset();
    relaunch();
    return;
  }
  if (idlePoll_) return;
  idlePoll_ = std::make_unique<asio::steady_timer>(executor_);
  armIdlePoll();
}

void UpdateController::armIdlePoll() {
  idlePoll_->expires_after(d_.idlePoll);
  std::weak_ptr<UpdateController> weak = weak_from_this();
  idlePoll_->async_wait([weak](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->releaseHoldIfIdle();
    if (self->idlePoll_) self->armIdlePoll();
  });
}

}  // namespace murmory::app
