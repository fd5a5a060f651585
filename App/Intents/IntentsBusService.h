#pragma once
// The desktop intents on the session bus (com.larkwell.Murmory.Intents), and `murmory intent`, their
// client. Every reading method answers the intent's value as JSON text and its sentence (empty when
// the intent has none); an intent's failure is the error com.larkwell.Murmory.Intents.Error carrying
// the sentence to show. Served on a thread of its own; the reads block that thread only.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Intents/ConnectIntentsEnvironment.h"
#include "App/Intents/SessionBusService.h"
#include "Intelligence/Connect/RecordingDeepLink.h"

namespace murmory::app {

class IntentsBusService {
 public:
  static constexpr const char* busName = "com.larkwell.Murmory.Intents";
  static constexpr const char* objectPath = "/com/larkwell/Murmory/Intents";
  static constexpr const char* interfaceName = "com.larkwell.Murmory.Intents";
  static constexpr const char* intentErrorName = "com.larkwell.Murmory.Intents.Error";
  static constexpr const char* failureName = "com.larkwell.Murmory.Intents.Failed";
  // What the user reads of a failure that is not an intent's own (the library's text is only logged).
  static constexpr const char* failureMessage = "Murmory couldn't answer that request.";

  // `open` is called on the bus thread and must hand the link to the main loop.
  IntentsBusService(ConnectIntentsEnvironment& environment, std::function<void(const ai::RecordingDeepLink&)> open,
                    std::optional<std::string> busAddress = std::nullopt);
  ~IntentsBusService();

  bool waitUntilReady();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<SessionBusService> service_;
};

// `murmory intent <verb> [...]`: asks the running application and prints what the intent says.
// Exit status 0 done, 1 the intent failed or the words were wrong, 2 no bus or no application.
int runIntentCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                     std::optional<std::string> busAddress = std::nullopt);

}  // namespace murmory::app
