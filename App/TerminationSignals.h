#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit instead of an immediate end of the
// process. Handlers are installed through asio (never SIG_IGN: an ignored signal is lost) and stay
// for the life of the object; every delivery calls `onSignal` on the given context with the
// signal's name ("SIGTERM", "SIGINT", "SIGHUP"). Used from the context's thread only.
#include <asio.hpp>

#include <functional>
#include <string_view>

namespace murmory::app {

class TerminationSignals {
 public:
  using Handler = std::function<void(std::string_view signalName)>;
  TerminationSignals(asio::io_context& context, Handler onSignal);
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  static std::string_view nameOf(int signalNumber);

 private:
  void arm();

  asio::signal_set signals_;
  Handler onSignal_;
};

}  // namespace murmory::app
