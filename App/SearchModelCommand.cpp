#include "App/SearchModelCommand.h"

#include "App/Commands/SearchRequests.h"
#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "Platform/Concurrency.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

ai::FrameSearchModelCatalog frameSearchModelCatalog(const platform::UserDefaults& defaults) {
  if (auto own = defaults.optionalText("frameSearchModelCatalog"); own && !own->empty()) {
    return ai::FrameSearchModelCatalog::fromJSON(*own);
  }
  platform::ServiceEndpoints endpoints;
  if (auto hub = defaults.optionalText("modelHubEndpoint"); hub && !hub->empty()) endpoints.hubEndpoint = *hub;
  if (auto host = defaults.optionalText("frameSearchModelHost"); host && !host->empty()) endpoints.modelHost = *host;
  return ai::FrameSearchModelCatalog::current(endpoints);
}

std::shared_ptr<ai::FrameSearchModelInstaller> makeFrameSearchModelInstaller(const platform::UserDefaults& defaults) {
  auto network = platform::makeGioNetworkMonitor();
  ai::FrameSearchModelInstaller::Dependencies dependencies;
  dependencies.catalog = frameSearchModelCatalog(defaults);
  // The hub and the mirror as the settings name them when each download starts; a catalog of
  // other files is another model, which the next launch takes up.
  dependencies.baseURLs = [&defaults, atLaunch = dependencies.catalog] {
    const auto now = frameSearchModelCatalog(defaults);
    return now.version == atLaunch.version && now.files == atLaunch.files ? now.baseURLs : atLaunch.baseURLs;
  };
  dependencies.http = std::make_shared<platform::HttpClient>(platform::HttpClientConfiguration::standard, network);
  dependencies.network = network;
  return ai::FrameSearchModelInstaller::create(platform::workerPool().get_executor(), std::move(dependencies));
}

int runSearchModelCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                          const platform::UserDefaults& defaults, const ControlRequest& ask) {
  const auto words = parseSearchModelWords(arguments, err);
  if (!words) return 1;
  if (auto answered = runSearchModelRequest(*words, out, err, ask)) return *answered;
  const bool metered = words->metered;
  auto installer = makeFrameSearchModelInstaller(defaults);
  asio::io_context context;
  auto wait = [&context](asio::awaitable<void> operation) {
    auto running = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    context.restart();
    running.get();
  };
  auto stateNow = [&] {
    std::optional<ai::FrameSearchModelState> state;
    auto read = [&]() -> asio::awaitable<void> { state = co_await installer->state(); };
    wait(read());
    return *state;
  };
  try {
    if (words->verb == "status") {
      const auto state = stateNow();
      std::fprintf(out, "search-model=%s size=%s\n", state.word().c_str(),
                   installer->catalog().sizeString().c_str());
      if (state.kind == ai::FrameSearchModelState::Kind::failed) std::fprintf(out, "%s\n", state.message.c_str());
      return 0;
    }
    if (words->verb == "cancel") {
      // No application runs, so no download does: the state says where things are.
      std::fprintf(out, "search-model=%s\n", stateNow().word().c_str());
      return 0;
    }
    if (words->verb == "remove") {
      wait(installer->remove());
      std::fputs("search-model=not-installed\n", out);
      return 0;
    }
    // Ctrl-C or a termination pauses the download: what arrived stays for the next install.
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([installer](const asio::error_code& error, int) {
      if (!error) installer->cancel();
    });
    std::mutex printing;
    std::string last;
    auto progress = [&](ai::FrameSearchModelState state) {
      const auto text = state.word();
      std::lock_guard lock(printing);
      if (text == last) return;
      last = text;
      std::fprintf(out, "search-model=%s\n", text.c_str());
      std::fflush(out);
    };
    auto download = [&]() -> asio::awaitable<void> {
      try {
        co_await installer->download(metered, progress);
      } catch (...) {
        signals.cancel();
        throw;
      }
      signals.cancel();
    };
    wait(download());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(err, "%s\n", e.what());
    return 1;
  }
}

}  // namespace murmory::app
