#pragma once
// What the recording coordinator asks of the user interface: announcing an automatic recording and
// asking which window to film. The headless forms serve a session without a screen to ask on.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Logger.h"
#include "Sonvelt/ScreenRecorder.h"

namespace murmory::ui {

class AutoRecordNotifier {
 public:
  virtual ~AutoRecordNotifier() = default;
  virtual void announceRecordingStarted(const std::string& appName) = 0;
};

// Logs the announcement; nothing is shown.
class HeadlessAutoRecordNotifier : public AutoRecordNotifier {
 public:
  void announceRecordingStarted(const std::string& appName) override;

 private:
  const platform::Logger log_{"Recording"};
};

// Asks the user which of an app's windows to film. show() answers at once; the answer (the chosen
// window, or none when the user declined) arrives through `onAnswer` on the main loop, at most
// once. dismiss() closes an open question without an answer.
class WindowPicker {
 public:
  using Window = sonvelt::ScreenRecorder::CandidateWindow;
  virtual ~WindowPicker() = default;
  virtual void show(const std::vector<Window>& windows, const std::string& appName,
                    std::function<void(std::optional<Window>)> onAnswer) = 0;
  virtual void dismiss() = 0;
};

// Answers the preselected first window without asking.
class HeadlessWindowPicker : public WindowPicker {
 public:
  explicit HeadlessWindowPicker(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void show(const std::vector<Window>& windows, const std::string& appName,
            std::function<void(std::optional<Window>)> onAnswer) override;
  void dismiss() override {}

 private:
  asio::any_io_executor executor_;
};

}  // namespace murmory::ui
