// Finding the application's socket, joining only the user's own, and starting the application.
#include "MCPHelper/RelayHarness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace murmory::relay::test {
namespace {

namespace fs = std::filesystem;

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

std::string servedBy(const std::optional<json>& answer) {
  if (!answer || !answer->contains("result") || !(*answer)["result"].contains("serverInfo")) return "";
  return (*answer)["result"]["serverInfo"]["name"];
}

void touch(const std::string& path) { std::ofstream(path).flush(); }

struct ForeignCase {
  std::string name;
  std::function<void(const std::string& folder)> plant;  // makes the folder or its socket foreign
  bool foreignServer;
  std::string refusal;
};

TEST(RelayReach, RefusesASocketThatIsNotTheUsersOwn) {
  const std::vector<ForeignCase> cases = {
      {"group-writable folder", [](const std::string& f) { ::chmod(f.c_str(), 0770); }, false, "other users can write to it"},
      {"world-writable folder", [](const std::string& f) { ::chmod(f.c_str(), 01777); }, false, "other users can write to it"},
      {"folder of another user", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }, false,
       "it belongs to uid 65534, not to this user"},
      {"server of another user", [](const std::string&) {}, true, "it is served by uid 65534, not by this user"},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::optional<TestApplication> application;
    pid_t foreign = -1;
    if (c.foreignServer) {
      foreign = startForeignServer(folder.path() + "/mcp-direct.sock", 65534);
    } else {
      application.emplace(folder.path());
    }
    c.plant(folder.path());
    std::vector<std::string> launch;
    if (!c.foreignServer) {
      // Launching is allowed, but a marker in a foreign folder does not count either.
      touch(folder.path() + "/mcp-enabled-direct");
      launch.push_back("MURMORY_MCP_NO_LAUNCH");
    }
    RelayProcess relay(relayEnvironment(folder.path(), launch));
    EXPECT_TRUE(relay.waitForError(c.refusal));
    ASSERT_TRUE(relay.sendLine(kInitialize));
    EXPECT_EQ(servedBy(relay.readJson()), "murmory");
    // Retry ticks keep refusing without repeating themselves.
    ASSERT_TRUE(relay.waitForWakeups(3));
    auto errors = relay.errorLines();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& l) { return l.find("refusing") != std::string::npos; }), 1);
    for (const std::string& line : errors) EXPECT_EQ(line.rfind("murmory-mcp: ", 0), 0u) << line;
    if (application) {
      EXPECT_EQ(application->connections(), 0);
    }
    relay.closeInput();
    EXPECT_EQ(relay.waitExit(), 0);
    stopProcess(foreign);
  }
}

TEST(RelayReach, SocketPathsOverTheLimitAreNotTried) {
  TempFolder base;
  // base + "/" + padding + "/mcp-direct.sock" comes to `length` bytes.
  auto folderFor = [&](std::size_t length) {
    std::size_t padding = length - base.path().size() - 1 - std::string("/mcp-direct.sock").size();
    std::string folder = base.path() + "/" + std::string(padding, 'p');
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    return folder;
  };
  {
    std::string folder = folderFor(104);
    RelayProcess relay(relayEnvironment(folder));
    EXPECT_TRUE(relay.waitForError("murmory-mcp: socket path is 104 bytes, too long\n"));
    // Said once, not on every retry: several retry ticks pass first.
    ASSERT_TRUE(relay.waitForWakeups(4));
    auto errors = relay.errorLines();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& l) { return l.find("too long") != std::string::npos; }), 1);
  }
  {
    std::string folder = folderFor(103);
    TestApplication application(folder);
    RelayProcess relay(relayEnvironment(folder));
    ASSERT_TRUE(relay.sendLine(kInitialize));
    EXPECT_EQ(servedBy(relay.readJson()), "test-app");
  }
}

TEST(RelayReach, FindsTheSocketInTheRuntimeFolderUnlessTheVariableNamesOne) {
  TempFolder runtime;
  std::string folder = runtime.path() + "/murmory";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  TestApplication application(folder);
  for (const std::string& socketVariable : {std::string("MURMORY_MCP_SOCKET_DIR"), std::string("MURMORY_MCP_SOCKET_DIR=")}) {
    SCOPED_TRACE(socketVariable);
    RelayProcess relay(relayEnvironment("", {socketVariable, "XDG_RUNTIME_DIR=" + runtime.path()}));
    ASSERT_TRUE(relay.sendLine(kInitialize));
    EXPECT_EQ(servedBy(relay.readJson()), "test-app");
  }
}

TEST(RelayReach, DoesNotOpenTheApplicationWhileAIAppsIsOff) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path(), {"MURMORY_MCP_NO_LAUNCH=true"}));
  EXPECT_TRUE(relay.waitForError("murmory-mcp: AI Apps is off in Murmory; not opening it\n"));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson()), "murmory");
}

TEST(RelayReach, SaysSoWhenThereIsNoApplicationToOpen) {
  TempFolder folder;
  TempFolder emptyPath;
  touch(folder.path() + "/mcp-enabled-direct");
  RelayProcess relay(relayEnvironment(folder.path(), {"MURMORY_MCP_NO_LAUNCH", "PATH=" + emptyPath.path()}));
  EXPECT_TRUE(relay.waitForError("murmory-mcp: Murmory isn't listening; opening it\n"
                                 "murmory-mcp: not inside Murmory.app; can't open it\n"));
}

TEST(RelayReach, RetryIntervalComesFromTheWholeVariable) {
  struct RetryCase {
    std::string value;
    bool quick;  // retries within a fraction of the default 3 seconds
  };
  const std::vector<RetryCase> cases = {
      {"0.05", true}, {"0.2", true}, {"+0.2", true}, {"0x1p-3", true}, {"nan", true}, {"-1", true},
      {"0X1P-3", true}, {"1e-999", true}, {"-1e999", true},
      {"abc", false}, {"", false}, {" 0.1", false}, {"0.1 ", false}, {"\n0.1", false}, {"0.1x", false},
      {"1e999", false}, {"+-1", false},
  };
  // All relays run side by side, so the cases cost one wait together.
  std::vector<std::unique_ptr<TempFolder>> folders;
  std::vector<std::unique_ptr<RelayProcess>> relays;
  for (const RetryCase& c : cases) {
    folders.push_back(std::make_unique<TempFolder>());
    relays.push_back(std::make_unique<RelayProcess>(relayEnvironment(folders.back()->path(), {"MURMORY_MCP_RETRY_SECONDS=" + c.value})));
    ASSERT_TRUE(relays.back()->sendLine(kInitialize));
    EXPECT_EQ(servedBy(relays.back()->readJson()), "murmory");
  }
  std::vector<std::unique_ptr<TestApplication>> applications;
  for (auto& folder : folders) applications.push_back(std::make_unique<TestApplication>(folder->path()));
  auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].quick) {
      EXPECT_TRUE(relays[i]->readLine(1500ms)) << "MURMORY_MCP_RETRY_SECONDS=" << cases[i].value;
    }
  }
  std::this_thread::sleep_until(started + 700ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].quick) {
      EXPECT_FALSE(relays[i]->readLine(0ms)) << "MURMORY_MCP_RETRY_SECONDS=" << cases[i].value;
    }
  }
}

TEST(RelayReach, OpensTheApplicationDetachedFromTheAIAppsStreams) {
  TempFolder folder;
  TempFolder programs;
  fs::create_symlink(testProgramPath(), programs.path() + "/murmory");
  touch(folder.path() + "/mcp-enabled-direct");
  const std::string report = folder.path() + "/report.json";
  RelayProcess relay(relayEnvironment(folder.path(), {"MURMORY_MCP_NO_LAUNCH", "PATH=" + programs.path(),
                                                      std::string(kFakeApplicationReport) + "=" + report}));
  EXPECT_TRUE(relay.waitForError("murmory-mcp: Murmory isn't listening; opening it\n"));
  ASSERT_TRUE(relay.sendLine(kInitialize));
  EXPECT_EQ(servedBy(relay.readJson(5s)), "test-app");

  ASSERT_TRUE(fs::exists(report));
  json inherited = json::parse(std::ifstream(report));
  pid_t application = inherited["pid"];
  EXPECT_EQ(inherited["sessionLeader"], true);
  EXPECT_EQ(inherited["stream0"], "/dev/null");
  EXPECT_EQ(inherited["stream1"], "/dev/null");
  EXPECT_EQ(inherited["stream2"], "/dev/null");
  EXPECT_EQ(inherited["otherDescriptors"], json::array());

  // The AI app sees the end of the relay's output although the application goes on running.
  relay.closeInput();
  EXPECT_TRUE(relay.outputEnds());
  EXPECT_EQ(relay.waitExit(), 0);
  EXPECT_EQ(::kill(application, 0), 0);
  ::kill(application, SIGKILL);
}

TEST(RelayReach, OnlyASocketFileOfTheUsersOwnIsJoined) {
  {
    TempFolder folder;
    touch(folder.path() + "/mcp-direct.sock");
    RelayProcess relay(relayEnvironment(folder.path()));
    EXPECT_TRUE(relay.waitForError("murmory-mcp: refusing " + folder.path() + "/mcp-direct.sock: it is not a socket\n"));
    ASSERT_TRUE(relay.waitForWakeups(4));  // several retry ticks: said once, not on each
    auto errors = relay.errorLines();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](auto& l) { return l.find("not a socket") != std::string::npos; }), 1);
  }
  {
    // The socket's file is looked at before connecting: one of another user is not joined at all.
    TempFolder folder;
    TestApplication application(folder.path());
    ASSERT_EQ(::chown((folder.path() + "/mcp-direct.sock").c_str(), 65534, 65534), 0);
    RelayProcess relay(relayEnvironment(folder.path()));
    EXPECT_TRUE(relay.waitForError("murmory-mcp: refusing " + folder.path() +
                                   "/mcp-direct.sock: it belongs to uid 65534, not to this user"));
    ASSERT_TRUE(relay.sendLine(kInitialize));
    EXPECT_EQ(servedBy(relay.readJson()), "murmory");
    EXPECT_EQ(application.connections(), 0);
  }
}

TEST(RelayReach, TheMarkerLivesInTheDataFolderThatOutlivesLogout) {
  struct MarkerCase {
    std::string name;
    std::vector<std::string> environment;  // besides XDG_RUNTIME_DIR and an empty PATH
    std::string markerFolder;              // relative to the home folder; empty: in the runtime folder
    bool seen;
  };
  TempFolder home;
  TempFolder runtime;
  TempFolder emptyPath;
  fs::create_directory(runtime.path() + "/murmory");
  ::chmod((runtime.path() + "/murmory").c_str(), 0700);
  const std::vector<MarkerCase> cases = {
      {"home only", {"HOME=" + home.path()}, "/.local/share/Murmory", true},
      {"data home", {"HOME=/nonexistent", "XDG_DATA_HOME=" + home.path() + "/data"}, "/data/Murmory", true},
      {"beside the socket", {"HOME=" + home.path()}, "", false},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(home.path() + "/.local", ec);
    fs::remove_all(home.path() + "/data", ec);
    fs::remove(runtime.path() + "/murmory/mcp-enabled-direct", ec);
    std::string folder = c.markerFolder.empty() ? runtime.path() + "/murmory" : home.path() + c.markerFolder;
    fs::create_directories(folder);
    touch(folder + "/mcp-enabled-direct");
    std::vector<std::string> environment = {"MURMORY_MCP_SOCKET_DIR", "MURMORY_MCP_NO_LAUNCH",
                                            "XDG_RUNTIME_DIR=" + runtime.path(), "PATH=" + emptyPath.path()};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    RelayProcess relay(relayEnvironment("", environment));
    EXPECT_TRUE(relay.waitForError(c.seen ? "murmory-mcp: Murmory isn't listening; opening it\n"
                                          : "murmory-mcp: AI Apps is off in Murmory; not opening it\n"));
  }
}

}  // namespace
}  // namespace murmory::relay::test
