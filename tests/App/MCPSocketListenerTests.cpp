// The MCP socket transport in process: framing, per-connection request slots, limits and stopping,
// against a raw client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "App/MCP/MCPSocketListener.h"
#include "MCPTestSupport.h"
#include "support/Eventually.h"

namespace murmory::app::testing {
namespace {

// A handler that echoes each line and, for lines starting "block", waits until released.
class Gate {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::optional<std::string> handle(std::string_view line) {
    ++started_;
    if (line.starts_with("block")) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return open_; });
    }
    return "echo:" + std::string(line);
  }
  int started() const { return started_; }
  // Waits (bounded) until `count` lines have reached the handler.
  bool waitStarted(int count) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started_ < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return started_ >= count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::atomic<int> started_{0};
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeTempFolder();
    gate_ = std::make_shared<Gate>();
  }
  void TearDown() override {
    gate_->release();
    listener_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  MCPSocketListener& listen(std::shared_ptr<const MCPPeerVerifying> verifier = std::make_shared<UidOnlyVerifier>(),
                            MCPSocketListenerConfiguration configuration = MCPSocketListenerConfiguration::standard) {
    auto gate = gate_;
    listener_ = std::make_unique<MCPSocketListener>([gate](std::string_view line) { return gate->handle(line); },
                                                    socketPath(), std::move(verifier), configuration);
    listener_->start();
    return *listener_;
  }
  fs::path socketPath() const { return folder_ / "mcp-direct.sock"; }

  fs::path folder_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<MCPSocketListener> listener_;
};

TEST_F(ListenerTest, FramingTable) {
  listen();
  struct stat status {};
  ASSERT_EQ(::stat(socketPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  struct Case {
    std::string sent;
    std::vector<std::string> replies;
  } cases[] = {
      {"a\nb\n", {"echo:a", "echo:b"}},
      {"crlf\r\n", {"echo:crlf"}},
      {"\n \t \n\r\nx\n", {"echo:x"}},
      {"inner\rcr\n", {"echo:inner\rcr"}},
  };
  for (const auto& c : cases) {
    RawClient client(socketPath());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.sent));
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      auto line = client.readLine();
      ASSERT_TRUE(line) << c.sent;
      got.push_back(*line);
    }
    std::sort(got.begin(), got.end());
    auto expected = c.replies;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(client.readLine(50ms)) << "no reply to blank lines";
  }
  // A request split over several writes is served once whole.
  RawClient split(socketPath());
  split.send("par");
  EXPECT_FALSE(split.readLine(50ms));
  split.send("ts\n");
  EXPECT_EQ(split.readLine(), "echo:parts");
}

TEST_F(ListenerTest, FifthRequestWaitsBehindFourWithoutHoldingOtherConnections) {
  listen();
  RawClient busy(socketPath());
  busy.send("block1\nblock2\nblock3\nblock4\nfifth\n");
  ASSERT_TRUE(gate_->waitStarted(4));
  RawClient other(socketPath());
  other.send("free\n");
  EXPECT_EQ(other.readLine(), "echo:free");
  EXPECT_EQ(gate_->started(), 5);  // four blocked plus the other connection's; not the fifth
  EXPECT_FALSE(busy.readLine(50ms));
  gate_->release();
  std::vector<std::string> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(busy.readLine().value_or("missing"));
  EXPECT_NE(std::find(replies.begin(), replies.end(), "echo:fifth"), replies.end());
}

TEST_F(ListenerTest, OverlongLineClosesAfterEarlierRepliesAndHalfCloseStillAnswers) {
  listen();
  {
    RawClient client(socketPath());
    client.send("first\n");
    client.send(std::string(4'194'304 + 70'000, 'x'));
    EXPECT_EQ(client.readLine(), "echo:first");
    EXPECT_FALSE(client.readLine());
    EXPECT_TRUE(client.closed());
  }
  RawClient client(socketPath());
  client.send("block\n");
  ASSERT_TRUE(gate_->waitStarted(2));
  client.halfClose();
  gate_->release();
  EXPECT_EQ(client.readLine(), "echo:block");
  EXPECT_FALSE(client.readLine());
  EXPECT_TRUE(client.closed());
}

// The limit is the whole line's, whatever the reads it arrives in: the relay holds to the same one,
// so neither passes on a line the other closes on.
TEST_F(ListenerTest, ALineOfTheLimitIsServedAndOneByteMoreCloses) {
  listen();
  {
    RawClient client(socketPath());
    client.send(std::string(4'194'304, 'x') + "\n");
    const auto reply = client.readLine(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), std::string("echo:").size() + 4'194'304);
  }
  RawClient client(socketPath());
  client.send(std::string(4'194'305, 'x') + "\nnext\n");
  EXPECT_FALSE(client.readLine(10s));
  EXPECT_TRUE(client.closed());
}

TEST_F(ListenerTest, StopDropsRunningRepliesAndRemovesOnlyItsOwnSocketFile) {
  auto& listener = listen();
  RawClient client(socketPath());
  client.send("block\n");
  ASSERT_TRUE(gate_->waitStarted(1));
  listener.stop();
  EXPECT_FALSE(fs::exists(socketPath()));
  gate_->release();
  EXPECT_FALSE(client.readLine(500ms));

  // Started again, then its file replaced by another's: stop leaves that one alone.
  listener.start();
  fs::remove(socketPath());
  std::ofstream(socketPath()) << "someone else's";
  listener.stop();
  EXPECT_TRUE(fs::exists(socketPath()));
}

TEST_F(ListenerTest, StartRefusesLongPathsAndNonSocketFiles) {
  auto gate = gate_;
  auto handler = [gate](std::string_view line) { return gate->handle(line); };
  std::string name(103 - (folder_.string().size() + 1), 'a');
  MCPSocketListener exact(handler, folder_ / name, std::make_shared<UidOnlyVerifier>(),
                          MCPSocketListenerConfiguration::standard);
  EXPECT_NO_THROW(exact.start());
  exact.stop();
  MCPSocketListener tooLong(handler, folder_ / (name + "b"), std::make_shared<UidOnlyVerifier>(),
                            MCPSocketListenerConfiguration::standard);
  try {
    tooLong.start();
    ADD_FAILURE() << "a 104-byte path was accepted";
  } catch (const MCPListenerError& error) {
    EXPECT_EQ(error.code(), MCPListenerErrorCode::pathTooLong);
    EXPECT_EQ(error.length(), 104u);
  }
  EXPECT_FALSE(fs::exists(folder_ / (name + "b")));

  std::ofstream(socketPath()) << "a regular file";
  MCPSocketListener blocked(handler, socketPath(), std::make_shared<UidOnlyVerifier>(),
                            MCPSocketListenerConfiguration::standard);
  try {
    blocked.start();
    ADD_FAILURE() << "bound over a regular file";
  } catch (const MCPListenerError& error) {
    EXPECT_EQ(error.call(), "bind");
    EXPECT_EQ(error.errnoValue(), EADDRINUSE);
  }
}

// Another user could connect to a socket in a folder they may enter, or swap the folder for a link
// to one of theirs; the listener makes a missing folder private and refuses any other.
TEST_F(ListenerTest, StartListensOnlyInAFolderPrivateToTheUser) {
  auto gate = gate_;
  auto handler = [gate](std::string_view line) { return gate->handle(line); };
  const fs::path loose = folder_ / "loose";
  ::mkdir(loose.c_str(), 0755);
  ::chmod(loose.c_str(), 0755);
  const fs::path link = folder_ / "link";
  fs::create_directory_symlink(folder_, link);
  for (const auto& refused : {loose, link}) {
    SCOPED_TRACE(refused.filename().string());
    MCPSocketListener listener(handler, refused / "s.sock", std::make_shared<UidOnlyVerifier>(),
                               MCPSocketListenerConfiguration::standard);
    try {
      listener.start();
      ADD_FAILURE() << "listened in a folder that is not private";
    } catch (const MCPListenerError& error) {
      EXPECT_EQ(error.code(), MCPListenerErrorCode::folder);
    }
    EXPECT_FALSE(fs::exists(refused / "s.sock"));
  }
  MCPSocketListener made(handler, folder_ / "new" / "s.sock", std::make_shared<UidOnlyVerifier>(),
                         MCPSocketListenerConfiguration::standard);
  made.start();
  struct stat status {};
  ASSERT_EQ(::stat((folder_ / "new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  made.stop();
}

TEST_F(ListenerTest, RefusedPeerSeesACloseWithoutAByte) {
  listen(std::make_shared<RefuseAll>());
  RawClient client(socketPath());
  client.send("hello\n");
  EXPECT_TRUE(client.closedWithoutBytes());
  EXPECT_EQ(gate_->started(), 0);
}

// A peer past the cap is answered at once that Murmory is busy, and closed: once it waited in the
// backlog (an AI app's initialize timed out after 30 s) or, the backlog full, its relay could not
// connect and said to start Murmory while it ran. Once a session ends, the next peer is served.
TEST_F(ListenerTest, PastTheConnectionCapNewPeersAreToldAtOnceThatMurmoryIsBusy) {
  auto configuration = MCPSocketListenerConfiguration::standard;
  configuration.maxConnections = 2;
  auto& listener = listen(std::make_shared<UidOnlyVerifier>(), configuration);
  auto first = std::make_unique<RawClient>(socketPath());
  RawClient second(socketPath());
  first->send("a\n");
  second.send("b\n");
  ASSERT_TRUE(first->readLine());
  ASSERT_TRUE(second.readLine());
  for (int more = 0; more < 20; ++more) {
    SCOPED_TRACE(more);
    RawClient third(socketPath());
    ASSERT_TRUE(third.connected());
    third.send("c\n");
    EXPECT_EQ(third.readLine(2s),
              R"({"error":{"code":-32001,"message":"Murmory is busy with 2 AI-app sessions; close one of them and try again."},)"
              R"("id":null,"jsonrpc":"2.0"})");
    EXPECT_FALSE(third.readLine(2s));
    EXPECT_TRUE(third.closed());
  }
  EXPECT_EQ(gate_->started(), 2);
  EXPECT_EQ(listener.connectionCount(), 2u);
  first.reset();  // one ends: the next peer is served
  ASSERT_TRUE(murmory::testing::eventually([&] { return listener.connectionCount() == 1u; }));
  RawClient next(socketPath());
  next.send("d\n");
  EXPECT_EQ(next.readLine(), "echo:d");
}

}  // namespace
}  // namespace murmory::app::testing
