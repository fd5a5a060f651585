// What the real binary says when a model hub answers with an HTTP status that refuses the download:
// what the server answered, at once, for the AI model, in `murmory status` and for the visual
// model (it once said "Network error. Check your internet connection", showed
// install-failed-offline, and ended `search-model install` with a bare "failed" after 15 s). And
// a hub named in the settings while the application runs is the one the next install asks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <string>

#include "ApplicationProcessFixture.h"
#include "PlatformRuntime/LoopbackServer.h"

namespace {

namespace fs = std::filesystem;
using murmory::testing::ApplicationProcess;
using murmory::testing::VerbAnswer;

// A hub that answers every request with one status.
class StatusHub {
 public:
  explicit StatusHub(int status) : status_(status) {
    server_.routes().Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.status = status_;
      response.set_content("{\"error\":\"no\"}", "application/json");
    });
    server_.start();
  }
  std::string endpoint() const { return server_.url(""); }
  int requests() const { return requests_; }

 private:
  int status_;
  std::atomic<int> requests_{0};
  murmory::testing::LoopbackServer server_;
};

class ModelHubAnswerApplicationProcess : public ApplicationProcess {
 protected:
  // The hub for the AI model, and a developer's catalog of the visual model served from it.
  void writeSettings(const StatusHub& hub) {
    const nlohmann::json catalog{{"version", "tiny-v1"},
                                 {"baseURLs", {hub.endpoint()}},
                                 {"dimension", 16},
                                 {"files", {{{"path", "text.gguf"}, {"size", 70'000}, {"sha256", std::string(64, 'a')}}}}};
    fs::create_directories(folder_ / "config" / "murmory");
    std::ofstream(folder_ / "config" / "murmory" / "settings.json")
        << nlohmann::json{{"modelHubEndpoint", hub.endpoint()}, {"frameSearchModelCatalog", catalog.dump()}}.dump();
  }
  void quit(pid_t app) {
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
  }
};

TEST_F(ModelHubAnswerApplicationProcess, EveryInstallSaysWhatTheHubAnswered) {
  struct Case {
    int status;
    std::string aiAnswer;
    std::string statusWord;
    std::string visualAnswer;
  };
  const Case cases[] = {
      {404,
       "the AI model could not be installed: The model hub answered 404 Not Found: it does not have this model's file.",
       "AI-model=install-failed-http-404",
       "The download server answered 404 Not Found: it does not have the model's files."},
      {500,
       "the AI model could not be installed: The model hub answered 500 Internal Server Error: the fault is on its side. "
       "Try again later.",
       "AI-model=install-failed-http-500",
       "The download server answered 500 Internal Server Error: the fault is on its side. Try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    StatusHub hub(c.status);
    writeSettings(hub);
    pid_t app = start();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(waitUntilComposed());

    const VerbAnswer ai = verb({"ai", "install"});
    EXPECT_EQ(ai.status, 1);
    EXPECT_NE(ai.err.find(c.aiAnswer), std::string::npos) << ai.err;
    EXPECT_EQ(ai.err.find("Network error"), std::string::npos) << ai.err;
    const std::string status = command({"status"}).second;
    EXPECT_NE(status.find(c.statusWord), std::string::npos) << status;

    const VerbAnswer visual = verb({"search-model", "install"});
    EXPECT_EQ(visual.status, 1);
    EXPECT_NE(visual.out.find("search-model=failed size="), std::string::npos) << visual.out;
    EXPECT_NE(visual.out.find(c.visualAnswer), std::string::npos) << visual.out;
    EXPECT_GT(hub.requests(), 0);
    quit(app);
  }
}

TEST_F(ModelHubAnswerApplicationProcess, AHubNamedWhileTheApplicationRunsIsTheOneTheNextInstallAsks) {
  StatusHub first(404);
  StatusHub second(500);
  writeSettings(first);
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_NE(verb({"ai", "install"}).err.find("answered 404"), std::string::npos);
  const int askedFirst = first.requests();
  EXPECT_GT(askedFirst, 0);

  const VerbAnswer set = verb({"settings", "set", "modelHubEndpoint", second.endpoint()});
  EXPECT_EQ(set.status, 0) << set.err;
  const VerbAnswer ai = verb({"ai", "install"});
  EXPECT_NE(ai.err.find("answered 500"), std::string::npos) << ai.err;
  EXPECT_GT(second.requests(), 0);
  EXPECT_EQ(first.requests(), askedFirst);
  quit(app);
}

// The visual search model goes where the settings say as each install starts: to a hub, then to a
// mirror named while the application runs (its installer once kept the addresses of the launch).
TEST_F(ModelHubAnswerApplicationProcess, AHubOrMirrorNamedWhileTheApplicationRunsIsWhereTheNextVisualInstallGoes) {
  StatusHub first(404);
  StatusHub second(500);
  StatusHub mirror(503);
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << nlohmann::json{{"modelHubEndpoint", first.endpoint()}}.dump();
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const VerbAnswer fromFirst = verb({"search-model", "install"});
  EXPECT_EQ(fromFirst.status, 1);
  EXPECT_NE(fromFirst.out.find("answered 404"), std::string::npos) << fromFirst.out;
  const int askedFirst = first.requests();
  EXPECT_GT(askedFirst, 0);

  EXPECT_EQ(verb({"settings", "set", "modelHubEndpoint", second.endpoint()}).status, 0);
  const VerbAnswer fromSecond = verb({"search-model", "install"});
  EXPECT_NE(fromSecond.out.find("answered 500"), std::string::npos) << fromSecond.out;
  // The attempt before's failure is not this one's (it was once printed first).
  EXPECT_EQ(fromSecond.out.find("answered 404"), std::string::npos) << fromSecond.out;
  const int askedSecond = second.requests();
  EXPECT_GT(askedSecond, 0);
  EXPECT_EQ(first.requests(), askedFirst);

  EXPECT_EQ(verb({"settings", "set", "frameSearchModelHost", mirror.endpoint()}).status, 0);
  const VerbAnswer fromMirror = verb({"search-model", "install"});
  EXPECT_EQ(fromMirror.status, 1);
  EXPECT_GT(mirror.requests(), 0) << fromMirror.out;
  EXPECT_GT(second.requests(), askedSecond) << "the hub after the mirror";
  EXPECT_EQ(first.requests(), askedFirst);
  quit(app);
}

}  // namespace
