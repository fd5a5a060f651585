// What the settings verbs say of a settings file they could not read, and of hostile text in it or
// in their words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApplicationProcessFixture.h"
#include "Platform/Unicode.h"

namespace fs = std::filesystem;

namespace murmory::testing {
namespace {

// A damaged settings file is set aside and what can be read of it kept; each settings verb says
// so, on stderr, before its answer (it once said nothing), naming what could not be read.
TEST_F(ApplicationProcess, TheSettingsVerbsSayTheSettingsFileWasSetAside) {
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  fs::create_directories(settings.parent_path());
  const std::string damaged = R"({"windowSelectionMode": "auto", "recordVideoEnabled": tru)";
  for (const auto& words : std::vector<std::vector<std::string>>{{"settings", "get", "recordVideoEnabled"}, {"settings"}}) {
    SCOPED_TRACE(words.size());
    std::ofstream(settings) << damaged;
    const VerbAnswer answer = verb(words);
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(answer.err.starts_with("The settings file was damaged (what it held is kept as settings.json.corrupt-"))
        << answer.err;
    EXPECT_NE(answer.err.find("): recordVideoEnabled could not be read, and its default is used."), std::string::npos)
        << answer.err;
    EXPECT_EQ(occurrences(answer.err, "\n"), 1u) << answer.err;
    EXPECT_NE(answer.out.find("false"), std::string::npos) << answer.out;
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(settings.parent_path()))
      if (entry.path().filename().string().starts_with("settings.json.corrupt-")) copies.push_back(fileText(entry.path()));
    EXPECT_EQ(copies, std::vector<std::string>{damaged}) << "the same damage is kept once";
  }
  // What could be read counts.
  EXPECT_EQ(verb({"settings", "get", "windowSelectionMode"}).out, "auto\n");
  // A sound file says nothing.
  std::ofstream(settings) << R"({"recordVideoEnabled": true})";
  const VerbAnswer sound = verb({"settings", "get", "recordVideoEnabled"});
  EXPECT_EQ(sound.err, "");
  EXPECT_EQ(sound.out, "true\n");
}

// A settings file cut short inside a key, or a hand edit that left a key's closing quote out, once
// kept every settings verb, and the application reading it, turning for ever: the user could not
// even repair it with `settings set`. Each verb answers (a stuck one is killed after a minute),
// and a file saved so while the application runs leaves it answering too.
TEST_F(ApplicationProcess, ASettingsFileCutInsideAKeyLetsEveryVerbAnswer) {
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  fs::create_directories(settings.parent_path());
  const std::string cuts[] = {"{\n  \"autoRecordEnabled\": false,\n  \"wh",
                              "{\n  \"autoRecordEnabled\": false,\n  \"videoExpiryDays: 30\n}\n"};
  launcher_ = {"timeout", "-s", "KILL", "120"};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut);
    std::ofstream(settings, std::ios::trunc) << cut;
    const VerbAnswer get = verb({"settings", "get", "autoRecordEnabled"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "false\n");
    EXPECT_NE(get.err.find("A part of it could not be read"), std::string::npos) << get.err;
    const VerbAnswer set = verb({"settings", "set", "recordVideoEnabled", "true"});
    EXPECT_EQ(set.status, 0) << set.err;
    const auto written = nlohmann::json::parse(fileText(settings), nullptr, false);
    ASSERT_TRUE(written.is_object()) << fileText(settings);
    EXPECT_EQ(written.value("autoRecordEnabled", true), false);
    EXPECT_EQ(written.value("recordVideoEnabled", false), true);
  }

  std::ofstream(settings, std::ios::trunc) << R"({"autoRecordEnabled": false})";
  appLog_ = folder_ / "app.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  // As an editor saves: a new file renamed over the old one, which the running copy reads at once.
  const fs::path edited = settings.parent_path() / ".settings.json.edit";
  std::ofstream(edited) << cuts[0];
  fs::rename(edited, settings);
  EXPECT_TRUE(eventually([&] { return command({"status"}).second.find("A part of it could not be read") != std::string::npos; },
                         30s))
      << command({"status"}).second;
  const VerbAnswer get = verb({"settings", "get", "autoRecordEnabled"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "false\n");
  EXPECT_EQ(verb({"settings", "set", "recordVideoEnabled", "true"}).status, 0);
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// Keys and values from the user's words or the settings file reach the terminal shown, never
// obeyed: once `settings get|set|reset` echoed an unknown key raw, `settings` listed custom meeting
// app ids raw (and `settings set enabledMeetingApps` took them), and `setup` printed the Whisper
// model the file named raw.
TEST_F(ApplicationProcess, SettingsAndSetupShowHostileTextWithoutObeyingIt) {
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  fs::create_directories(settings.parent_path());
  struct Case {
    const char* name;
    std::string text;
    bool json;  // a settings file can hold it
  } cases[] = {
      {"escape sequences", "\x1b[2J\x1b]0;pwned\x07", true},
      {"a bell", "a\x07" "b", true},
      {"a carriage return", "ok\rpwned", true},
      {"a C1 control", "a\xc2\x9b" "31m", true},
      {"a direction override", "a\xe2\x80\xae" "exe.pdf", true},
      {"bytes that are no UTF-8", "a\xff\xfe", false},
  };
  // Line feeds aside, nothing a terminal acts on and nothing that is no UTF-8.
  auto obeysNothing = [](const std::string& text) { return murmory::platform::unicode::displayableText(text) == text; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "zz" + c.text;
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"settings", "get", key}, {"settings", "set", key, "1"}, {"settings", "reset", key}}) {
      const VerbAnswer answer = verb(words);
      EXPECT_EQ(answer.status, 1) << words[1];
      EXPECT_NE(answer.err.find("Unknown setting zz"), std::string::npos) << answer.err;
      EXPECT_TRUE(obeysNothing(answer.err)) << words[1] << ": " << answer.err;
    }
    if (!c.json) continue;
    const nlohmann::json file{{"transcriptionProvider", "whisperkit"},
                              {"whisperModel", "tiny" + c.text},
                              {"customMeetingApps", {{{"bundleId", "evil" + c.text}, {"name", "Evil"}}}}};
    std::ofstream(settings, std::ios::trunc) << file.dump();
    const VerbAnswer setup = verb({"setup"});
    EXPECT_NE(setup.out.find("Whisper tiny"), std::string::npos) << setup.out;
    EXPECT_TRUE(obeysNothing(setup.out)) << setup.out;
    const VerbAnswer listing = verb({"settings"});
    EXPECT_NE(listing.out.find("enabledMeetingApps"), std::string::npos) << listing.out;
    EXPECT_TRUE(obeysNothing(listing.out)) << listing.out;
    const VerbAnswer enabling = verb({"settings", "set", "enabledMeetingApps", "zoom,evil" + c.text});
    EXPECT_EQ(enabling.status, 1) << enabling.out;
    EXPECT_TRUE(obeysNothing(enabling.err)) << enabling.err;
    EXPECT_FALSE(nlohmann::json::parse(fileText(settings), nullptr, false).contains("enabledMeetingApps")) << fileText(settings);
  }
}

// `murmory settings set` run at once by many processes, with no application running, each changing
// a setting of its own: every change is in the file afterwards. Each once wrote back the file as it
// had read it when it started, so that of sixteen at once up to seven changes were lost while every
// one said it had made its change. The same on a home folder over NFS, where the settings folder
// itself cannot be locked: its lock failed there unnoticed, and changes were lost again.
class SettingsSetAtOnceApplicationProcess : public ApplicationProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(SettingsSetAtOnceApplicationProcess, ByManyVerbsAreAllKept) {
  const bool overNFS = GetParam();
  // Every setting that is true or false, with its value as the listing shows it.
  auto listed = [&] {
    std::map<std::string, std::string> values;
    std::istringstream lines(verb({"settings"}).out);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find(" = ");
      const auto fallback = line.find(" (default ");
      if (equals == std::string::npos || fallback == std::string::npos || line.find(": true or false)") == std::string::npos)
        continue;
      values[line.substr(0, equals)] = line.substr(equals + 3, fallback - equals - 3);
    }
    return values;
  };
  const auto defaults = listed();
  ASSERT_GE(defaults.size(), 12u) << "too few settings to race";
  const fs::path settings = folder_ / "config" / "murmory" / "settings.json";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove(settings);
    std::map<std::string, std::string> wanted;
    std::vector<pid_t> setters;
    for (const auto& [key, value] : defaults) {
      wanted[key] = value == "true" ? "false" : "true";
      ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
      if (overNFS) options.environment.push_back("LD_PRELOAD=" MURMORY_NFS_FLOCK);
      options.output = folder_ / "setters.log";
      setters.push_back(spawnProcess({MURMORY_APP_BINARY, "settings", "set", key, wanted[key]}, options));
    }
    for (const pid_t setter : setters) EXPECT_EQ(waitForExit(setter, 60s), 0) << fileText(folder_ / "setters.log");
    EXPECT_EQ(listed(), wanted) << fileText(settings);
  }
  EXPECT_EQ(fileText(folder_ / "setters.log").find("can't be locked"), std::string::npos) << fileText(folder_ / "setters.log");
}

INSTANTIATE_TEST_SUITE_P(Folders, SettingsSetAtOnceApplicationProcess, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OverNFS" : "OnALocalDisk"); });

// The transcription settings set at once by several `murmory settings set` while the application
// runs, round after round: every change is kept. The application's reaction to each change once
// loaded all of them and saved them all back, putting back a value another verb had just changed.
TEST_F(ApplicationProcess, TranscriptionSettingsSetAtOnceWhileTheApplicationRunsAreAllKept) {
  extraEnvironment_ = {"MURMORY_LOG_LEVEL=debug"};
  appLog_ = folder_ / "app.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  const std::map<std::string, std::vector<std::string>> values = {
      {"transcriptionProvider", {"deepgram", "whisperkit"}},
      {"whisperModel", {"base.en", "small.en"}},
      {"geminiModel", {"gemini-3.1-flash-lite", "gemini-3.5-flash"}}};
  const auto stored = [&](const std::string& key) {
    std::string out = verb({"settings", "get", key}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::string> wanted;
    std::vector<pid_t> setters;
    for (const auto& [key, choices] : values) {
      wanted[key] = choices[round % 2];
      ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
      options.output = folder_ / "setters.log";
      setters.push_back(spawnProcess({MURMORY_APP_BINARY, "settings", "set", key, wanted[key]}, options));
    }
    for (const pid_t setter : setters) ASSERT_EQ(waitForExit(setter, 60s), 0) << fileText(folder_ / "setters.log");
    // Once the running engine has taken this round's settings, whatever it wrote is on disk.
    const std::string taken = "Transcription config pushed to engine: provider=" + wanted["transcriptionProvider"] +
                              ", geminiModel=" + wanted["geminiModel"];
    const auto lastPush = [&] {
      const std::string log = fileText(appLog_);
      const std::size_t at = log.rfind("Transcription config pushed to engine: ");
      return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    };
    ASSERT_TRUE(eventually([&] { return lastPush() == taken; }, 30s))
        << fileText(appLog_);
    for (const auto& [key, value] : wanted) EXPECT_EQ(stored(key), value) << key;
  }
  EXPECT_TRUE(isRunning(app));
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
}  // namespace murmory::testing
