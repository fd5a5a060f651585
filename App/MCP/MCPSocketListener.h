#pragma once
// The transport of the in-app MCP server: a Unix stream socket (0600) on which each accepted and
// verified peer sends newline-delimited request lines; each line runs on a request thread through the
// line handler and its reply goes back as one line, in the order requests finish.
//
// Framing: a line feed ends a line; a carriage return before it is dropped; lines of only spaces and
// tabs are skipped; a line over maxLineBytes (its line feed aside, whatever the reads it came in;
// the relay holds to the same limit) ends reading, as soon as its unfinished part is past it
// (earlier replies are still written before the socket closes). A connection runs at most maxConcurrentRequests lines at once
// and reads nothing more meanwhile; at most maxConnections connections are served, and a verified
// peer past that is answered at once with the JSON-RPC busy error (Platform/JsonRpcEnvelope.h,
// id null) and closed (a refused peer is closed without a byte).
//
// Thread safety: start() and stop() may be called from any thread. Accepting and every connection's
// socket work run on the listener's own thread, and the handler on the listener's request threads
// (MCPRequestWorkers), where it must be thread-safe and not throw. After any work the listener's
// thread keeps polling its sockets for spinAfterActivity before it sleeps, so a client's next
// request is read at once rather than after a wake-up.
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "App/MCP/MCPPeerVerifier.h"
#include "Platform/Error.h"

namespace murmory::app {

struct MCPSocketListenerConfiguration {
  int maxConcurrentRequests;
  std::size_t maxConnections;
  std::size_t maxLineBytes;
  std::size_t readChunkBytes;
  int backlog;
  std::size_t maxSocketPathBytes;
  std::chrono::microseconds spinAfterActivity;

  static const MCPSocketListenerConfiguration standard;
};

inline const MCPSocketListenerConfiguration MCPSocketListenerConfiguration::standard{
    .maxConcurrentRequests = 4,
    .maxConnections = 16,
    .maxLineBytes = 4'194'304,
    .readChunkBytes = 65'536,
    .backlog = 16,
    .maxSocketPathBytes = 103,
    .spinAfterActivity = std::chrono::microseconds(100),
};

// folder: the socket's folder is a link, another user's, open to others, or can't be made.
enum class MCPListenerErrorCode { pathTooLong, socket, folder };

class MCPListenerError : public platform::TypedError<MCPListenerErrorCode> {
 public:
  static MCPListenerError pathTooLong(std::size_t length);
  static MCPListenerError socket(const std::string& call, int errnoValue);
  static MCPListenerError folder(int errnoValue);
  std::size_t length() const { return length_; }
  const std::string& call() const { return call_; }
  int errnoValue() const { return errno_; }

 private:
  MCPListenerError(MCPListenerErrorCode code, const std::string& message) : TypedError(code, message) {}
  std::size_t length_ = 0;
  std::string call_;
  int errno_ = 0;
};

class MCPSocketListener {
 public:
  // The bytes of one request line to the reply, or none for no reply. Runs on a request thread.
  using Handler = std::function<std::optional<std::string>(std::string_view line)>;

  MCPSocketListener(Handler handler, std::filesystem::path socketPath, std::shared_ptr<const MCPPeerVerifying> verifier,
                    MCPSocketListenerConfiguration configuration = MCPSocketListenerConfiguration::standard);
  ~MCPSocketListener();
  MCPSocketListener(const MCPSocketListener&) = delete;
  MCPSocketListener& operator=(const MCPSocketListener&) = delete;

  // Listens on the socket path (replacing a stale socket, never another kind of file). Does nothing
  // while listening. Throws MCPListenerError; a failed start leaves nothing open.
  void start();
  // Closes the socket, removes its file while it is still the one this listener made, and shuts the
  // connections down (running requests finish; their replies are dropped). Does not wait for them.
  void stop();
  bool isListening() const;
  std::size_t connectionCount() const;

 private:
  struct Connection;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmory::app
