#pragma once
// Follows the AI switch ("aiEnabled"; absent or not a Boolean counts as on) for the AI service:
// every change of the settings is looked at, and only a change of the switch's effective value
// calls `changed`, once per change. Lives on the executor it is given, where `changed` runs.
#include <asio.hpp>

#include <functional>
#include <memory>

#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

class AIPreferenceObserver {
 public:
  AIPreferenceObserver(platform::UserDefaults& defaults, asio::any_io_executor executor, std::function<void()> changed);
  AIPreferenceObserver(const AIPreferenceObserver&) = delete;
  AIPreferenceObserver& operator=(const AIPreferenceObserver&) = delete;

  // The switch as last acted on.
  bool lastKnownAIEnabled() const { return state_->lastKnown; }

  static bool isEnabled(const platform::UserDefaults& defaults);

 private:
  struct State {
    bool lastKnown = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::ObserverToken token_;
};

}  // namespace murmory::app
