#include "App/SearchModelCommand.h"

#include <pthread.h>

#include <chrono>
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

std::shared_ptr<ai::FrameSearchModelInstaller> makeFrameSearchModelInstaller(const platform::UserDefaults& defaults) {
  auto network = platform::makeGioNetworkMonitor();
  ai::FrameSearchModelInstaller::Dependencies dependencies;
  dependencies.catalog = frameSearchModelCatalog(defaults);
  dependencies.http = std::make_shared<platform::HttpClient>(platform::HttpClientConfiguration::standard, network);
  dependencies.network = network;
  return ai::FrameSearchModelInstaller::create(platform::workerPool().get_executor(), std::move(dependencies));
}

namespace {

// The state word of a "search-model=<word> ..." reply; empty for any other text.
std::string stateWord(const std::string& reply) {
  constexpr std::string_view prefix = "ok search-model=";
  if (reply.rfind(prefix, 0) != 0) return {};
  const auto rest = reply.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

// The reply's text, printed as `murmory` prints any reply; 0 accepted, 1 refused.
int print(const std::string& reply, std::FILE* out, std::FILE* err) {
  const bool ok = reply.rfind("ok", 0) == 0;
  const std::string text = reply.substr(std::min<std::size_t>(reply.size(), ok ? 3 : 8));
  std::fprintf(ok ? out : err, "%s\n", text.c_str());
  return ok ? 0 : 1;
}

// Follows the running application's download until it ends: each new state printed; Ctrl-C or a
// termination cancels it. 0 installed, 1 otherwise.
int followDownload(const ControlRequest& ask, std::FILE* out) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  std::string last;
  bool seenDownloading = false;
  int status = 1;
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const auto reply = ask("search-model status");
    const auto word = reply ? stateWord(*reply) : std::string();
    if (word.empty()) break;  // the application went away
    if (word != last) {
      std::fprintf(out, "search-model=%s\n", word.c_str());
      std::fflush(out);
      last = word;
    }
    if (word == "installed") {
      status = 0;
      break;
    }
    const bool downloading = word.rfind("downloading", 0) == 0;
    seenDownloading = seenDownloading || downloading;
    // A state from before the request (a paused download) ends nothing until the download began,
    // unless it never does.
    if (!downloading && (seenDownloading || std::chrono::steady_clock::now() - began > std::chrono::seconds(15))) break;
    timespec wait{0, 250'000'000};
    if (sigtimedwait(&stops, nullptr, &wait) > 0) {
      if (auto cancelled = ask("search-model cancel")) {
        if (auto w = stateWord(*cancelled); !w.empty()) std::fprintf(out, "search-model=%s\n", w.c_str());
      }
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return status;
}

}  // namespace

int runSearchModelCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                          const platform::UserDefaults& defaults, const ControlRequest& ask) {
  const bool install = !arguments.empty() && arguments[0] == "install";
  const bool metered = install && arguments.size() == 2 && arguments[1] == "--metered";
  const bool known = (arguments.size() == 1 && (arguments[0] == "status" || arguments[0] == "remove" ||
                                                arguments[0] == "cancel" || install)) ||
                     metered;
  if (!known) {
    std::fputs("usage: murmory search-model status|install [--metered]|cancel|remove\n", err);
    return 1;
  }
  // The running application owns the model while it runs: one download at a time, its state in
  // its status.
  if (ask) {
    const std::string line = "search-model " + arguments[0] + (metered ? " --metered" : "");
    if (auto reply = ask(line)) {
      const int status = print(*reply, out, err);
      if (!install || status != 0) return status;
      return followDownload(ask, out);
    }
  }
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
    if (arguments[0] == "status") {
      const auto state = stateNow();
      std::fprintf(out, "search-model=%s size=%s\n", state.word().c_str(),
                   installer->catalog().sizeString().c_str());
      if (state.kind == ai::FrameSearchModelState::Kind::failed) std::fprintf(out, "%s\n", state.message.c_str());
      return 0;
    }
    if (arguments[0] == "cancel") {
      // No application runs, so no download does: the state says where things are.
      std::fprintf(out, "search-model=%s\n", stateNow().word().c_str());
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
