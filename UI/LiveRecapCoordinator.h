#pragma once
// The live recap as the headless application drives it: the session starts with the user's stored
// settings when a recording starts and stops when it ends; its state is shown by `murmory status`,
// and name alerts go to the user as notices. Until the recording services exist (the session needs
// the capture engine) the coordinator holds no session and says so.
//
// Used on the main loop only. This header names the session without its definition, so that it
// goes with the AI service's headers in one file.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapPolicy.h"
#include "Platform/Logger.h"
#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"
#include "UI/Published.h"

namespace murmory::ai {
class LiveRecapSession;
}

namespace murmory::ui {

class LiveRecapCoordinator : public std::enable_shared_from_this<LiveRecapCoordinator> {
 public:
  struct Options {
    platform::UserDefaults* defaults = nullptr;  // where the settings are kept; none: standard()
    Published<bool>* isRecording = nullptr;      // none: RecordingState::shared()
    // Tells the user something (a desktop notice); none: the log alone.
    std::function<void(const std::string& summary, const std::string& body)> announce;
    asio::any_io_executor executor;  // none: the main loop
  };

  static std::shared_ptr<LiveRecapCoordinator> create(Options options);
  ~LiveRecapCoordinator();

  // Takes the session and follows recordings from now on (one already under way included).
  void attach(std::shared_ptr<ai::LiveRecapSession> session);
  const std::shared_ptr<ai::LiveRecapSession>& session() const { return session_; }

  // What `murmory status` shows after "live-recap=".
  std::string statusText() const;
  // What `murmory recap` prints, in place of the recap window: the state, then the headline and
  // its bullets. Like the window when it is shown, it asks for a refresh when the summary is stale
  // and enough was said since; the new summary comes with a later look.
  std::vector<std::string> showRecap();
  // The words shown for a state.
  static std::string describe(const ai::LiveRecapState& state);

 private:
  explicit LiveRecapCoordinator(Options options);
  void recordingChanged(bool recording);
  void refreshAvailability();

  const platform::Logger log_{"LiveRecap"};
  Options o_;
  std::shared_ptr<ai::LiveRecapSession> session_;
  std::optional<ai::LiveRecapState::UnavailableReason> unavailable_;
  bool availabilityKnown_ = false;
  platform::ObserverToken recordingToken_;
};

}  // namespace murmory::ui
