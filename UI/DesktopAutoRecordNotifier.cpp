#include "UI/DesktopAutoRecordNotifier.h"

namespace murmory::ui {

std::shared_ptr<DesktopAutoRecordNotifier> DesktopAutoRecordNotifier::create(
    std::shared_ptr<platform::DesktopNotifications> notifications, asio::any_io_executor executor, std::function<void()> stop,
    Published<bool>& isRecording) {
  auto notifier = std::shared_ptr<DesktopAutoRecordNotifier>(
      new DesktopAutoRecordNotifier(std::move(notifications), std::move(executor), std::move(stop)));
  std::weak_ptr<DesktopAutoRecordNotifier> weak = notifier;
  auto executorCopy = notifier->executor_;
  notifier->recordingObserver_ = isRecording.subscribe([weak, executorCopy, &isRecording](const bool& recording) {
    if (recording) return;
    // The notice is ours on the loop. An end taken there later than it happened must not withdraw
    // the notice of a recording that started since.
    asio::dispatch(executorCopy, [weak, &isRecording] {
      auto self = weak.lock();
      if (self && !isRecording.value()) self->recordingEnded();
    });
  });
  return notifier;
}

DesktopAutoRecordNotifier::DesktopAutoRecordNotifier(std::shared_ptr<platform::DesktopNotifications> notifications,
                                                     asio::any_io_executor executor, std::function<void()> stop)
    : notifications_(std::move(notifications)), executor_(std::move(executor)), stop_(std::move(stop)) {}

DesktopAutoRecordNotifier::~DesktopAutoRecordNotifier() {
  if (notice_ != 0) notifications_->withdraw(notice_);
}

void DesktopAutoRecordNotifier::announceRecordingStarted(const std::string& appName) {
  log_.info("Recording started automatically for {}", appName);
  if (notice_ != 0) notifications_->withdraw(notice_);
  const std::uint64_t generation = ++generation_;
  platform::DesktopNotifications::Notice notice;
  notice.summary = "Recording " + appName;
  notice.body = "Murmory is recording this call. Stop ends the recording (as `murmory record stop` does).";
  notice.ownWords = true;
  notice.privateParts = {appName};
  notice.actions = {{stopAction, "Stop"}};
  notice.resident = true;
  notice.timeoutMilliseconds = 0;  // on screen until the recording ends
  std::weak_ptr<DesktopAutoRecordNotifier> weak = weak_from_this();
  notice_ = notifications_->post(std::move(notice), [weak, generation](const std::string& key) {
    auto self = weak.lock();
    if (self && key == stopAction) self->stopPressed(generation);
  });
}

void DesktopAutoRecordNotifier::recordingEnded() {
  ++generation_;
  if (notice_ != 0) notifications_->withdraw(notice_);
  notice_ = 0;
}

void DesktopAutoRecordNotifier::stopPressed(std::uint64_t generation) {
  if (generation != generation_) {
    log_.info("Stop pressed on the notice of an earlier recording; nothing to stop");
    return;
  }
  log_.info("Stop pressed on the recording notice");
  recordingEnded();
  if (stop_) stop_();
}

}  // namespace murmory::ui
