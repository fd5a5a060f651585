#pragma once
// The `murmory` command's way into the running application, in place of a menu bar: a Unix stream
// socket "control.sock" in the user's runtime folder (folder 0700, socket 0600). Each connection
// carries one request line and gets one reply line back. Before a byte is read the peer must be
// this user (SO_PEERCRED); the line is at most maxLineBytes and must arrive within the read
// deadline; at most maxConnections are served at once, and others are closed unread. Each
// connection is served on a thread the server owns and joins; stopping the server ends the ones
// still open (an unfinished request or an unanswered one is closed without a reply).
//
// Reply lines start with "ok" or "refused", then the text for the user. A question (ask) is answered
// as a stream: "piece <JSON>" lines as the answer is written, then the one reply line. At most
// maxStreams stream at once; a client that closes its end stops its answer, and so does an answer
// that gives nothing for pieceIdleLimit.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "App/ShellPorts.h"

namespace murmory::app {

struct ControlCommand {
  enum class Kind {
    recordStart,
    recordStop,
    recordMarker,
    showLibrary,
    showSettings,
    showChat,
    showSetup,
    showReport,
    open,
    status,
    quit,
    renameSpeaker,
    installAIModel,
    liveRecap,
    accountStatus,
    accountSignIn,
    accountVerify,
    accountSignOut,
    accountDelete,
    accountConfirm,
    ask,
    rebuildTranscriptIndex,
    settingsSet,
    settingsReset,
    windowList,
    windowPick,
    windowCancel,
    speechModels,
    downloadSpeechModels,
    cancelSpeechModelDownload,
    frameSearchModel,
    indexFrames,
    search
  };
  ControlCommand(Kind kind = Kind::status, std::string argument = {}) : kind(kind), argument(std::move(argument)) {}

  Kind kind;
  // the URL of open; the e-mail address of accountSignIn and accountVerify; the setting of
  // settingsSet and settingsReset; the choice of windowPick; the question of windowCancel (or empty)
  std::string argument;
  // renameSpeaker: the recording, and the speaker's name before and after (names may hold blanks, so
  // the line carries them as a JSON array of two texts).
  std::int64_t recordingId = 0;
  std::string oldName;
  std::string newName;
  // accountVerify: the e-mailed code, which is never logged (the line carries the address and the
  // code as a JSON array of two texts).
  std::string code;
  // ask: the question, the recording it is about as the user wrote its id (a bad one is named back),
  // and the chat session it continues (empty: a new one). The line carries them as a JSON object.
  std::string question;
  std::optional<std::string> recording;
  std::string session;
  bool streams() const { return kind == Kind::ask; }
  // frameSearchModel: `argument` is the verb ("status", "install", "install --metered", "cancel",
  // "remove"). indexFrames: `argument` is "index", "cancel" or "rebuild" of `recordingId`, or "all",
  // "rebuild-all", "auto on", "auto off".
  // settingsSet: the value in stored form, as JSON (the key is `argument`).
  std::string value;
  // search: `argument` is the query, and the answer is the JSON document instead of the lines. The
  // line carries both as a JSON object.
  bool asJSON = false;

  // The command a request line names; none for anything else.
  static std::optional<ControlCommand> parse(std::string_view line);
  // The request line of the words given on the command line; none for words that name no command.
  static std::optional<std::string> requestLine(const std::vector<std::string>& words);
  // What is wrong with words that name a command but can't be sent as given, in the user's words;
  // none when nothing is. A speaker's names are UTF-8 text without control characters.
  static std::optional<std::string> problemWith(const std::vector<std::string>& words);
  // The request line of a question; invalid UTF-8 in it is replaced.
  static std::string askLine(const std::string& question, const std::optional<std::string>& recording,
                             const std::string& session);
  // The request line of a library search; invalid UTF-8 in the query is replaced.
  static std::string searchLine(const std::string& query, bool asJSON);
};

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
  int maxConnections = 4;
  std::chrono::milliseconds replyDeadline{90'000};
  int maxStreams = 2;
  std::chrono::milliseconds pieceIdleLimit{120'000};
  // While accepting fails for want of descriptors or memory, the next try waits this long,
  // doubling up to acceptBackoffMax: the waiting connection stays queued and readable, so trying
  // again at once would spin.
  std::chrono::milliseconds acceptBackoff{50};
  std::chrono::milliseconds acceptBackoffMax{1000};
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
  // the socket cannot be made.
  void start();
  // Stops accepting, ends the connections still open and waits for their threads, and removes the
  // socket file.
  void stop();

  // runtimeDir()/"murmory"/"control.sock".
  static std::filesystem::path defaultPath();
  // For peers of another user in tests: which uid counts as this user's.
  void setAllowedUidForTesting(uid_t uid) { allowedUid_ = uid; }
  // Before start(); without one, streamed requests are refused.
  void setStreamHandler(StreamHandler handler);
  // How many times accepting a connection has failed since start.
  std::size_t acceptFailures() const { return acceptFailures_.load(); }

  struct Shared;

 private:
  struct Connection;

  void acceptLoop();
  // Joins the threads of connections that have ended.
  void reapConnections();

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  ControlSocketLimits limits_;
  uid_t allowedUid_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread acceptThread_;
  std::list<Connection> connections_;  // touched by the accept thread, and by stop() once it ended
  std::atomic<std::size_t> acceptFailures_{0};
};

// The client side. nullopt when no application listens; otherwise the reply line (without its line
// feed), or "refused <why>" when the application did not answer in time.
// `serverPid`, when given, receives the serving process's pid once connected.
std::optional<std::string> sendControlRequest(const std::filesystem::path& socketPath, std::string_view line,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(120),
                                              pid_t* serverPid = nullptr);
// A streamed request: `onPiece` gets the JSON of each piece line as it comes; the result is the last
// line as sendControlRequest gives it. `idle`: how long to wait for each line.
std::optional<std::string> streamControlRequest(const std::filesystem::path& socketPath, std::string_view line,
                                                const std::function<void(std::string_view json)>& onPiece,
                                                std::chrono::milliseconds idle = std::chrono::seconds(130));

}  // namespace murmory::app
