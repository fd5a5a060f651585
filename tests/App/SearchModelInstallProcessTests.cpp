// `murmory search-model install` run twice at once with no application running, as a user does in
// two terminals: the model is downloaded once, and both say it is installed. (Each once downloaded
// it into the same folders, and one said "Murmory couldn't save the model on this computer" while
// the model was installed and whole.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ApplicationProcessFixture.h"
#include "TinyVisualModelHost.h"

namespace murmory::testing {
namespace {

TEST_F(ApplicationProcess, TwoVisualModelInstallsAtOnceDownloadItOnceAndBothSayItIsInstalled) {
  const fs::path outputs[2] = {folder_ / "first.out", folder_ / "second.out"};
  const auto downloading = [&](const fs::path& output) { return fileText(output).find("search-model=downloading-") != std::string::npos; };
  // Half-way through the first download, both installs are under way.
  const TinyVisualModelHost host(folder_ / "config" / "murmory", [&] {
    eventually([&] { return downloading(outputs[0]) && downloading(outputs[1]); }, 20s);
  });
  pid_t installs[2];
  for (int i = 0; i < 2; ++i) {
    ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS", "MURMORY_LOG_LEVEL"}};
    options.output = outputs[i];
    installs[i] = spawnProcess({MURMORY_APP_BINARY, "search-model", "install"}, options);
    ASSERT_GT(installs[i], 0);
    started_.push_back(installs[i]);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(waitForExit(installs[i], 60s), 0) << fileText(outputs[i]);
    EXPECT_NE(fileText(outputs[i]).find("search-model=installed\n"), std::string::npos) << fileText(outputs[i]);
    EXPECT_EQ(fileText(outputs[i]).find("couldn't save"), std::string::npos) << fileText(outputs[i]);
  }
  EXPECT_EQ(host.textRequests(), 1u) << "downloaded once";
  const fs::path model = folder_ / "data" / "Murmory" / "Models" / "frame-search" / "tiny-v1";
  EXPECT_EQ(fs::file_size(model / "text.gguf"), 70'000u);
  EXPECT_EQ(verb({"search-model", "status"}).out, "search-model=installed size=0 MB\n");
}

}  // namespace
}  // namespace murmory::testing
