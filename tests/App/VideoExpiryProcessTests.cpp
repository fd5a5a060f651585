// Window videos kept for the days the settings give, in the real binary: at launch an older one is
// deleted, its recording stays, and an AI app asking for one of its frames is told the video is no
// longer on this computer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ApplicationProcessFixture.h"
#include "Database/PendingVideoMux.h"
#include "MCPRelayChild.h"
#include "MCPTestSupport.h"

namespace {

using namespace std::chrono_literals;
using murmory::testing::ApplicationProcess;
using murmory::testing::eventually;
namespace fs = std::filesystem;

TEST_F(ApplicationProcess, AtLaunchAWindowVideoOlderThanTheSettingIsDeletedAndItsRecordingStays) {
  fs::create_directories(recordings());
  struct Kept {
    std::int64_t id;
    fs::path audio, video;
  };
  auto add = [&](murmory::db::DatabaseManager& library, const std::string& name, std::chrono::hours age) {
    const fs::path audio = recordings() / (name + ".m4a");
    std::ofstream(audio) << "audio";
    const fs::path video = murmory::db::PendingVideoMux::videoURL(audio);
    std::ofstream(video) << "video";
    // With the lead of its audio over its video, as a recording with a window video has.
    const auto id = library.saveRecording(name, std::chrono::system_clock::now() - age, 60, audio, 5,
                                          std::string("us.zoom.xos"), std::nullopt, 0.25, false);
    // Transcribed already: nothing else at launch reads these files.
    library.saveTranscript(id, "Hello.", std::nullopt, 1, {});
    return Kept{id, audio, video};
  };
  Kept old, recent;
  {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    old = add(library, "Planning", std::chrono::hours(24 * 40));
    recent = add(library, "Review", std::chrono::hours(24 * 10));
  }
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"videoExpiryDays": 30, "connect.mcpEnabled": true})";
  extraEnvironment_ = {"MURMORY_MCP_SOCKET_DIR=" + (folder_ / "mcp").string()};

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_TRUE(eventually([&] { return !fs::exists(old.video); }, 20s));
  EXPECT_TRUE(fs::exists(old.audio));
  EXPECT_TRUE(fs::exists(recent.video));
  EXPECT_EQ(rowCount(), "2\n");

  murmory::app::testing::RelayChild relay(folder_ / "mcp");
  relay.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}});
  ASSERT_TRUE(relay.answer(1));
  relay.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  relay.send({{"jsonrpc", "2.0"},
              {"id", 2},
              {"method", "tools/call"},
              {"params", {{"name", "get_frame"}, {"arguments", {{"recording_id", old.id}, {"time", 1.0}}}}}});
  const auto frame = relay.answer(2);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->dump().find("video isn't on this computer anymore"), std::string::npos) << frame->dump();

  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
