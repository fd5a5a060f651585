#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "App/SingleInstanceLock.h"
#include "App/TerminationSignals.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

using namespace murmory;
using platform::pub;

int main() {
  static const platform::Logger log("App");
  log.info("Murmory starting");

  std::optional<app::SingleInstanceLock> instance;
  try {
    instance = app::SingleInstanceLock::acquire(app::SingleInstanceLock::defaultPath());
  } catch (const std::exception& e) {
    // Without the lock two copies could run at once; refusing to start is the safe side.
    log.fault("Cannot take the single-instance lock: {}", pub(std::string(e.what())));
    std::fprintf(stderr, "Murmory cannot start: %s\n", e.what());
    return 1;
  }
  if (!instance) {
    log.error("Another instance of Murmory is already running. Terminating this instance.");
    std::fputs("Murmory is already running.\n", stderr);
    return 0;
  }

  auto& loop = platform::mainContext();
  auto keepRunning = asio::make_work_guard(loop);
  app::TerminationSignals signals(loop, [&](std::string_view name) {
    log.debug("{} received - requesting app termination", pub(name));
    // Orderly quit: accept no new work, stop the loop, then let the pool finish what it runs.
    keepRunning.reset();
    loop.stop();
  });
  log.info("Signal handlers configured for graceful termination");

  loop.run();
  platform::workerPool().join();
  log.info("Murmory stopped");
  return 0;
}
