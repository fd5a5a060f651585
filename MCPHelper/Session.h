#pragma once
// The relay's one running object: copies the AI app's lines to the application and back while it is
// reachable, answers them itself while it is not, and moves to relaying as soon as it can.
//
// Everything runs on the calling thread around one poll loop, so every line is handled whole, one at a
// time, in the order it arrives, and no two writes to standard output interleave.
#include "MCPHelper/LineIO.h"
#include "MCPHelper/Message.h"
#include "MCPHelper/RelayConfiguration.h"
#include "Platform/JsonRpcEnvelope.h"

#include <deque>
#include <optional>
#include <string>

namespace murmory::relay {

class Session {
 public:
  Session(double retrySeconds, const RelayConfiguration& configuration);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the relay, relaying on `connectedFd` when it is 0 or more, answering locally otherwise. Ends
  // the process with status 0 when the AI app or both sides are done; never returns.
  [[noreturn]] void run(int connectedFd);

 private:
  struct PendingRequest {
    std::string key;
    std::string method;
    std::string line;
  };
  enum class Handshake { upgraded, closedWithoutAnswer, busy, failed };

  bool relaying() const { return appFd_ >= 0; }
  // Remembers a request the application owes, forgetting the oldest past the bounds.
  void remember(PendingRequest request);
  // The request with this id key is answered.
  void settle(const std::string& key);
  // An application line over the AI app's limit: its request gets an error instead.
  void answerOversized(const std::string& line);
  void startRelay(int fd, bool accepted);

  void readFromClient();
  void handleClientLines();
  void receiveFromClient(const std::string& line);

  // Reads what the application has sent and handles its whole lines; false when the connection is over.
  bool readFromApp();
  // Handles the whole lines of the chunk just read; false when the connection is over.
  bool takeFromApp();
  // Reads and handles what the application sent and is still unread: it may have answered and
  // closed (a busy answer) before a write to it failed.
  void drainApp();
  void receiveFromApp(const std::string& line);
  bool writeToApp(std::string_view line);
  void appConnectionEnded();
  void appClosed();

  void tryUpgrade();
  Handshake handshake(int fd);

  // The local answer to `line`, read whole as `message` (none when it could not be).
  void answerHere(std::string_view line, const std::optional<json>& message);
  void answerVerdict(const platform::jsonrpc::Verdict& verdict);
  // The busy answer, by the application's words, to the request with this id.
  void answerBusy(const json& id);
  // The setup instructions local answers give: turn AI Apps on, or keep Murmory running when it is.
  static std::string setupMessage();
  void writeToClient(std::string_view line);
  [[noreturn]] void finish();

  const RelayConfiguration& configuration_;
  Clock::duration retryInterval_;
  int appFd_ = -1;
  bool appSendingShut_ = false;
  LineBuffer clientInput_;
  LineBuffer appInput_;
  std::string chunk_;
  bool stdinClosed_ = false;
  std::optional<json> clientInitializeParams_;
  bool clientInitialized_ = false;
  bool receivedFromApp_ = false;
  std::size_t linesFromApp_ = 0;  // on this connection
  // What the application answered last, when it said it is busy with as many AI-app sessions as it
  // serves: initialize is answered with it as an error, tools calls with its words, until the
  // application is reached again or is found not running.
  std::optional<std::string> busy_;
  std::deque<PendingRequest> pending_;
  std::size_t pendingBytes_ = 0;
  bool forgotPending_ = false;
  std::string fallbackMessage_;
  Clock::time_point nextAttempt_ = Clock::time_point::min();
};

}  // namespace murmory::relay
