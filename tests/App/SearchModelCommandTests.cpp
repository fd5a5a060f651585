#include <gtest/gtest.h>

#include <cstdio>

#include "App/SearchModelCommand.h"
#include "Platform/Runtime/Sha256.h"
#include "Platform/UserDefaults.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedHttpHost.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

namespace fs = std::filesystem;

std::string captured(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::rewind(file);
  return text;
}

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
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(runSearchModelCommand({"status"}, out, err, defaults), 0);
  EXPECT_EQ(captured(out), "search-model=not-installed size=0 MB\n");
  std::fclose(out);
  out = std::tmpfile();
  EXPECT_EQ(runSearchModelCommand({"install"}, out, err, defaults), 0);
  const auto progress = captured(out);
  EXPECT_EQ(progress.substr(0, 27), "search-model=downloading-0%");
  EXPECT_NE(progress.find("search-model=installed\n"), std::string::npos);
  const fs::path installed = folder / "data" / "Murmory" / "Models" / "frame-search" / "tiny-v1";
  EXPECT_EQ(fs::file_size(installed / "text.gguf"), 70'000u);
  std::fclose(out);
  out = std::tmpfile();
  EXPECT_EQ(runSearchModelCommand({"status"}, out, err, defaults), 0);
  EXPECT_EQ(captured(out), "search-model=installed size=0 MB\n");
  EXPECT_EQ(runSearchModelCommand({"remove"}, out, err, defaults), 0);
  EXPECT_FALSE(fs::exists(installed));

  // A digest the files do not have: refused, nothing installed.
  defaults.setText("frameSearchModelCatalog",
                   R"({"version":"tiny-v1","baseURLs":[")" + host.base() + R"("],"dimension":16,"files":[)" +
                       R"({"path":"text.gguf","size":70000,"sha256":")" + std::string(64, 'a') + R"("}]})");
  EXPECT_EQ(runSearchModelCommand({"install"}, out, err, defaults), 1);
  EXPECT_NE(captured(err).find("The download was damaged. Try again."), std::string::npos);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(runSearchModelCommand({"install", "--now"}, out, err, defaults), 1);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace murmory::app
