#pragma once
// Where the desktop intents read the library: one query service, built on the first call that finds
// the database open and kept from then on (apart from the MCP server's), and the one
// translation of the reader's failures into the sentences an intent shows. Blocking; safe from any
// thread.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Database/DatabaseManager.h"
#include "Intelligence/Connect/ConnectShortcutsReader.h"

namespace murmory::app {

// What an intent shows the user when it fails: the whole sentence, nothing added.
class RecordingIntentError : public std::runtime_error {
 public:
  explicit RecordingIntentError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

class ConnectIntentsEnvironment {
 public:
  using OpenDatabase = std::function<std::shared_ptr<db::DatabaseManager>()>;

  // `open` defaults to the process's shared database manager. The application keeps one for the
  // life of its shell.
  explicit ConnectIntentsEnvironment(OpenDatabase open = {});

  // A reader over the service, building the service first when there is none. A database that
  // cannot be opened fails with its own error, and the next call tries again.
  ai::ConnectShortcutsReader reader();

  // Calls `body` with a reader; failures of either come out translated.
  template <class Body>
  auto run(Body&& body) -> decltype(body(std::declval<ai::ConnectShortcutsReader&>())) {
    try {
      ai::ConnectShortcutsReader r = reader();
      return body(r);
    } catch (...) {
      rethrowTranslated(std::current_exception());
    }
  }

  // recordingNotFound and ConnectError.notFound: the recording is gone; noRecordings: an empty
  // library; another ConnectError: its own message; anything else passes unchanged.
  [[noreturn]] static void rethrowTranslated(std::exception_ptr error);

 private:
  OpenDatabase open_;
  std::mutex mutex_;
  std::shared_ptr<ai::ConnectQueryService> service_;
};

}  // namespace murmory::app
