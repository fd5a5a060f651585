// What the settings verbs say of a settings file they could not read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"

namespace fs = std::filesystem;

namespace murmory::testing {
namespace {

// A damaged settings file is set aside and read as empty; each settings verb says so once, on
// stderr, before its answer (it once said nothing).
TEST_F(ApplicationProcess, TheSettingsVerbsSayTheSettingsFileWasSetAside) {
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  fs::create_directories(settings.parent_path());
  const std::string notice =
      "The settings file could not be read and was set aside as settings.json.corrupt; settings read as their defaults.\n";
  for (const auto& words : std::vector<std::vector<std::string>>{{"settings", "get", "recordVideoEnabled"}, {"settings"}}) {
    SCOPED_TRACE(words.size());
    std::ofstream(settings) << R"({"recordVideoEnabled": tru)";
    const VerbAnswer answer = verb(words);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.err, notice);
    EXPECT_NE(answer.out.find("false"), std::string::npos) << answer.out;
    EXPECT_EQ(fileText(fs::path(settings) += ".corrupt"), R"({"recordVideoEnabled": tru)");
  }
  // A sound file says nothing.
  std::ofstream(settings) << R"({"recordVideoEnabled": true})";
  const VerbAnswer sound = verb({"settings", "get", "recordVideoEnabled"});
  EXPECT_EQ(sound.err, "");
  EXPECT_EQ(sound.out, "true\n");
}

}  // namespace
}  // namespace murmory::testing
