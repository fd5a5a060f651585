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

}  // namespace
}  // namespace murmory::app
