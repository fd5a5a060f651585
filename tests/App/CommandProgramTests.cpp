// The small `murmory` program: the verbs that only talk to the running application are answered
// without loading the application's libraries, and everything else goes on, in the same process, as
// the application's own program beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "App/MCP/MCPConnectController.h"
#include "ApplicationProcessFixture.h"

namespace murmory::testing {
namespace {

namespace fs = std::filesystem;

class ApplicationProcessCommandProgram : public ApplicationProcess {
 protected:
  // Runs `program <words>` with this test's folders and no application running: status, stdout, stderr.
  std::tuple<int, std::string, std::string> run(const fs::path& program, const std::vector<std::string>& words,
                                                std::vector<std::string> environment = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {-1, "", ""};
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), words.begin(), words.end());
    ProcessOptions options{.environment = this->environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.descriptors = {{out[1], 1}, {err[1], 2}};
    const pid_t pid = spawnProcess(args, options);
    ::close(out[1]);
    ::close(err[1]);
    std::string printed = readAll(out[0]);
    std::string said = readAll(err[0]);
    return {waitForExit(pid, 30s).value_or(-1), printed, said};
  }
};

// What the dynamic loader maps for the command: none of the project's libraries, nor the media,
// display and sound libraries behind them.
TEST_F(ApplicationProcessCommandProgram, LoadsNoneOfTheApplicationsLibraries) {
  const auto [status, loaded, said] = run(MURMORY_APP_BINARY, {"status"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(status, 0) << said;
  ASSERT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
  for (const char* library : {"libPlatform", "libDatabase", "libSonvelt", "libIntelligence", "libavcodec", "libX11",
                              "libpulse", "libsqlite3", "libllama"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " in:\n" << loaded;
  }
}

// The usage asked for is an answer; a verb it does not know is refused with it.
TEST_F(ApplicationProcessCommandProgram, TheUsageAskedForIsAnAnswerAndAnUnknownVerbIsRefusedWithIt) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool onStdout;
  } cases[] = {{{"--help"}, 0, true},    {{"-h"}, 0, true},  {{"help"}, 0, true},
               {{"dance"}, 1, false},    {{"--help", "now"}, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front() + (c.words.size() > 1 ? " " + c.words.back() : ""));
    const auto [status, printed, said] = run(MURMORY_APP_BINARY, c.words);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE((c.onStdout ? printed : said).starts_with("usage: murmory ")) << printed << said;
    EXPECT_EQ(c.onStdout ? said : printed, "");
  }
}

// The version asked for is the answer, with or without the application running.
TEST_F(ApplicationProcessCommandProgram, TheVersionAskedForIsTheAnswer) {
  const auto [status, printed, said] = run(MURMORY_APP_BINARY, {"--version"});
  EXPECT_EQ(status, 0) << said;
  // The version the application names to AI apps: the project's.
  EXPECT_EQ(printed, "murmory " + app::MCPConnectController::serverVersion() + "\n");
  EXPECT_EQ(said, "");
}

// Alone, without the application's program beside it, the command still answers what only asks
// the running application, and says what is missing for the rest.
TEST_F(ApplicationProcessCommandProgram, AloneItAnswersWhatOnlyAsksTheRunningApplicationAndNamesWhatIsMissing) {
  const auto id = libraryWithARecording();
  fs::create_directories(folder_ / "bin");
  const fs::path alone = folder_ / "bin" / "murmory";
  fs::copy_file(MURMORY_APP_BINARY, alone);
  {
    const auto [status, printed, said] = run(alone, {"status"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "Murmory is not running.\n");
  }
  struct Case {
    const char* name;
    std::vector<std::string> words;
  } cases[] = {
      {"the application itself", {}},
      {"a link with no application running", {"open", "murmory://recording/1"}},
      {"a search with no application running", {"search", "budget"}},
      {"the setup's checks", {"setup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, printed, said] = run(alone, c.words);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(said, "Murmory cannot start: " + (folder_ / "bin" / "murmory-app").string() + ": No such file or directory\n");
  }

  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  {
    const auto [status, printed, said] = run(alone, {"status"});
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(printed.find("state=ready"), std::string::npos) << printed;
  }
  {
    const auto [status, printed, said] = run(alone, {"search", "budget"});
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(printed, "no moments found\n");
  }
  {
    // The application's program this copy would have become is not the one running: the user is told.
    const auto [status, printed, said] = run(alone, {"open", "murmory://recording/" + std::to_string(id)});
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(printed, "opening recording " + std::to_string(id) + "\n");
    const auto running = fs::canonical(fs::path(MURMORY_APP_BINARY).parent_path() / "murmory-app");
    EXPECT_EQ(said, "Another copy of Murmory is running, from " + running.string() + "; this one hands over to it.\n");
  }
  EXPECT_EQ(std::get<0>(run(alone, {"quit"})), 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
}  // namespace murmory::testing
