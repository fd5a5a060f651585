#include "App/AIPreferenceObserver.h"

#include "Intelligence/RAG/AISettingsStore.h"

namespace murmory::app {

bool AIPreferenceObserver::isEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(ai::AISettingsStore::aiEnabledKey, true);
}

AIPreferenceObserver::AIPreferenceObserver(platform::UserDefaults& defaults, asio::any_io_executor executor,
                                           std::function<void()> changed) {
  state_->lastKnown = isEnabled(defaults);
  std::weak_ptr<State> weak = state_;
  token_ = defaults.observe(std::move(executor), [weak, &defaults, changed = std::move(changed)](const std::string&) {
    auto state = weak.lock();
    if (!state) return;
    const bool now = isEnabled(defaults);
    if (now == state->lastKnown) return;
    state->lastKnown = now;
    changed();
  });
}

}  // namespace murmory::app
