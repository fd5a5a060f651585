#include <gtest/gtest.h>

#include "App/SearchModelCommand.h"
#include "Platform/Runtime/Sha256.h"
#include "Platform/UserDefaults.h"
#include "support/MemoryStreams.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedHttpHost.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

namespace fs = std::filesystem;

TEST(SearchModelCommandTest, InstallsAndRemovesTheCatalogTheSettingsName) {
  testing::TempFolder folder;
  testing::ScopedEnv data("XDG_DATA_HOME", (folder / "data").string());
  auto text = std::make_shared<const std::string>(std::string(70'000, 't'));
  auto projector = std::make_shared<const std::string>(std::string(30'000, 'p'));
  testing::ScriptedHttpHost host([&](const testing::ScriptedHttpHost::Request& request) {
    return testing::ScriptedHttpHost::serve(request.path == "/text.gguf" ? text : projector, request);
  });
  platform::UserDefaults defaults(folder / "config" / "defaults.json");
  defaults.setText("frameSearchModelCatalog",
                   R"({"version":"tiny-v1","baseURLs":[")" + host.base() + R"("],"dimension":16,"files":[)" +
                       R"({"path":"text.gguf","size":70000,"sha256":")" + platform::Sha256::hex(*text) + R"("},)" +
                       R"({"path":"mmproj.gguf","size":30000,"sha256":")" + platform::Sha256::hex(*projector) + R"("}]})");
  auto run = [&](std::vector<std::string> words, int status) {
    testing::MemoryStreams streams;
    EXPECT_EQ(runSearchModelCommand(words, streams.out(), streams.err(), defaults), status) << words[0];
    return std::make_pair(streams.outText(), streams.errText());
  };
  EXPECT_EQ(run({"status"}, 0).first, "search-model=not-installed size=0 MB\n");
  const auto progress = run({"install"}, 0).first;
  EXPECT_EQ(progress.substr(0, 27), "search-model=downloading-0%");
  EXPECT_NE(progress.find("search-model=installed\n"), std::string::npos);
  const fs::path installed = folder / "data" / "Murmory" / "Models" / "frame-search" / "tiny-v1";
  EXPECT_EQ(fs::file_size(installed / "text.gguf"), 70'000u);
  EXPECT_EQ(run({"status"}, 0).first, "search-model=installed size=0 MB\n");
  run({"remove"}, 0);
  EXPECT_FALSE(fs::exists(installed));

  // A digest the files do not have: refused, nothing installed.
  defaults.setText("frameSearchModelCatalog",
                   R"({"version":"tiny-v1","baseURLs":[")" + host.base() + R"("],"dimension":16,"files":[)" +
                       R"({"path":"text.gguf","size":70000,"sha256":")" + std::string(64, 'a') + R"("}]})");
  EXPECT_NE(run({"install"}, 1).second.find("The download was damaged. Try again."), std::string::npos);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_NE(run({"install", "--now"}, 1).second.find("usage: murmory search-model"), std::string::npos);
}

// With the application running every verb is its service's; an install follows the download it runs.
TEST(SearchModelCommandTest, WhileTheApplicationRunsTheVerbsAreItsAndAnInstallFollowsItsDownload) {
  testing::TempFolder folder;
  platform::UserDefaults defaults(folder / "config" / "defaults.json");
  std::vector<std::string> asked;
  std::vector<std::string> states;
  ControlRequest ask = [&](const std::string& line) -> std::optional<std::string> {
    asked.push_back(line);
    if (line == "search-model status") {
      if (states.empty()) return std::nullopt;  // the application went away
      auto state = states.front();
      if (states.size() > 1) states.erase(states.begin());
      return "ok search-model=" + state + " size=865 MB";
    }
    if (line == "search-model remove") return std::string("refused the visual search model couldn't be removed: busy");
    return "ok " + line;
  };
  auto run = [&](std::vector<std::string> words, int status) {
    testing::MemoryStreams streams;
    EXPECT_EQ(runSearchModelCommand(words, streams.out(), streams.err(), defaults, ask), status) << words[0];
    return std::make_pair(streams.outText(), streams.errText());
  };
  // A paused download from before the request ends nothing until the new one moves.
  states = {"paused-interrupted-40%", "paused-interrupted-40%", "downloading-40%", "downloading-40%", "downloading-90%",
            "installed"};
  EXPECT_EQ(run({"install", "--metered"}, 0).first,
            "search-model install --metered\nsearch-model=paused-interrupted-40%\nsearch-model=downloading-40%\n"
            "search-model=downloading-90%\nsearch-model=installed\n");
  EXPECT_EQ(asked[1], "search-model install --metered");
  states = {"not-installed", "downloading-10%", "paused-offline-10%"};
  EXPECT_EQ(run({"install"}, 1).first, "search-model install\nsearch-model=downloading-10%\nsearch-model=paused-offline-10%\n");
  // A failure is said with its reason, and at once when it is not the one from before the request;
  // the same failure as before is not this request's (it was once printed first) and waits for the
  // new download to move.
  struct Failure {
    const char* name;
    std::vector<std::string> states;
    std::string printed;
    std::size_t asks;  // the status before the request, the request, then each status read
  };
  // The scripted application adds the size after the state it is given.
  const std::string failed = "failed The download server answered 404 Not Found";
  const std::string shown = "search-model=" + failed + " size=865 MB\n";
  const Failure failures[] = {
      {"FromNothing", {"not-installed", failed}, "search-model install\n" + shown, 3},
      {"AnotherBefore", {"failed You're offline.", failed}, "search-model install\n" + shown, 3},
      {"SameBefore", {failed, failed, "downloading-0%", failed},
       "search-model install\nsearch-model=downloading-0%\n" + shown, 5},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    states = failure.states;
    asked.clear();
    EXPECT_EQ(run({"install"}, 1).first, failure.printed);
    EXPECT_EQ(asked.size(), failure.asks);
  }
  asked.clear();
  EXPECT_EQ(run({"cancel"}, 0).first, "search-model cancel\n");
  EXPECT_EQ(run({"remove"}, 1).second, "the visual search model couldn't be removed: busy\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"search-model cancel", "search-model remove"}));
}

}  // namespace
}  // namespace murmory::app
