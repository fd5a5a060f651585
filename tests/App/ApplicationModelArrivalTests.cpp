// The real binary when a model arrives while it runs: what waited for the model is done without a
// relaunch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "support/Eventually.h"
#include "support/Installed.h"
#include "support/TempFolder.h"
#include "support/TinyLocalModel.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::ApplicationProcess;
using support::fileText;

TEST_F(ApplicationProcess, ARecordingThatWaitedForAnAIModelIsSummarizedOnceOneIsInstalledWhileItRuns) {
  MURMORY_REQUIRE_INSTALLED(!support::tinyLanguageModelFile().empty(), "the tiny model (ctest writes it first)");
  {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    const auto id = library.saveRecording("Budget review", std::chrono::system_clock::now(), 60, folder_ / "budget.m4a", 10,
                                          std::string("us.zoom.xos"), std::nullopt, std::nullopt, false);
    murmory::db::DatabaseManager::TranscriptSegment said;
    said.startTime = 1;
    said.endTime = 9;
    said.text = "We agreed that the quarterly budget goes to the board on Friday and Sam sends the deck.";
    said.speaker = "Ann";
    library.saveTranscript(id, said.text, std::nullopt, 1, {said});
  }
  // No hub answers: the text-embedding model cannot be fetched, and the language model needs no fetch.
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"modelHubEndpoint": "http://127.0.0.1:1"})";
  appLog_ = folder_ / "app.log";
  // The service's own steps (its activations, the install's) in the log a failure prints.
  extraEnvironment_ = {"MURMORY_LOG_LEVEL=debug"};
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(support::eventually(
      [&] { return fileText(appLog_).find("Recordings waiting for AI generation until an AI model is ready: 1") != std::string::npos; },
      60s))
      << fileText(appLog_);

  // The model comes onto the disk, and the user asks for it to be installed.
  const murmory::ai::LocalModelFiles::Roots roots{std::nullopt, std::nullopt, folder_ / ".cache" / "Murmory" / "models", std::nullopt};
  ASSERT_TRUE(support::installTinyModelAsDefault(roots));
  // Installed by this request (only chat's model cannot be fetched), or already taken up by the
  // service meanwhile: either way no failure.
  const auto [installed, answer] = command({"ai", "install"});
  EXPECT_EQ(installed, 0) << answer << "\n" << fileText(appLog_);
  EXPECT_TRUE(support::eventually([&] { return query("select count(*) from recordings where coalesce(summary, '') != ''") == "1\n"; },
                                  120s))
      << fileText(appLog_);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
