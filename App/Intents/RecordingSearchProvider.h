#pragma once
// Answers the desktop shell's search (org.gnome.Shell.SearchProvider2) from the recordings' item
// store and, when given, the library's moments, on the session bus under com.larkwell.Murmory. The bus is served on a thread of this
// object; activating a result hands the recording's deep link to `open`, on that thread. Without a
// session bus the provider says once that it is unavailable; the item store is kept all the same.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Intents/CoreSpotlightRecordingIndex.h"
#include "App/Intents/DesktopMomentSearch.h"
#include "App/Intents/SessionBusService.h"

namespace murmory::app {

class RecordingSearchProvider {
 public:
  static constexpr const char* busName = "com.larkwell.Murmory";
  static constexpr const char* objectPath = "/com/larkwell/Murmory/SearchProvider";
  static constexpr const char* interfaceName = "org.gnome.Shell.SearchProvider2";

  // `busAddress`: a bus to use instead of the user's session bus (tests). `moments`, when given,
  // adds the library's moments after the recordings; activating one opens its recording there.
  RecordingSearchProvider(std::shared_ptr<CoreSpotlightRecordingIndex> index, std::function<void(std::string link)> open,
                          std::optional<std::string> busAddress = std::nullopt,
                          std::shared_ptr<DesktopMomentSearch> moments = nullptr);
  ~RecordingSearchProvider();
  RecordingSearchProvider(const RecordingSearchProvider&) = delete;
  RecordingSearchProvider& operator=(const RecordingSearchProvider&) = delete;

  // Blocks until the provider is serving or has found it cannot; true while it serves.
  bool waitUntilReady();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<SessionBusService> service_;
};

}  // namespace murmory::app
