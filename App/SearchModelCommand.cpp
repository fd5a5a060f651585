#include "App/SearchModelCommand.h"

#include <csignal>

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

std::string searchModelStateText(const ai::FrameSearchModelState& state) {
  using Kind = ai::FrameSearchModelState::Kind;
  const auto percent = [&] { return std::to_string(static_cast<int>(state.fraction().value_or(0) * 100)) + "%"; };
  switch (state.kind) {
    case Kind::installed: return "installed";
    case Kind::notInstalled: return "not-installed";
    case Kind::downloading: return "downloading-" + percent();
    case Kind::paused: return "paused-" + percent() + "-" + std::string(ai::rawValue(state.pause));
    case Kind::failed: return "failed";
    case Kind::unavailable: return "unavailable";
  }
  return "unavailable";
}

int runSearchModelCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                          const platform::UserDefaults& defaults) {
  const bool install = !arguments.empty() && arguments[0] == "install";
  const bool metered = install && arguments.size() == 2 && arguments[1] == "--metered";
  const bool known = (arguments.size() == 1 && (arguments[0] == "status" || arguments[0] == "remove" || install)) || metered;
  if (!known) {
    std::fputs("usage: murmory search-model status|install [--metered]|remove\n", err);
    return 1;
  }
  auto network = platform::makeGioNetworkMonitor();
  ai::FrameSearchModelInstaller::Dependencies dependencies;
  dependencies.catalog = frameSearchModelCatalog(defaults);
  dependencies.http = std::make_shared<platform::HttpClient>(platform::HttpClientConfiguration::standard, network);
  dependencies.network = network;
  auto installer = ai::FrameSearchModelInstaller::create(platform::workerPool().get_executor(), std::move(dependencies));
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
    if (arguments[0] == "status") {
      const auto state = stateNow();
      std::fprintf(out, "search-model=%s size=%s\n", searchModelStateText(state).c_str(),
                   installer->catalog().sizeString().c_str());
      if (state.kind == ai::FrameSearchModelState::Kind::failed) std::fprintf(out, "%s\n", state.message.c_str());
      return 0;
    }
    if (arguments[0] == "remove") {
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
      const auto text = searchModelStateText(state);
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
