// The real binary on a recordings folder holding files that do not play: they are left in the
// folder and out of the library, what plays is imported as the user's alone, and a recording whose
// transcription keeps failing is tried at a bounded number of launches. A movie whose name is not
// UTF-8 comes in under a title that is text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "support/Eventually.h"
#include "support/FileMode.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::ApplicationProcess;
using support::fileText;
using support::occurrences;

bool ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return support::runProcess(arguments) == 0;
}

TEST_F(ApplicationProcess, FilesThatDoNotPlayStayOutAndAFailingTranscriptionIsTriedABoundedNumberOfTimes) {
  fs::create_directories(recordings());
  // What plays, put there readable by all.
  const fs::path plays = recordings() / "Standup_2026-12-17T09-00-00Z.mov";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "sine=d=1", "-map", "0", "-map", "1", "-c:a", "aac",
                      plays.string()}));
  fs::permissions(plays, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  // What does not: random bytes, a movie cut before its index, a recording killed before its first fragment.
  const fs::path whole = folder_ / "whole.mov", fragmented = folder_ / "fragmented.mov";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=4", "-c:a", "aac", whole.string()}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-movflags", "+empty_moov+default_base_moof",
                      "-frag_duration", "5000000", fragmented.string()}));
  const std::string wholeBytes = fileText(whole), fragmentedBytes = fileText(fragmented);
  std::string random(20'000, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::vector<std::pair<fs::path, std::string>> junk{
      {recordings() / "Random_2026-12-17T10-00-00Z.mov", random},
      {recordings() / "Half_2026-12-17T11-00-00Z.mov", wholeBytes.substr(0, wholeBytes.size() / 2)},
      {recordings() / "Killed_2026-12-17T12-00-00Z.mov", fragmentedBytes.substr(0, fragmentedBytes.find("moof") - 4)}};
  for (const auto& [file, bytes] : junk) std::ofstream(file, std::ios::binary) << bytes;
  // A row an earlier build imported for a file that does not play either.
  const fs::path old = recordings() / "Old_2026-12-16T10-00-00Z.mov";
  std::ofstream(old, std::ios::binary) << random;
  std::int64_t oldId = 0;
  {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    oldId = library.saveRecording("Old", std::chrono::system_clock::now(), 0.0, old, static_cast<std::int64_t>(random.size()),
                                  std::nullopt, std::nullopt, std::nullopt, true);
  }
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false})";

  const std::string failed = "Auto-transcription failed for recording " + std::to_string(oldId);
  const std::string given = "Transcription of recording " + std::to_string(oldId) + " failed 3 times in a row; it is not tried again";
  for (int launch = 0; launch < 4; ++launch) {
    appLog_ = folder_ / ("launch-" + std::to_string(launch) + ".log");
    pid_t app = start();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(waitUntilComposed());
    const std::string expected = launch < 3 ? failed : given;
    EXPECT_TRUE(support::eventually([&] { return fileText(appLog_).find(expected) != std::string::npos; }, 60s))
        << launch << fileText(appLog_);
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
    const std::string log = fileText(appLog_);
    if (launch == 3) {
      EXPECT_EQ(occurrences(log, "Starting transcription for recording " + std::to_string(oldId)), 0u) << log;
    }
    EXPECT_EQ(occurrences(log, "does not play; it is left in the folder and not imported"), junk.size()) << log;
  }
  EXPECT_EQ(rowCount(), "2\n");  // the old row and what plays
  EXPECT_EQ(query("select count(*) from recordings where file_url like '%Standup_2026-12-17T09-00-00Z.mov'"), "1\n");
  EXPECT_EQ(support::modeOf(plays), 0600u);
  for (const auto& [file, bytes] : junk) EXPECT_EQ(fileText(file), bytes) << file.filename();
}

// A movie named in Latin-1, as archives and older systems name files, is imported under its name
// read as Latin-1: once the raw byte went into its title, and every desktop intent that met it
// failed with the JSON library's own message. The intents and the search then answer as for any.
TEST_F(ApplicationProcess, AMovieNamedInLatin1IsImportedUnderATitleThatIsText) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  const std::string address = startSessionBus();
  ASSERT_FALSE(address.empty());
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address};
  fs::create_directories(recordings());
  const fs::path movie = recordings() / "R\xe9union budget.mov";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "sine=d=1", "-map", "0", "-map", "1", "-c:a", "aac",
                      movie.string()}));
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false})";
  appLog_ = folder_ / "app.log";
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 30s)) << fileText(appLog_);
  const std::string title = "R\u00e9union budget";
  EXPECT_EQ(query("select title from recordings"), title + "\n");
  EXPECT_TRUE(fs::exists(movie));  // the file keeps its name

  struct Case {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {{"intent", "find", "budget"}, "Found \u201C" + title + "\u201D."},
      {{"intent", "latest"}, "Your latest recording is \u201C" + title + "\u201D."},
      {{"intent", "summary"}, "\u201C" + title + "\u201D has no summary yet."},
      {{"intent", "action-items", "--status", "all"}, "You have no action items."},
      {{"search", "budget"}, ""},
      {{"search", "budget", "--json"}, "\"moments\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const auto answer = verb(c.words);
    EXPECT_EQ(answer.err.find("json"), std::string::npos) << answer.err;
    EXPECT_EQ(answer.out.find('\xe9'), std::string::npos) << answer.out;
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_NE(answer.out.find(c.shown), std::string::npos) << answer.out;
  }
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
