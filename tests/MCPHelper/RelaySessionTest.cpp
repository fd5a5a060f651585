// Relaying to the application, losing it, and reaching it again.
#include "MCPHelper/RelayHarness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace murmory::relay::test {
namespace {

const std::string kDefaultText = "Turn on Settings \u203A AI Apps in Murmory (and keep Murmory running).";
const std::string kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"client"}}})";

std::string servedBy(const std::optional<json>& answer) {
  if (!answer || !answer->contains("result") || !(*answer)["result"].contains("serverInfo")) return "";
  return (*answer)["result"]["serverInfo"]["name"];
}

TEST(RelaySession, RelaysLinesUnchangedBothWays) {
  TempFolder folder;
  TestApplication application(folder.path());
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.send(kInitialize + "\r\n\n \t\n"));
  EXPECT_EQ(servedBy(relay.readJson()), "test-app");
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})"));
  auto tools = relay.readJson();
  ASSERT_TRUE(tools);
  EXPECT_EQ((*tools)["result"]["tools"][0]["name"], "list_recordings");
  ASSERT_TRUE(relay.sendLine("not json at all"));
  ASSERT_TRUE(application.waitForLine("not json at all"));
  EXPECT_EQ(application.lines(), (std::vector<std::string>{kInitialize, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                                           R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})",
                                                           "not json at all"}));
  EXPECT_EQ(relay.errorText(), "");
}

TEST(RelaySession, RequestsPendingWhenTheApplicationVanishesAreAnsweredWithAnError) {
  TempFolder folder;
  TestApplication application(folder.path(), {.heldMethods = {"tools/call"}});
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "test-app");
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_recordings"}})"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"));
  ASSERT_TRUE(application.waitForLine("notifications/cancelled"));
  // An answer under the text id "7" does not settle the request with the number id 7.
  application.sendToConnections(R"({"jsonrpc":"2.0","id":"7","result":{}})" "\n");
  EXPECT_EQ(relay.readLine(), R"({"jsonrpc":"2.0","id":"7","result":{}})");
  // However deep an answer is nested, it is copied unchanged and settles its request.
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_recordings"}})"));
  ASSERT_TRUE(application.waitForLine(R"("id":9)"));
  std::string deep = R"({"jsonrpc":"2.0","id":9,"result":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  application.sendToConnections(deep + "\n");
  EXPECT_EQ(relay.readLine(), deep);
  application.stop();

  // What Murmory was working on ends in an error, not in setup instructions it was past.
  EXPECT_EQ(relay.readLine(), kListChanged);
  EXPECT_EQ(relay.readLine(),
            R"({"error":{"code":-32603,"message":"Murmory closed the connection before answering."},"id":7,"jsonrpc":"2.0"})");
  EXPECT_TRUE(relay.waitForError(
      "murmory-mcp: Murmory closed the connection; answering with setup instructions until it is back\n"));
  EXPECT_EQ(relay.readLine(100ms), std::nullopt);
  // Nothing is owed for the notification, and later requests are answered locally.
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})"));
  EXPECT_EQ(relay.readLine(), R"({"id":8,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST(RelaySession, UpgradesOnceTheApplicationListensAndTheAIAppHasInitialized) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.waitForError("Murmory isn't reachable"));
  TestApplication application(folder.path());
  // Several retry ticks pass, but without an initialize there is nothing to repeat to the application.
  ASSERT_TRUE(relay.waitForWakeups(4));
  EXPECT_EQ(application.connections(), 0);

  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "murmory");
  EXPECT_EQ(relay.readLine(), kListChanged);
  EXPECT_TRUE(relay.waitForError("murmory-mcp: Murmory is reachable; relaying\n"));
  ASSERT_TRUE(application.waitFor([&] { return application.lines().size() >= 2; }));
  auto upgrade = json::parse(application.lines()[0]);
  EXPECT_EQ(upgrade["id"], "murmory-mcp-upgrade");
  EXPECT_EQ(upgrade["method"], "initialize");
  EXPECT_EQ(upgrade["params"], json::parse(kInitialize)["params"]);
  EXPECT_EQ(application.lines()[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  auto tools = relay.readJson();
  ASSERT_TRUE(tools);
  // The application's answer to the upgrade request never reaches the AI app.
  EXPECT_EQ((*tools)["id"], 2);
  EXPECT_EQ((*tools)["result"]["tools"].size(), 1u);
}

TEST(RelaySession, LosingAndReachingTheApplicationAgainLeavesNoDescriptorOpen) {
  // The fewest descriptors seen over a few looks: a retry may hold a socket for a moment.
  auto settled = [](RelayProcess& relay) {
    int fewest = INT_MAX;
    for (int look = 0; look < 5; ++look) {
      fewest = std::min(fewest, relay.openDescriptors());
      std::this_thread::sleep_for(20ms);
    }
    return fewest;
  };
  TempFolder folder;
  std::optional<TestApplication> application;
  application.emplace(folder.path());
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "test-app");
  const int relaying = settled(relay);
  for (int round = 0; round < 3; ++round) {
    application->dropConnections();
    EXPECT_EQ(relay.readLine(), kListChanged);
    EXPECT_EQ(relay.readLine(), kListChanged);  // reached again at the next retry
  }
  EXPECT_EQ(settled(relay), relaying);

  application.reset();
  EXPECT_EQ(relay.readLine(), kListChanged);
  const int answering = settled(relay);
  EXPECT_EQ(answering, relaying - 1);
  // Upgrades the application refuses open and close a connection at every retry.
  application.emplace(folder.path(), TestApplication::Options{.refuseInitialize = true});
  ASSERT_TRUE(application->waitFor([&] { return application->connections() >= 3; }));
  EXPECT_EQ(settled(relay), answering);
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelaySession, AnApplicationThatRefusesTheUpgradeStaysUnreached) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "murmory");
  TestApplication application(folder.path(), {.refuseInitialize = true});
  ASSERT_TRUE(application.waitFor([&] { return application.connections() >= 3; }));
  EXPECT_EQ(relay.readLine(200ms), std::nullopt);
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  EXPECT_EQ(relay.readLine(), R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST(RelaySession, AnApplicationThatClosesAtOnceIsTakenForAnotherCopy) {
  const std::string differentCopy =
      "This Murmory helper belongs to a different copy of Murmory. Reconnect from Settings \u203A AI Apps in the copy you use.";
  TempFolder folder;
  TestApplication application(folder.path(), {.closeAtOnce = true});
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.waitForError("murmory-mcp: Murmory closed the connection without answering: this helper may belong to a "
                                 "different copy of Murmory. Reconnect from Settings \u203A AI Apps in the copy you use.\n"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})"));
  EXPECT_EQ(relay.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + differentCopy +
                                  R"(","type":"text"}],"isError":true}})");
  ASSERT_TRUE(relay.sendLine(kInitialize));
  auto answer = relay.readJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["instructions"], "Murmory isn't reachable right now. " + differentCopy + " Its tools appear once it is.");
  // The next attempt waits long after the diagnosis, so it is written once.
  ASSERT_TRUE(relay.waitForWakeups(3));
  auto errors = relay.errorLines();
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& l) { return l.find("different copy") != std::string::npos; }), 1);
}

TEST(RelaySession, AnUpgradeThatIsClosedAtOnceIsTakenForAnotherCopy) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "murmory");
  TestApplication application(folder.path(), {.closeAtOnce = true});
  ASSERT_TRUE(relay.waitForError("different copy of Murmory. Reconnect from Settings \u203A AI Apps in the copy you use.\n"));
  // The upgrade and the refusal test; the next attempt waits long after that.
  ASSERT_TRUE(relay.waitForWakeups(3));
  EXPECT_EQ(application.connections(), 2);
  EXPECT_EQ(relay.readLine(0ms), std::nullopt);
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})"));
  auto answer = relay.readJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["content"][0]["text"],
            "This Murmory helper belongs to a different copy of Murmory. Reconnect from Settings \u203A AI Apps in the copy you use.");
}

// An application that serves as many AI-app sessions as it takes answers one more at once that it is
// busy: the AI app's initialize gets that error and its tool calls the same words. Nothing tells it
// to start Murmory (it runs) or that this helper belongs to another copy.
TEST(RelaySession, ABusyApplicationIsToldAsBusyNotAsNotRunning) {
  const std::string busy = "Murmory is busy with 16 AI-app sessions; close one of them and try again.";
  TempFolder folder;
  TestApplication application(folder.path(), {.busyAtOnce = true});
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(relay.readLine(), R"({"error":{"code":-32001,"message":")" + busy + R"("},"id":1,"jsonrpc":"2.0"})");
  ASSERT_TRUE(relay.waitForError("murmory-mcp: " + busy + " Answering so until it has room.\n"));
  // The relay keeps asking; still busy, it says the same.
  ASSERT_TRUE(application.waitFor([&] { return application.connections() >= 3; }));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})"));
  EXPECT_EQ(relay.readLine(),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")" + busy + R"(","type":"text"}],"isError":true}})");
  const std::string said = relay.errorText();
  EXPECT_EQ(said.find("different copy"), std::string::npos) << said;
  EXPECT_EQ(said.find("setup instructions"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST(RelaySession, ASocketFileLeftByAnApplicationThatQuitIsNoOtherCopy) {
  TempFolder folder;
  const std::string path = folder.path() + "/mcp-direct.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  RelayProcess relay(relayEnvironment(folder.path()));
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  // The application quits without a word and leaves its socket file behind.
  ::close(listener);
  ::close(connection);
  EXPECT_TRUE(relay.waitForError(
      "murmory-mcp: Murmory closed the connection; answering with setup instructions until it is back\n"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})"));
  EXPECT_EQ(relay.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + kDefaultText +
                                  R"(","type":"text"}],"isError":true}})");
  EXPECT_EQ(relay.errorText().find("different copy"), std::string::npos);
}

TEST(RelaySession, EndOfInputWhileRelayingWaitsForTheApplicationsAnswers) {
  TempFolder folder;
  TestApplication application(folder.path(), {.heldMethods = {"tools/call"}});
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x"}})"));
  ASSERT_TRUE(application.waitForLine("tools/call"));
  relay.closeInput();
  // The application sees the end of the requests, answers what it holds and closes.
  EXPECT_EQ(relay.readLine(), R"({"id":5,"jsonrpc":"2.0","result":{"held":true}})");
  EXPECT_TRUE(relay.outputEnds());
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelaySession, OverlongLinesAreAnsweredWithoutEndingTheSession) {
  // From the application: an answer the AI app could not take becomes an error for its id, and the
  // connection goes on; only a line past the generous application bound drops the connection.
  {
    TempFolder folder;
    TestApplication application(folder.path(), {.heldMethods = {"tools/call"}});
    RelayProcess relay(relayEnvironment(folder.path()));
    ASSERT_TRUE(relay.sendLine(kInitialize));
    EXPECT_EQ(servedBy(relay.readJson()), "test-app");
    ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})"));
    ASSERT_TRUE(application.waitForLine("tools/call"));
    application.sendToConnections(R"({"jsonrpc":"2.0","id":3,"result":{"pad":")" + std::string(4'194'304, 'a') + "\"}}\n");
    auto answer = relay.readJson(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 3);
    EXPECT_EQ((*answer)["error"]["code"], -32603);
    EXPECT_TRUE(relay.waitForError("murmory-mcp: Murmory sent an answer over 4194304 bytes; answering its request with an error\n"));
    ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"));
    EXPECT_EQ(relay.readJson()->value("id", 0), 4);
    // Settled by the error: losing the application now answers nothing more for id 3.
    application.sendToConnections(std::string((64u << 20) + 70'000, 'a'));
    EXPECT_TRUE(relay.waitForError("murmory-mcp: Murmory sent a line over 67108864 bytes; closing\n", 10s));
    // The relay reconnects and says the tools changed; id 3 is not answered a second time.
    while (auto line = relay.readLine(500ms)) EXPECT_EQ(*line, kListChanged);
  }
  // From the AI app: the line is skipped and answered as unparsable; requests around it are relayed.
  {
    TempFolder folder;
    TestApplication application(folder.path());
    RelayProcess relay(relayEnvironment(folder.path()));
    ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    ASSERT_TRUE(relay.send(std::string(4'194'304 + 70'000, 'b') + "\n"));
    ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    EXPECT_EQ(relay.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(relay.readLine(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(relay.readJson()->value("id", 0), 2);
    EXPECT_TRUE(relay.waitForError("murmory-mcp: the AI app sent a line over 4194304 bytes; skipping it\n"));
    for (const std::string& line : application.lines()) EXPECT_LT(line.size(), 100u);
    relay.closeInput();
    EXPECT_EQ(relay.waitExit(), 0);
  }
}

TEST(RelaySession, AnswersSettleTheirRequestsByIdValue) {
  TempFolder folder;
  TestApplication application(folder.path(), {.heldMethods = {"tools/call"}});
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "test-app");
  // Id 1 is answered as 1.0; id 5's line is no whole JSON, and the application says it can't read
  // it with id null. A parse error for a line the relay never recorded (noise) settles nothing: it
  // once took the oldest request owed with it, which then went unanswered.
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x"},)"));
  ASSERT_TRUE(relay.sendLine("noise"));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}})"));
  ASSERT_TRUE(application.waitForLine(R"("id":6)"));
  application.sendToConnections(R"({"jsonrpc":"2.0","id":1.0,"result":{}})" "\n");
  EXPECT_TRUE(relay.readLine());
  for (int i = 0; i < 2; ++i) {
    application.sendToConnections(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n");
    EXPECT_TRUE(relay.readLine());
  }
  // Losing the application answers only what is still owed: ids 4 and 6.
  application.stop();
  EXPECT_EQ(relay.readLine(), kListChanged);
  std::vector<int> owed;
  while (auto answer = relay.readJson(500ms)) owed.push_back((*answer)["id"]);
  EXPECT_EQ(owed, (std::vector<int>{4, 6}));
}

TEST(RelaySession, LargeLinesCrossingEachOtherDoNotStallTheRelay) {
  // The application writes a large line before it reads on, while the relay writes a large request:
  // neither side's socket buffer can hold the other's line.
  constexpr std::size_t kLarge = 3u << 20;
  TempFolder folder;
  TestApplication application(folder.path(), {.floodBytes = kLarge});
  RelayProcess relay(relayEnvironment(folder.path()));
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"text":")";
  ASSERT_TRUE(relay.sendLine(head + std::string(kLarge, 'r') + "\"}}}"));
  auto flood = relay.readLine(5s);
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->size(), kLarge);
  auto answer = relay.readJson(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["content"][0]["text"], "answered by the app");
}

TEST(RelaySession, PastThePendingLimitTheOldestRequestsAreForgottenWithoutStalling) {
  TempFolder folder;
  TestApplication application(folder.path(), {.heldMethods = {"tools/call"}});
  RelayProcess relay(relayEnvironment(folder.path()));
  constexpr int kRequests = 300;
  std::string input;
  for (int id = 0; id < kRequests; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"x"}})" "\n";
  }
  ASSERT_TRUE(relay.send(input));
  // Every request reaches the application; the relay never stops reading the AI app.
  ASSERT_TRUE(application.waitFor([&] { return application.lines().size() == kRequests; }));
  EXPECT_TRUE(relay.waitForError("murmory-mcp: Murmory owes answers to over 256 requests; forgetting the oldest\n"));
  application.stop();
  std::set<int> answered;
  while (auto answer = relay.readJson()) {
    if (answer->contains("id")) answered.insert((*answer)["id"].get<int>());
  }
  // The 256 newest are answered locally; the forgotten ones are not.
  ASSERT_EQ(answered.size(), 256u);
  EXPECT_EQ(*answered.begin(), kRequests - 256);
  auto errors = relay.errorLines();
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& l) { return l.find("forgetting") != std::string::npos; }), 1);
}

}  // namespace
}  // namespace murmory::relay::test
