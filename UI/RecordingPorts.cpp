#include "UI/RecordingPorts.h"

namespace murmory::ui {

void HeadlessAutoRecordNotifier::announceRecordingStarted(const std::string& appName) {
  log_.info("Recording started automatically for {}", appName);
}

void HeadlessWindowPicker::show(const std::vector<Window>& windows, const std::string&,
                                std::function<void(std::optional<Window>)> onAnswer) {
  std::optional<Window> first;
  if (!windows.empty()) first = windows.front();
  asio::post(executor_, [onAnswer = std::move(onAnswer), first = std::move(first)] { onAnswer(first); });
}

}  // namespace murmory::ui
