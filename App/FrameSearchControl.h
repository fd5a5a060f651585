#pragma once
// The running application's side of `murmory search-model status|install [--metered]|cancel|remove`
// and `murmory index frames <id>|cancel <id>|rebuild <id>|all|rebuild-all|auto on|off`: each verb
// becomes an operation of the process's video-search service. An install is handed to the model
// download coordinator (by its request notification) and goes on in the background; `status`
// shows how far it is. The automatic switch is the "autoIndexTranscripts" setting, which the
// service follows.
//
// Lives on the main loop; every reply comes from a coroutine awaited there.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "App/ShellPorts.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

struct ControlCommand;

class FrameSearchControl {
 public:
  struct Dependencies {
    // The process's service, looked up for every request.
    std::function<std::shared_ptr<ai::FrameSearchServing>()> service;
    platform::NotificationCenter* center = nullptr;
    platform::UserDefaults* defaults = nullptr;
    // Whether the installed model's files failed their digests; none: never.
    std::function<bool()> isModelDamaged;
    // The model's download size as the user reads it ("865 MB").
    std::string modelSize;
    // Whether the library holds a recording; none: every id counts as held.
    std::function<asio::awaitable<bool>(std::int64_t recordingId)> holdsRecording;
    // How long an install asked for before the service has started waits for it to start (right
    // after a launch, the model's state is not known yet).
    std::chrono::milliseconds startingWait = std::chrono::seconds(30);
  };

  explicit FrameSearchControl(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // A frameSearchModel or indexFrames command.
  asio::awaitable<ShellReply> handle(ControlCommand command);

  // The state as `murmory status` and `search-model status` show it: the state's word, or
  // "damaged" for an installed model whose files failed their digests.
  static std::string modelWord(const ai::FrameSearchModelState& state, bool damaged);

 private:
  asio::awaitable<ShellReply> searchModel(std::string verb);
  asio::awaitable<ShellReply> indexFrames(const ControlCommand& command);
  asio::awaitable<std::string> modelText(std::shared_ptr<ai::FrameSearchServing> service);
  // The service once it has started, waiting at most startingWait for it; none while it still starts.
  asio::awaitable<std::shared_ptr<ai::FrameSearchServing>> startedService();

  Dependencies d_;
};

}  // namespace murmory::app
