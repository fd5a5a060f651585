#pragma once
// The `murmory` command's way into the running application, in place of a menu bar: a Unix stream
// socket "control.sock" in the user's runtime folder (folder 0700, socket 0600). Each connection
// carries one request line and gets one reply line back. Before a byte is read the peer must be
// this user (SO_PEERCRED); the line is at most maxLineBytes and must arrive within the read
// deadline. Every connection is a coroutine on the server's own thread, which waits for its line
// and for its answer without holding that thread: a short request is answered at once whatever
// long ones, or peers that send nothing, are waiting for. At most maxConnections are open at once;
// the next ones wait in the listening queue, unread, until one ends: none is closed unread.
// Stopping the server ends the ones still open (an unfinished request or an unanswered one is
// closed without a reply; an answered one writes its reply first) and waits for the server's thread.
//
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "App/Commands/ControlClient.h"
#include "App/Commands/ControlCommand.h"
#include "App/ShellPorts.h"

namespace murmory::app {


// One answer streamed to a client. Every method may be called from any thread.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // A "piece <JSON>" line; nothing once the stream has ended.
  virtual void piece(std::string json) = 0;
  // The last line; later calls do nothing.
  virtual void finish(ShellReply reply) = 0;
  // Called once, off the main loop, when the client goes away, the answer stalls or the server
  // stops before finish; at once when that has happened already.
  virtual void onCancel(std::function<void()> cancel) = 0;
};

struct ControlSocketLimits {
  std::size_t maxLineBytes = 65536;
  std::chrono::milliseconds readDeadline{2000};
  // Memory is the bound, not a count of requests at once; past this many open connections the
  // next ones wait to be accepted.
  int maxConnections = 256;
  std::chrono::milliseconds replyDeadline{90'000};
  int maxStreams = 2;
  std::chrono::milliseconds pieceIdleLimit{120'000};
  // While accepting fails for want of descriptors or memory, the next try waits this long,
  // doubling up to acceptBackoffMax: the waiting connection stays queued and readable, so trying
  // again at once would spin.
  std::chrono::milliseconds acceptBackoff{50};
  std::chrono::milliseconds acceptBackoffMax{1000};
  // How often the socket's file is looked for: one removed while the application runs (a sweep
  // of the runtime folder) is made again, or no command could reach the application.
  std::chrono::milliseconds socketCheck{1000};
  // An answer given before the server stops is still written, within this long.
  std::chrono::milliseconds stopWriteDeadline{2000};
};

// The refusal of a stream beyond maxStreams.
inline constexpr std::string_view anotherQuestionMessage = "Another question is being answered.";

// Whether the connected peer runs as `uid`: SO_PEERCRED, read before anything else.
bool peerRunsAs(int connectedSocket, uid_t uid);

class ControlSocketServer {
 public:
  // Answers a request on the main loop; calls `reply` once, maybe later.
  using Handler = std::function<void(const ControlCommand& command, std::function<void(ShellReply)> reply)>;
  // Answers a streamed request on the main loop.
  using StreamHandler = std::function<void(const ControlCommand& command, std::shared_ptr<ControlStream> stream)>;

  ControlSocketServer(std::filesystem::path socketPath, asio::any_io_executor mainExecutor, Handler handler,
                      ControlSocketLimits limits = {});
  ~ControlSocketServer();
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  // Listens (replacing a stale socket, never another kind of file); throws platform::FileError when
  // the socket's folder is not private to the user (see makePrivateFolder), std::system_error when
  // the socket cannot be made. A socket file removed while it listens is made again (and said in
  // the log); one put in its place by another is left alone.
  void start();
  // Stops accepting, ends the connections still open and waits for the server's thread, and
  // removes the socket file.
  void stop();

  // controlSocketPath().
  static std::filesystem::path defaultPath();
  // For peers of another user in tests: which uid counts as this user's. Any time, any thread.
  void setAllowedUidForTesting(uid_t uid);
  // Before start(); without one, streamed requests are refused.
  void setStreamHandler(StreamHandler handler);
  // How many times accepting a connection has failed since start.
  std::size_t acceptFailures() const;
  // How many connections are open (accepted and not yet ended).
  std::size_t openConnections() const;
  // How many times the socket's file was made again since start.
  std::size_t socketRemade() const;

  struct Shared;
  struct State;

 private:
  std::filesystem::path path_;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace murmory::app
