#pragma once
// The running application's side of `murmory settings set|reset`: checks the value against the
// settings table again, stores it (the settings' observers then act: meeting detection, AI Apps,
// the desktop search, the AI switch), and does what the settings screens do beyond that: pushes
// transcription settings into the engine, and changes the AI service's record through the
// service, which owns it while it runs. A refused value writes nothing.
//
// Lives on the main loop.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/SettingsTable.h"
#include "App/ShellPorts.h"
#include "Platform/Logger.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {
class AIService;
}

namespace murmory::app {

class SettingsControl {
 public:
  struct Dependencies {
    platform::UserDefaults* defaults = nullptr;
    // The settings screens' transcription delegate: the stored transcription settings reach the
    // running engine. None: nothing beyond storing them.
    std::function<asio::awaitable<void>()> applyTranscriptionConfig;
    // The AI service and the executor its operations run on; none while there is no service.
    std::function<std::shared_ptr<ai::AIService>()> aiService;
    asio::any_io_executor aiExecutor;
  };

  explicit SettingsControl(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // Sets `key` to `value` (stored form), or back to its default when none is given. Answers the
  // value now in effect, or why nothing changed.
  asio::awaitable<ShellReply> change(std::string key, std::optional<nlohmann::json> value);

 private:
  asio::awaitable<ShellReply> changeThroughAIService(const SettingDefinition& row, nlohmann::json value,
                                                     std::shared_ptr<ai::AIService> service);

  const platform::Logger log_{"App"};
  Dependencies d_;
};

}  // namespace murmory::app
