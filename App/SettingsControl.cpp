#include "App/SettingsControl.h"

#include "Intelligence/RAG/AIService.h"
#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using Json = nlohmann::json;
using platform::pub;

asio::awaitable<ShellReply> SettingsControl::change(std::string key, std::optional<Json> value) {
  const SettingDefinition* row = SettingsTable::find(key);
  if (row == nullptr) co_return ShellReply::refused("unknown setting " + key + " (murmory settings lists them)");
  auto& defaults = *d_.defaults;
  if (value && !SettingsTable::allows(*row, *value, defaults)) {
    co_return ShellReply::refused(SettingsTable::display(*value) + " is not allowed for " + key +
                                  "; allowed: " + SettingsTable::allowedText(*row, defaults));
  }
  if (row->storage == SettingDefinition::Storage::aiConfig && d_.aiService) {
    if (auto service = d_.aiService()) {
      auto through = changeThroughAIService(*row, value.value_or(row->defaultValue), std::move(service));
      co_return co_await asio::co_spawn(d_.aiExecutor, std::move(through), asio::use_awaitable);
    }
  }
  const bool saved = SettingsTable::write(*row, value, defaults);
  log_.info("Setting {} {}", pub(key), pub(std::string(value ? "changed" : "reset")));
  if (row->effect == SettingDefinition::Effect::transcription && d_.applyTranscriptionConfig) {
    co_await d_.applyTranscriptionConfig();
  }
  const std::string now = key + " = " + SettingsTable::display(SettingsTable::current(*row, defaults));
  if (!saved) co_return ShellReply::refused(now + ", but the settings file could not be written: it holds until Murmory quits");
  co_return ShellReply::ok(now);
}

asio::awaitable<ShellReply> SettingsControl::changeThroughAIService(const SettingDefinition& row, Json value,
                                                                   std::shared_ptr<ai::AIService> service) {
  const std::string key = row.key;
  const std::string member = row.member;
  ai::AIConfig config = service->currentConfig();
  std::string note;
  try {
    if (member == "autoUnloadEnabled") {
      co_await service->setAutoUnload(value.get<bool>(), config.autoUnloadMinutes);
    } else if (member == "autoUnloadMinutes") {
      co_await service->setAutoUnload(config.autoUnloadEnabled, value.get<std::int64_t>());
    } else if (member == "selectedModelId") {
      std::string id = value.get<std::string>();
      if (service->modelFiles().isModelCached(id)) {
        co_await service->selectFallbackModel(id);
      } else {
        // As the settings screen's download button: the install runs on and reports in `murmory status`.
        std::optional<std::string> requested = id;
        auto executor = co_await asio::this_coro::executor;
        auto install = [service, requested = std::move(requested)]() -> asio::awaitable<void> {
          co_await service->installFallbackModel(requested);
        };
        platform::spawn(executor, std::move(install), [](std::exception_ptr error) {
          if (!error) return;
          static const platform::Logger log("App");
          log.error("The chosen AI model could not be installed");
        });
        co_return ShellReply::ok(key + " = " + id + " (downloading; murmory status shows its progress)");
      }
    } else {
      if (member == "provider") config.provider = *ai::providerFromRawValue(value.get<std::string>());
      if (member == "openAIBaseURL") config.openAIBaseURL = value.get<std::string>();
      if (member == "openAIModel") config.openAIModel = value.get<std::string>();
      if (member == "geminiAIModel") config.geminiAIModel = value.get<std::string>();
      co_await service->applyConfig(config);
    }
  } catch (const std::exception& e) {
    // The service keeps (or has put back) what it had.
    co_return ShellReply::refused(key + " is unchanged: " + std::string(e.what()));
  }
  log_.info("Setting {} changed", pub(key));
  const Json now = service->currentConfig().toJson().at(member);
  if (now != value) note = " (the AI service kept " + SettingsTable::display(now) + ")";
  co_return ShellReply::ok(key + " = " + SettingsTable::display(now) + note);
}

}  // namespace murmory::app
