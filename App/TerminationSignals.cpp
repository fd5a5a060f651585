#include "App/TerminationSignals.h"

#include <csignal>
#include <utility>

namespace murmory::app {

TerminationSignals::TerminationSignals(asio::io_context& context, Handler onSignal)
    : signals_(context, SIGTERM, SIGINT, SIGHUP), onSignal_(std::move(onSignal)) {
  arm();
}

std::string_view TerminationSignals::nameOf(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

void TerminationSignals::arm() {
  signals_.async_wait([this](const asio::error_code& ec, int signalNumber) {
    if (ec) return;  // cancelled: the object is going away
    // Re-armed first so a second signal during the quit is seen, not fatal.
    arm();
    onSignal_(nameOf(signalNumber));
  });
}

}  // namespace murmory::app
