// The control socket as another program sees it: who may talk, what a request may be, what it answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>
#include <vector>

#include "App/ControlSocket.h"
#include "App/RecordingDeepLinkRouter.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
using namespace murmory;
namespace fs = std::filesystem;
namespace support = murmory::testing;
using app::ControlCommand;

namespace {

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder / "murmory");
    fs::permissions(folder / "murmory", fs::perms::owner_all, fs::perm_options::replace);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    server.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  void startServer(app::ControlSocketLimits limits = {}) {
    server = std::make_unique<app::ControlSocketServer>(
        path, io.get_executor(),
        [this](const ControlCommand& command, std::function<void(app::ShellReply)> reply) {
          ++handled;
          if (!answering) return;
          if (command.argument == heldLink) {
            std::lock_guard lock(heldMutex);
            held.push_back(std::move(reply));
            heldCommands.push_back(command);
            return;
          }
          reply(command.kind == ControlCommand::Kind::quit ? app::ShellReply::refused("not now")
                                                           : app::ShellReply::ok("heard " + command.argument));
        },
        limits);
    server->start();
  }
  // Sends raw bytes and returns everything the server answered before closing.
  std::string exchange(const std::string& bytes) {
    int fd = connectToServer();
    if (fd < 0) return "no connection";
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return readToEnd(fd);
  }
  // Everything the server answers on `fd` until it closes; closes `fd`.
  static std::string readToEnd(int fd) {
    std::string reply;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }

  int connectToServer() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

  support::TempFolder folder{fs::temp_directory_path(), "murmory-control-"};
  fs::path path = folder / "murmory" / "control.sock";
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::unique_ptr<app::ControlSocketServer> server;
  std::atomic<int> handled{0};
  std::atomic<bool> answering{true};
  // Requests to open this link are answered only when the test says so.
  static constexpr const char* heldLink = "murmory://held";
  std::mutex heldMutex;
  std::vector<std::function<void(app::ShellReply)>> held;
  std::vector<ControlCommand> heldCommands;
  std::size_t heldCount() {
    std::lock_guard lock(heldMutex);
    return held.size();
  }
};

TEST(ControlCommands, ParsesTheCommandWordsOnly) {
  struct Case {
    std::vector<std::string> words;
    bool known;
  } cases[] = {{{"record", "start"}, true},  {{"record", "stop"}, true}, {{"record", "marker"}, true},
               {{"show", "library"}, true},  {{"show", "settings"}, true}, {{"show", "chat"}, true},
               {{"status"}, true},           {{"quit"}, true},          {{"open", "murmory://x"}, true},
               {{"open"}, false},            {{"record"}, false},       {{"show", "everything"}, false},
               {{"STATUS"}, false},          {{"status", "now"}, false},
               {{"speaker", "rename", "4", "Speaker 1", "Ann Lee"}, true},
               {{"speaker", "rename", "0", "Speaker 1", "Ann"}, false},
               {{"speaker", "rename", "4x", "Speaker 1", "Ann"}, false},
               {{"speaker", "rename", "4", "", "Ann"}, false},
               {{"speaker", "rename", "4", "Speaker 1"}, false},
               {{"ai", "install"}, true},    {{"ai"}, false},           {{"ai", "install", "x"}, false},
               {{"ai", "foo"}, false},       {{"models"}, true},        {{"models", "download"}, true},
               {{"models", "cancel"}, true}, {{"models", "delete"}, false}, {{"recap"}, true},
               {{"recap", "now"}, false}};
  for (const auto& c : cases) EXPECT_EQ(ControlCommand::requestLine(c.words).has_value(), c.known) << c.words[0];
  EXPECT_EQ(ControlCommand::parse("open murmory://recording/4")->argument, "murmory://recording/4");
  EXPECT_EQ(ControlCommand::parse("ai install")->kind, ControlCommand::Kind::installAIModel);
  EXPECT_EQ(ControlCommand::parse("recap")->kind, ControlCommand::Kind::liveRecap);
  EXPECT_EQ(ControlCommand::parse("models")->kind, ControlCommand::Kind::speechModels);
  EXPECT_EQ(ControlCommand::parse("models download")->kind, ControlCommand::Kind::downloadSpeechModels);
  EXPECT_EQ(ControlCommand::parse("models cancel")->kind, ControlCommand::Kind::cancelSpeechModelDownload);
  // Names keep their blanks and quotes across the line.
  auto line = ControlCommand::requestLine({"speaker", "rename", "4", "Speaker \"1\"", "Ann  Lee"});
  ASSERT_TRUE(line);
  auto rename = ControlCommand::parse(*line);
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, ControlCommand::Kind::renameSpeaker);
  EXPECT_EQ(rename->recordingId, 4);
  EXPECT_EQ(rename->oldName, "Speaker \"1\"");
  EXPECT_EQ(rename->newName, "Ann  Lee");
  for (const char* bad : {"speaker rename 4 [\"a\"]", "speaker rename 4 [\"a\",2]", "speaker rename 4 {}", "speaker rename 4 [\"a\",\"b\""}) {
    EXPECT_FALSE(ControlCommand::parse(bad)) << bad;
  }
}

// A new name that would carry a line break or an escape sequence into transcripts, or bytes that
// are no text (once an abort of the command), is refused before anything is sent. The old name
// may be a speaker's exact one, control characters and all.
TEST(ControlCommands, SpeakerNamesAreTextWithoutControlCharacters) {
  struct Case {
    std::string before, after;
    bool text;  // valid UTF-8, so that another client could send it
  } cases[] = {
      {"Speaker 1", "Ann\nLee", true},     {"Speaker 1", "Ann\x1b[2J", true}, {"Speaker\xff", "Ann", false},
      {"Speaker 1", "Ann\tLee", true},     {"Speaker 1", "Ann\xc2\x85", true}, {"Speaker 1", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    const auto problem = ControlCommand::problemWith({"speaker", "rename", "1", c.before, c.after});
    ASSERT_TRUE(problem) << c.after;
    EXPECT_NE(problem->find("nothing was renamed"), std::string::npos);
    // The application refuses such names as well, from whatever client.
    if (c.text) {
      EXPECT_FALSE(ControlCommand::parse("speaker rename 1 " + nlohmann::json::array({c.before, c.after}).dump())) << c.after;
    }
  }
  EXPECT_FALSE(ControlCommand::problemWith({"speaker", "rename", "1", "Speaker 1", "Zo\xc3\xab \"Z\" Ng"}));
  for (const std::string exact : {"Speaker\r1", "Ann\x07", "Bob\x1b[2J"}) {
    EXPECT_FALSE(ControlCommand::problemWith({"speaker", "rename", "1", exact, "Ann"})) << exact;
    const auto line = ControlCommand::requestLine({"speaker", "rename", "1", exact, "Ann"});
    ASSERT_TRUE(line) << exact;
    EXPECT_EQ(ControlCommand::parse(*line)->oldName, exact);
  }
  EXPECT_FALSE(ControlCommand::problemWith({"status"}));
}

TEST_F(ControlSocket, SocketIsPrivateAndAnswersOneLine) {
  startServer();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(app::sendControlRequest(path, "open murmory://recording/1"), "ok heard murmory://recording/1");
  EXPECT_EQ(app::sendControlRequest(path, "quit"), "refused not now");
}

TEST_F(ControlSocket, RefusesWhatIsNoRequest) {
  startServer({.maxLineBytes = 4096, .readDeadline = 300ms});
  EXPECT_EQ(exchange("dance\n"), "refused unknown command\n");
  EXPECT_EQ(exchange("open " + std::string(5000, 'a') + "\n"), "refused request too long\n");
  EXPECT_EQ(exchange(std::string(10000, 'a')), "refused request too long\n");
  // A line that never ends is cut off at the deadline.
  int fd = connectToServer();
  ASSERT_GE(fd, 0);
  (void)!::send(fd, "stat", 4, MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(fd), "refused request not complete in time\n");
  EXPECT_EQ(handled, 0);
}

TEST_F(ControlSocket, RefusesAnotherUserBeforeReading) {
  startServer();
  server->setAllowedUidForTesting(::getuid() + 1);
  // Told it is not theirs (it was once "the application closed the connection"), nothing read.
  EXPECT_EQ(exchange("status\n"), "refused this Murmory runs as another user: run the command as that user (without sudo)\n");
  EXPECT_EQ(handled, 0);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(app::peerRunsAs(pair[0], ::getuid()));
  EXPECT_FALSE(app::peerRunsAs(pair[0], ::getuid() + 1));
  ::close(pair[0]);
  ::close(pair[1]);
}

// A sweep of the runtime folder once took the socket with it: every command said Murmory was not
// running, and the socket was never made again.
TEST_F(ControlSocket, ASocketRemovedWhileListeningIsMadeAgain) {
  startServer({.socketCheck = 50ms});
  ASSERT_EQ(app::sendControlRequest(path, "open murmory://recording/1"), "ok heard murmory://recording/1");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(support::eventually([&] { return server->socketRemade() == 1; }, 10s));
  EXPECT_EQ(app::sendControlRequest(path, "open murmory://recording/2"), "ok heard murmory://recording/2");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server->stop();
  EXPECT_FALSE(fs::exists(path)) << "the new one is its own, and goes with it";
}

// Stopping ends the connections still open, whatever they wait for, and returns once their threads
// are done: long before the read and reply deadlines.
TEST_F(ControlSocket, StoppingEndsOpenConnectionsAndWaitsForThem) {
  answering = false;
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {{"a peer that sends nothing", ""}, {"a request the application leaves unanswered", "status\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    startServer({.maxLineBytes = 4096, .readDeadline = 30s, .replyDeadline = 30s});
    int fd = connectToServer();
    ASSERT_GE(fd, 0);
    (void)!::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(support::eventually([&] { return server->openConnections() == 1; }));
    if (!c.sent.empty()) {
      ASSERT_TRUE(support::eventually([&] { return handled == 1; }));
    }
    auto stopping = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_TRUE(support::eventually([&] { return stopping.wait_for(0s) == std::future_status::ready; }));
    stopping.get();
    // Closed without a reply by the time stop() returned.
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
    server.reset();
  }
}

// An answer given before the server stops is sent, however soon after it the stop comes: `quit`
// answers and then stops the server, and once its answer was lost to the socket's closing ("the
// application closed the connection").
TEST_F(ControlSocket, AnAnswerGivenJustBeforeStoppingIsSent) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stopped{false};
    server = std::make_unique<app::ControlSocketServer>(
        path, io.get_executor(), [this, &stopped](const ControlCommand&, std::function<void(app::ShellReply)> reply) {
          reply(app::ShellReply::ok("quitting"));
          server->stop();
          stopped = true;
        });
    server->start();
    EXPECT_EQ(app::sendControlRequest(path, "quit"), "ok quitting");
    ASSERT_TRUE(support::eventually([&] { return stopped.load(); }));
    server.reset();
  }
}

// Every connection is served, however many come at once: past the limit of open ones the rest wait
// in the queue and are answered in turn, none closed unread (once, all but four were).
TEST_F(ControlSocket, EveryConnectionOfABurstIsAnswered) {
  startServer();
  std::vector<int> clients;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectToServer();
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  for (int fd : clients) (void)!::send(fd, "status\n", 7, MSG_NOSIGNAL);
  std::size_t answered = 0;
  for (int fd : clients) answered += readToEnd(fd) == "ok heard \n";
  EXPECT_EQ(answered, clients.size());
}

// Long requests and peers that send nothing wait without holding up anyone: a short request is
// answered while they all still wait, and each of them gets its own answer afterwards.
TEST_F(ControlSocket, AShortRequestIsAnsweredWhileOthersWait) {
  startServer({.maxLineBytes = 4096, .readDeadline = 30s, .replyDeadline = 30s});
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connectToServer());
  std::vector<std::future<std::optional<std::string>>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [this] {
      return app::sendControlRequest(path, std::string("open ") + heldLink, 30s);
    }));
  }
  ASSERT_TRUE(support::eventually([&] { return heldCount() == 8; }));
  EXPECT_EQ(app::sendControlRequest(path, "status", 30s), "ok heard ");
  for (auto& each : waiting) EXPECT_EQ(each.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(heldMutex);
    for (auto& reply : held) reply(app::ShellReply::ok("done"));
  }
  for (auto& each : waiting) EXPECT_EQ(each.get(), "ok done");
  for (int fd : silent) ::close(fd);
}

// An asker that goes while its answer is awaited is seen to have gone, so that work for it (a
// search waiting for its turn) is not done; one that stays is not taken for gone.
TEST_F(ControlSocket, AnAskerThatGoesIsSeenToHaveGone) {
  startServer({.maxLineBytes = 4096, .readDeadline = 30s, .replyDeadline = 30s});
  const int leaving = connectToServer();
  ASSERT_GE(leaving, 0);
  const std::string line = std::string("open ") + heldLink + "\n";
  ASSERT_EQ(::send(leaving, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(support::eventually([&] { return heldCount() == 1; }));
  auto staying = std::async(std::launch::async, [this] { return app::sendControlRequest(path, std::string("open ") + heldLink, 30s); });
  ASSERT_TRUE(support::eventually([&] { return heldCount() == 2; }));
  const auto gone = [&](std::size_t i) {
    std::lock_guard lock(heldMutex);
    return heldCommands[i].clientGone && heldCommands[i].clientGone();
  };
  EXPECT_FALSE(gone(0));
  ::close(leaving);
  EXPECT_TRUE(support::eventually([&] { return gone(0); }));
  EXPECT_FALSE(gone(1));
  {
    std::lock_guard lock(heldMutex);
    for (auto& reply : held) reply(app::ShellReply::ok("done"));
  }
  EXPECT_EQ(staying.get(), "ok done");
}

// With room for two, a third connection is not closed unread: it waits until one ends.
TEST_F(ControlSocket, PastTheLimitAConnectionWaitsItsTurn) {
  startServer({.maxLineBytes = 4096, .readDeadline = 30s, .maxConnections = 2, .replyDeadline = 30s});
  const int first = connectToServer(), second = connectToServer();
  ASSERT_TRUE(support::eventually([&] { return server->openConnections() == 2; }));
  auto third = std::async(std::launch::async, [this] { return app::sendControlRequest(path, "status", 30s); });
  ::close(first);
  EXPECT_EQ(third.get(), "ok heard ");
  ::close(second);
}

TEST(ControlCommands, QuestionsTravelAsOneJsonLine) {
  auto line = ControlCommand::askLine("what did \"Ann\" say?\nand then", std::string("12"), "s-1");
  auto ask = ControlCommand::parse(line);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->kind, ControlCommand::Kind::ask);
  EXPECT_TRUE(ask->streams());
  EXPECT_EQ(ask->question, "what did \"Ann\" say?\nand then");
  EXPECT_EQ(ask->recording, std::optional<std::string>("12"));
  EXPECT_EQ(ask->session, "s-1");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Bytes that are no UTF-8 are replaced on the way, never sent raw.
  auto mended = ControlCommand::parse(ControlCommand::askLine("caf\xC3 \xFF", std::nullopt, ""));
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->question, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_FALSE(mended->recording);
  for (const char* bad : {"ask", "ask {", "ask []", "ask {\"question\":1}", "ask {\"question\":\"q\",\"recording\":3}",
                          "ask {\"question\":\"q\",\"session\":null}", "ask {\"question\":\"caf\xC3\"}"}) {
    EXPECT_FALSE(ControlCommand::parse(bad)) << bad;
  }
  EXPECT_EQ(ControlCommand::parse("index transcripts rebuild")->kind, ControlCommand::Kind::rebuildTranscriptIndex);
  EXPECT_TRUE(ControlCommand::requestLine({"index", "transcripts", "rebuild"}));
  EXPECT_FALSE(ControlCommand::requestLine({"index", "transcripts"}));
}

// A stream handler that keeps every stream it is given, for the test to feed.
class ControlSocketStreams : public ControlSocket {
 protected:
  void startStreaming(app::ControlSocketLimits limits = {}) {
    startServer(limits);
    server->stop();
    server->setStreamHandler([this](const ControlCommand& command, std::shared_ptr<app::ControlStream> stream) {
      std::lock_guard lock(mutex);
      questions.push_back(command.question);
      stream->onCancel([this] { ++cancelled; });
      streams.push_back(std::move(stream));
    });
    server->start();
  }
  std::shared_ptr<app::ControlStream> stream(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < streams.size() ? streams[i] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
  int openQuestion(const std::string& question) {
    int fd = connectToServer();
    std::string line = ControlCommand::askLine(question, std::nullopt, "") + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    return fd;
  }
  std::mutex mutex;
  std::vector<std::string> questions;
  std::vector<std::shared_ptr<app::ControlStream>> streams;
  std::atomic<int> cancelled{0};
};

TEST_F(ControlSocketStreams, AnAnswerStreamsItsPiecesThenItsReply) {
  startStreaming();
  std::vector<std::string> pieces;
  auto asking = std::async(std::launch::async, [&] {
    return app::streamControlRequest(path, ControlCommand::askLine("q", std::nullopt, ""),
                                     [&](std::string_view json) { pieces.emplace_back(json); });
  });
  ASSERT_TRUE(support::eventually([&] { return count() == 1; }));
  stream(0)->piece("{\"text\":\"Ann \"}");
  stream(0)->piece("{\"text\":\"decided.\"}");
  stream(0)->finish(app::ShellReply::ok("{\"session\":\"s\"}"));
  stream(0)->piece("{\"text\":\"late\"}");  // after the end: never sent
  auto reply = asking.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "ok {\"session\":\"s\"}");
  EXPECT_EQ(pieces, (std::vector<std::string>{"{\"text\":\"Ann \"}", "{\"text\":\"decided.\"}"}));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(handled, 0);  // streamed requests never reach the one-line handler
}

TEST_F(ControlSocketStreams, AClientLeavingOrASilentAnswerCancelsIt) {
  startStreaming({.maxLineBytes = 65536, .readDeadline = 2s, .maxConnections = 4, .replyDeadline = 90s, .maxStreams = 2,
                  .pieceIdleLimit = 300ms});
  // The client goes away after the first piece.
  int fd = openQuestion("q");
  ASSERT_TRUE(support::eventually([&] { return count() == 1; }));
  stream(0)->piece("{\"text\":\"a\"}");
  char buffer[64];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  ::close(fd);
  // Kept alive by pieces for longer than the idle limit, so only the close can end it.
  ASSERT_TRUE(support::eventually([&] {
    stream(0)->piece("{\"text\":\"b\"}");
    return cancelled == 1;
  }));
  // An answer that gives nothing for the idle limit is cancelled and says so.
  auto silent = app::streamControlRequest(path, ControlCommand::askLine("q", std::nullopt, ""), [](std::string_view) {});
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, "refused the answer stopped coming");
  EXPECT_EQ(cancelled, 2);
}

TEST_F(ControlSocketStreams, AThirdQuestionWaitsForNoneAndIsRefused) {
  startStreaming();
  // One at a time, so that the first stream kept is the first question's.
  int first = openQuestion("one");
  ASSERT_TRUE(support::eventually([&] { return count() == 1; }));
  int second = openQuestion("two");
  ASSERT_TRUE(support::eventually([&] { return count() == 2; }));
  auto third = app::streamControlRequest(path, ControlCommand::askLine("three", std::nullopt, ""), [](std::string_view) {});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "refused Another question is being answered.");
  EXPECT_EQ(count(), 2u);
  // Once one ends, there is room again.
  stream(0)->finish(app::ShellReply::ok("{}"));
  char buffer[64];
  while (::recv(first, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(first);
  // A try may be taken after the check that follows it: more than one can get through.
  ASSERT_TRUE(support::eventually([&] {
    int fd = openQuestion("four");
    ::close(fd);
    return count() >= 3;
  }));
  ::close(second);
  ASSERT_TRUE(support::eventually([&] { return cancelled >= 2; }));
}

// With no descriptor left, a connection waiting in the queue keeps the socket readable, and an accept
// loop that tries again at once spins at full speed for as long as that lasts. It pauses instead,
// and serves the waiting connection once descriptors are free again.
TEST_F(ControlSocket, AcceptPausesWhileNoDescriptorIsLeft) {
  app::ControlSocketLimits limits;
  limits.acceptBackoff = 20ms;
  limits.acceptBackoffMax = 100ms;
  startServer(limits);
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const bool failed = support::eventually([&] { return server->acceptFailures() >= 3; });
  const std::size_t atStart = server->acceptFailures();
  std::this_thread::sleep_for(500ms);  // the window in which a spinning loop fails thousands of times
  const std::size_t inWindow = server->acceptFailures() - atStart;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(failed);
  EXPECT_LE(inWindow, 30u) << "the accept loop retried without pausing";

  (void)!::send(client, "status\n", 7, MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(client), "ok heard \n");
}

TEST_F(ControlSocket, NoApplicationMeansNoReply) {
  EXPECT_FALSE(app::sendControlRequest(path, "status").has_value());
  // A stale socket file of a crashed copy is replaced; another kind of file is not.
  startServer();
  server.reset();
  std::ofstream(path) << "x";
  EXPECT_THROW(startServer(), std::system_error);
}

TEST(DeepLinks, OutsideURLsAreCheckedFirst) {
  asio::io_context io;
  platform::NotificationCenter center(io.get_executor());
  int opened = 0, forward = 0;
  auto a = center.addObserver(std::string(app::window_requests::openRecording), [&](const platform::Notification&) { ++opened; });
  auto b = center.addObserver(std::string(app::window_requests::bringToFront), [&](const platform::Notification&) { ++forward; });
  app::RecordingDeepLinkRouter router(center);
  const auto t0 = std::chrono::system_clock::now();
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {{"MURMORY://recording/12", false},
               {"https://recording/12", false},
               {"murmory://recording/12?t=30", true},
               {"murmory://recording/12?t=30", true},  // a repeat: accepted, not opened again
               // A recording link that names no recording is refused (it once only brought the
               // application forward, answering as if done).
               {"murmory://recording/0", false},
               {"murmory://recording/-3", false},
               {"murmory://Recording/abc", false},
               {"murmory://recording/12/13", false},
               {"murmory://recording", false},
               // A sign-in link that lost its code or its address signs nobody in: refused, not
               // answered as if the application had been brought forward.
               {"murmory://cloud/sign-in?email=a@b.c", false},
               {"murmory://cloud/sign-in?email=a@b.c&code=12345", false},
               {"murmory://cloud/sign-in", false},
               // No recording link: only brings the application forward.
               {"murmory://", true},
               {"murmory://library", true},
               {"murmory://recording/12?t=" + std::string(3000, '1'), false}};
  for (const auto& c : cases) EXPECT_EQ(router.handleOpenedURL(c.url, t0).accepted, c.accepted) << c.url.substr(0, 40);
  io.run();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(forward, 2);
  // Past the repeat window the same link opens again.
  router.handleOpenedURL("murmory://recording/12?t=30", t0 + 1600ms);
  io.restart();
  io.run();
  EXPECT_EQ(opened, 2);
}

}  // namespace
