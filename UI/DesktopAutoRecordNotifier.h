#pragma once
// The notice that a call is being recorded, on the desktop: it stays while the recording runs and
// its Stop button stops that recording as the menu bar's Stop does. It is withdrawn when the
// recording ends; a Stop pressed on a notice of an earlier recording does nothing. Without a
// notification server the notice is a log line, as before.
//
// Lives on the main loop: announcements, the button and the recording state's changes arrive there.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/DesktopNotifications.h"
#include "Platform/Logger.h"
#include "Platform/ObserverToken.h"
#include "UI/Published.h"
#include "UI/RecordingPorts.h"

namespace murmory::ui {

class DesktopAutoRecordNotifier : public AutoRecordNotifier, public std::enable_shared_from_this<DesktopAutoRecordNotifier> {
 public:
  // `stop` stops the recording under way; `isRecording` is the recording state it follows, which
  // outlives the notifier.
  static std::shared_ptr<DesktopAutoRecordNotifier> create(std::shared_ptr<platform::DesktopNotifications> notifications,
                                                           asio::any_io_executor executor, std::function<void()> stop,
                                                           Published<bool>& isRecording);
  ~DesktopAutoRecordNotifier() override;

  void announceRecordingStarted(const std::string& appName) override;

  static constexpr const char* stopAction = "stop";

 private:
  DesktopAutoRecordNotifier(std::shared_ptr<platform::DesktopNotifications> notifications, asio::any_io_executor executor,
                            std::function<void()> stop);
  void recordingEnded();
  void stopPressed(std::uint64_t generation);

  const platform::Logger log_{"Recording"};
  std::shared_ptr<platform::DesktopNotifications> notifications_;
  asio::any_io_executor executor_;
  std::function<void()> stop_;
  platform::ObserverToken recordingObserver_;
  platform::DesktopNotifications::NoticeId notice_ = 0;
  // Which recording the shown notice belongs to; every announcement and every end moves it on.
  std::uint64_t generation_ = 0;
};

}  // namespace murmory::ui
