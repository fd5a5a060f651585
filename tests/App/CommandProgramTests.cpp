// The small `murmory` program: the verbs that only talk to the running application are answered
// without loading the application's libraries, and everything else goes on, in the same process, as
// the application's own program beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "App/Commands/CommandLine.h"
#include "App/Commands/Verbs.h"
#include "App/MCP/MCPConnectController.h"
#include "ApplicationProcessFixture.h"

namespace murmory::testing {
namespace {

namespace fs = std::filesystem;

class ApplicationProcessCommandProgram : public ApplicationProcess {
 protected:
  // Runs `program <words>` with this test's folders and no application running: status, stdout, stderr.
  // `output` (taken) stands for its standard output when given.
  std::tuple<int, std::string, std::string> run(const fs::path& program, const std::vector<std::string>& words,
                                                std::vector<std::string> environment = {}, int output = -1) {
    int out[2], err[2];
    if (output >= 0) {
      out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      out[1] = output;
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
      return {-1, "", ""};
    }
    if (::pipe2(err, O_CLOEXEC) != 0) return {-1, "", ""};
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

// An answer that cannot be written (a full disk) once ended 0 with no word, in every program that
// answers verbs; a reader that went away still ends it quietly.
TEST_F(ApplicationProcessCommandProgram, AnAnswerThatCannotBeWrittenFailsTheVerbAndSaysSo) {
  libraryWithARecording();
  const std::vector<std::vector<std::string>> verbs = {
      {"--help"}, {"settings", "get", "recordVideoEnabled"}, {"settings"}, {"search", "--json", "hello"}, {"report"}};
  for (const auto& words : verbs) {
    SCOPED_TRACE(words.front() + " " + words.back());
    const auto [status, printed, said] = run(MURMORY_APP_BINARY, words, {}, ::open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "Murmory could not write its answer: No space left on device\n");

    int gone[2];
    ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ::close(gone[0]);
    const auto [quietStatus, none, quiet] = run(MURMORY_APP_BINARY, words, {}, gone[1]);
    EXPECT_EQ(quiet, "");
    EXPECT_NE(quietStatus, -1);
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

// Every verb of the table reaches its own work in the program it runs in, never the usage of words
// the command does not know: a verb the table gains without a program answering it fails here.
TEST_F(ApplicationProcessCommandProgram, AnswersEveryVerbOfTheTable) {
  const auto id = libraryWithARecording();
  const std::string notRunning = "Murmory is not running.\n";
  struct Sample {
    std::string_view verb;
    std::vector<std::string> words;
    bool withTheApplication;
    int status;  // -1: any the environment gives (setup's checks)
    std::string answer;  // what stdout and stderr together hold
  };
  const Sample samples[] = {
      {"record", {"record", "marker"}, false, 2, notRunning},
      {"show", {"show", "library"}, false, 2, notRunning},
      {"status", {"status"}, false, 2, notRunning},
      {"setup", {"setup"}, false, -1, "Murmory setup\n"},
      {"report", {"report"}, false, 0, "Murmory-report-"},
      {"window", {"window", "list"}, false, 2, notRunning},
      {"speaker", {"speaker", "rename", "1", "Ann", "Bo"}, false, 2, notRunning},
      {"ai", {"ai", "install"}, false, 2, notRunning},
      {"recap", {"recap"}, false, 2, notRunning},
      {"ask", {"ask", "what was decided"}, false, 2, notRunning},
      {"chat", {"chat"}, false, 0, ""},
      {"index transcripts", {"index", "transcripts", "rebuild"}, false, 2, notRunning},
      {"models", {"models"}, false, 2, notRunning},
      {"intent", {"intent", "latest"}, false, 1, "Desktop intents need a session bus"},
      {"index frames", {"index", "frames", "all"}, false, 2, notRunning},
      {"search", {"search", "budget"}, false, 0, "no moments found\n"},
      {"search-model", {"search-model", "status"}, false, 0, "search-model=not-installed"},
      {"keys", {"keys", "clear", "gemini"}, false, 0, "No gemini API key was stored; nothing changed.\n"},
      {"settings", {"settings"}, false, 0, "autoRecordEnabled = "},
      {"account", {"account"}, false, 2, notRunning},
      {"open", {"open", "murmory://recording/" + std::to_string(id)}, true, 0, "opening recording " + std::to_string(id) + "\n"},
      {"quit", {"quit"}, true, 0, ""},
  };
  for (const auto& verb : app::verbs()) {
    const bool sampled = std::ranges::any_of(samples, [&](const Sample& s) { return s.verb == verb.name; });
    EXPECT_TRUE(sampled) << "no sample of \"" << verb.name << "\"";
  }
  pid_t application = 0;
  for (const auto& sample : samples) {
    SCOPED_TRACE(std::string(sample.verb));
    if (sample.withTheApplication && application == 0) {
      application = start();
      ASSERT_GT(application, 0);
      ASSERT_TRUE(waitUntilComposed());
    }
    // Standard input at its end: chat's conversation ends there.
    const auto answer = verb(sample.words);
    const std::string both = answer.out + answer.err;
    if (sample.status >= 0) {
      EXPECT_EQ(answer.status, sample.status) << both;
    }
    EXPECT_NE(both.find(sample.answer), std::string::npos) << both;
    EXPECT_EQ(both.find(app::commandUsage()), std::string::npos) << both;
  }
  ASSERT_GT(application, 0);
  EXPECT_EQ(exitStatus(application), 0);
}

// A help or version flag after a verb, wherever it stands before a "--", asks for that verb's usage
// and does nothing else: once `settings set userIdentity.name --help` set the name, and `ask`,
// `search` and `intent find` asked for "--help". Every verb of the table is asked.
TEST_F(ApplicationProcessCommandProgram, AHelpFlagAfterAVerbPrintsItsUsageAndDoesNothingElse) {
  struct Sample {
    std::string_view verb;
    std::vector<std::string> words;  // the flag goes last
  };
  const Sample samples[] = {
      {"record", {"record", "start"}},
      {"show", {"show"}},
      {"open", {"open", "murmory://recording/1"}},
      {"status", {"status"}},
      {"quit", {"quit"}},
      {"setup", {"setup"}},
      {"report", {"report"}},
      {"window", {"window", "pick", "1-1"}},
      {"speaker", {"speaker", "rename", "1", "You"}},
      {"ai", {"ai", "install"}},
      {"recap", {"recap"}},
      {"ask", {"ask", "--recording", "1"}},
      {"chat", {"chat"}},
      {"index transcripts", {"index", "transcripts", "rebuild"}},
      {"models", {"models", "download"}},
      {"intent", {"intent", "find", "budget"}},
      {"index frames", {"index", "frames", "all"}},
      {"search", {"search", "budget", "--json"}},
      {"search-model", {"search-model", "install"}},
      {"keys", {"keys", "set", "gemini"}},
      {"settings", {"settings", "set", "userIdentity.name"}},
      {"account", {"account", "sign-in", "ann@example.com"}},
  };
  for (const auto& verb : app::verbs()) {
    const bool sampled = std::ranges::any_of(samples, [&](const Sample& s) { return s.verb == verb.name; });
    EXPECT_TRUE(sampled) << "no sample of \"" << verb.name << "\"";
  }
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  for (const auto& sample : samples) {
    for (const char* flag : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(std::string(sample.verb) + " " + flag);
      auto words = sample.words;
      words.emplace_back(flag);
      // Standard input holds a key and a question: neither may be read.
      const auto answer = verb(words, "sk-secret\nwhat was decided\n");
      EXPECT_EQ(answer.status, 0) << answer.err;
      const std::string usage = "usage: murmory " + std::string(sample.verb);
      EXPECT_TRUE(answer.out.starts_with(usage + " ") || answer.out == usage + "\n") << answer.out;
      EXPECT_EQ(answer.out.find('\n'), answer.out.size() - 1) << "that verb's usage alone: " << answer.out;
      EXPECT_EQ(answer.err, "");
    }
  }
  EXPECT_FALSE(fs::exists(settings)) << fileText(settings);
  EXPECT_FALSE(fs::exists(folder_ / "data" / "Murmory" / "Reports"));
  EXPECT_FALSE(fs::exists(folder_ / "data" / "Murmory" / "larkwell.db")) << "no library searched or set up";

  // A first word that leads two verbs shows both.
  const auto index = verb({"index", "--help"});
  EXPECT_EQ(index.status, 0);
  EXPECT_TRUE(index.out.starts_with("usage: murmory index transcripts ")) << index.out;
  EXPECT_NE(index.out.find("\nusage: murmory index frames "), std::string::npos) << index.out;
}

// Any other word that begins with "-" before a "--" is no value: it is refused with the verb's usage
// and nothing is done; after a "--" it is a value like any other.
TEST_F(ApplicationProcessCommandProgram, AWordThatBeginsWithADashIsAValueOnlyAfterTwoDashes) {
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  const auto refused = verb({"settings", "set", "userIdentity.name", "-Ann"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("murmory settings: no option -Ann; nothing was done")) << refused.err;
  EXPECT_NE(refused.err.find("usage: murmory settings "), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(settings));

  struct Case {
    std::vector<std::string> words;
    std::string value;  // what the name is set to
  } cases[] = {
      {{"settings", "set", "userIdentity.name", "--", "--help"}, "--help"},
      {{"settings", "set", "--", "userIdentity.name", "-Ann"}, "-Ann"},
      {{"settings", "set", "userIdentity.name", "--", "--"}, "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto set = verb(c.words);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(verb({"settings", "get", "userIdentity.name"}).out, c.value + "\n");
  }
  // A search for words that begin with "-" searches for them.
  const auto search = verb({"search", "--json", "--", "--help"});
  EXPECT_EQ(search.status, 1) << search.out;
  EXPECT_EQ(search.err, "There is no library to search yet: Murmory makes one when it first runs.\n");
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
