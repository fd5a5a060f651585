// The real binary on a recordings folder holding files that do not play: they are left in the
// folder and out of the library, what plays is imported as the user's alone, and a recording whose
// transcription keeps failing is tried at a bounded number of launches.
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

}  // namespace
