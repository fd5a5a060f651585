// The application's MCP server behind the real relay program of this build: the relay upgrades from
// its local answers once AI Apps is switched on, every tool answers through it, and switching off
// and on again is followed. A peer that is not this build's relay is refused without a byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <opencv2/imgcodecs.hpp>

#include <fstream>

#include "App/MCP/MCPConnectController.h"
#include "App/MCP/MCPServer.h"
#include "Database/RecordingStore.h"
#include "Database/ScreenCaptureStore.h"
#include "Database/SlideStore.h"
#include "MCPRelayChild.h"
#include "MCPTestSupport.h"
#include "Platform/UserDefaults.h"
#include "support/Installed.h"

namespace murmory::app::testing {
namespace {

using Manager = db::DatabaseManager;

class RelayEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(RelayChild::relayPath())) << RelayChild::relayPath();
    folder_ = makeTempFolder("murmory-e2e");
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    database_ = std::make_shared<Manager>(folder_ / "db" / "larkwell.db");
    service_ = std::make_shared<ai::ConnectQueryService>(database_, ai::SlideImageStore(folder_ / "Slides", 0.8),
                                                         std::make_shared<ai::LiveVideoFileInspector>());
    defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "settings.json");
    auto service = service_;
    controller_ = std::make_unique<MCPConnectController>(
        *defaults_, std::make_shared<MCPPeerVerifier>(RelayChild::relayPath()), io_.get_executor(),
        [service]() -> std::optional<MCPConnectController::Handler> {
          auto server = std::make_shared<MCPServer>(service, MCPConnectController::serverVersion());
          return MCPConnectController::Handler([server](std::string_view line) { return server->handle(line); });
        },
        MCPConnectController::Places{[this] { return folder_; }, [this] { return folder_; }});
    addLibrary();
  }
  void TearDown() override {
    controller_.reset();
    defaults_.reset();
    service_.reset();
    database_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void setSwitch(bool on) {
    defaults_->setBoolean("connect.mcpEnabled", on);
    io_.restart();
    io_.poll();
  }
  void addLibrary() {
    recordingId_ = database_->saveRecording("Launch review", platform::Date(std::chrono::seconds(1'700'000'000)), 90,
                                            folder_ / "audio" / "launch.m4a", 10, std::string("zoom.us"),
                                            std::string("zoom"), 1.0, false);
    Manager::TranscriptSegment segment;
    segment.startTime = 3;
    segment.endTime = 6;
    segment.text = "the launch checklist is ready";
    segment.speaker = "Ann";
    database_->saveTranscript(recordingId_, "full", std::nullopt, 1, {segment});
    Manager::SlideExtractionState state;
    Manager::SlideRecord slide;
    slide.ordinal = 1;
    slide.imageFile = "slide-1.png";
    slide.ocrText = "Launch plan";
    Manager::ScreenCaptureRecord screen;
    screen.ordinal = 1;
    screen.imageFile = "screen-1.png";
    screen.featured = true;
    ASSERT_TRUE(database_->replaceSlides(recordingId_, state, {slide}, {screen}));
    for (auto [store, file] : {std::pair{service_->slideImages(), "slide-1.png"}, {service_->screenImages(), "screen-1.png"}}) {
      fs::create_directories(store.folder(recordingId_));
      ASSERT_TRUE(cv::imwrite((store.folder(recordingId_) / file).string(), cv::Mat(30, 40, CV_8UC3, cv::Scalar(9, 9, 9))));
    }
  }

  // The standard client's report of `calls` ([tool, arguments] pairs) made through the relay.
  Json standardClient(const Json& calls) {
    std::ofstream(folder_ / "calls.json") << calls.dump();
    std::string command = "node '" + std::string(MURMORY_SOURCE_DIR) + "/tests/MCPClient/client.mjs' '" +
                          mcpClientFolder().string() + "' '" + RelayChild::relayPath().string() + "' '" +
                          folder_.string() + "' '" + (folder_ / "calls.json").string() + "' > '" +
                          (folder_ / "report.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Json::parse(std::ifstream(folder_ / "report.json"), nullptr, false);
  }

  fs::path folder_;
  asio::io_context io_;
  std::shared_ptr<Manager> database_;
  std::shared_ptr<ai::ConnectQueryService> service_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<MCPConnectController> controller_;
  std::int64_t recordingId_ = 0;
};

TEST_F(RelayEndToEndTest, UpgradesFromLocalAnswersAndServesEveryTool) {
  controller_->start();
  RelayChild relay(folder_);
  relay.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}});
  auto local = relay.answer(1);
  ASSERT_TRUE(local);
  EXPECT_NE((*local)["result"]["serverInfo"]["version"], MCPConnectController::serverVersion());  // the relay's own
  relay.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  setSwitch(true);
  ASSERT_TRUE(controller_->isListening());
  bool upgraded = false;
  relay.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  ASSERT_TRUE(relay.answer(2, &upgraded));
  for (int attempt = 0; !upgraded && attempt < 50; ++attempt) {
    if (auto message = relay.read(200ms); message && message->value("method", "") == "notifications/tools/list_changed") {
      upgraded = true;
    }
  }
  ASSERT_TRUE(upgraded);

  relay.send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}});
  auto tools = relay.answer(3);
  ASSERT_TRUE(tools);
  ASSERT_EQ((*tools)["result"]["tools"].size(), 12u);

  const Json id = recordingId_;
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_recordings", Json::object()},
      {"get_recording", {{"recording_id", id}}},
      {"get_transcript", {{"recording_id", id}}},
      {"search_transcripts", {{"query", "checklist"}}},
      {"list_action_items", {{"status", "all"}}},
      {"list_slides", {{"recording_id", id}}},
      {"get_slide_image", {{"recording_id", id}, {"ordinal", 1}}},
      {"list_screens", {{"recording_id", id}}},
      {"list_key_details", {{"recording_id", id}}},
      {"get_screen_image", {{"recording_id", id}, {"ordinal", 1}}},
      {"search_video", {{"recording_id", id}, {"query", "plan"}}},
      {"get_frame", {{"recording_id", id}, {"time", 1}}},
  };
  int next = 10;
  for (const auto& [name, arguments] : calls) {
    SCOPED_TRACE(name);
    relay.send({{"jsonrpc", "2.0"}, {"id", next}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}});
    auto reply = relay.answer(next++);
    ASSERT_TRUE(reply);
    const auto& result = (*reply)["result"];
    ASSERT_TRUE(result.contains("content"));
    if (name == "search_video" || name == "get_frame") {
      // No video on this machine: the tools say so rather than fail.
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(result["content"][0]["text"], ai::ConnectError::videoUnavailable().message());
    } else {
      EXPECT_FALSE(result.contains("isError")) << result.dump();
    }
  }
  relay.send({{"jsonrpc", "2.0"}, {"id", 40}, {"method", "tools/call"},
              {"params", {{"name", "search_transcripts"}, {"arguments", {{"query", "checklist"}}}}}});
  auto hits = relay.answer(40);
  ASSERT_TRUE(hits);
  EXPECT_EQ((*hits)["result"]["structuredContent"]["results"][0]["deep_link"],
            "murmory://recording/" + std::to_string(recordingId_) + "?t=3");

  // Off: the relay answers by itself again; on: the application's tools come back.
  setSwitch(false);
  EXPECT_FALSE(fs::exists(folder_ / "mcp-enabled-direct"));
  relay.send({{"jsonrpc", "2.0"}, {"id", 50}, {"method", "tools/call"}, {"params", {{"name", "list_recordings"}}}});
  auto offline = relay.answer(50);
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["result"]["isError"], true);
  setSwitch(true);
  bool back = false;
  for (int attempt = 0; attempt < 50 && !back; ++attempt) {
    relay.send({{"jsonrpc", "2.0"}, {"id", 60 + attempt}, {"method", "tools/call"}, {"params", {{"name", "list_recordings"}}}});
    auto reply = relay.answer(60 + attempt);
    back = reply && !(*reply)["result"].contains("isError");
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
}

TEST_F(RelayEndToEndTest, AnyOtherPeerIsRefusedWithoutAByte) {
  controller_->start();
  setSwitch(true);
  ASSERT_TRUE(controller_->isListening());
  RawClient client(folder_ / "mcp-direct.sock");
  ASSERT_TRUE(client.connected());
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  EXPECT_TRUE(client.closedWithoutBytes());
}

TEST_F(RelayEndToEndTest, AStandardMCPClientListsAndCallsEveryToolThroughTheRelay) {
  MURMORY_REQUIRE_INSTALLED(fs::exists(mcpClientFolder() / "node_modules" / "@modelcontextprotocol" / "sdk"),
                            "the MCP SDK");
  controller_->start();
  setSwitch(true);
  ASSERT_TRUE(controller_->isListening());
  const Json id = recordingId_;
  Json calls = Json::array({
      Json::array({"list_recordings", Json::object()}),
      Json::array({"get_recording", {{"recording_id", id}}}),
      Json::array({"get_transcript", {{"recording_id", id}}}),
      Json::array({"search_transcripts", {{"query", "checklist"}}}),
      Json::array({"list_action_items", Json::object()}),
      Json::array({"list_slides", {{"recording_id", id}}}),
      Json::array({"get_slide_image", {{"recording_id", id}, {"ordinal", 1}}}),
      Json::array({"list_screens", {{"recording_id", id}, {"all", true}}}),
      Json::array({"list_key_details", {{"recording_id", id}}}),
      Json::array({"get_screen_image", {{"recording_id", id}, {"ordinal", 1}}}),
      Json::array({"search_video", {{"recording_id", id}, {"query", "plan"}}}),
      Json::array({"get_frame", {{"recording_id", id}, {"time", 1}}}),
  });
  Json report = standardClient(calls);
  EXPECT_EQ(report["server"]["name"], "murmory");
  EXPECT_EQ(report["server"]["version"], MCPConnectController::serverVersion());  // the application answered
  ASSERT_EQ(report["tools"].size(), 12u);
  for (const auto& call : calls) {
    const std::string name = call[0];
    SCOPED_TRACE(name);
    const auto& result = report["calls"][name];
    bool video = name == "search_video" || name == "get_frame";
    EXPECT_EQ(result["isError"], video);
    if (name == "get_slide_image" || name == "get_screen_image") {
      EXPECT_EQ(result["kinds"], Json::array({"text", "image"}));
    }
  }
  EXPECT_EQ(report["calls"]["search_transcripts"]["structured"]["count"], 1);
}

// A valid request too deep or too large to be read whole gets an answer with its own id, whether
// the application answers it or the relay alone: the standard client's call ends with the error
// (once it waited for good; here it would end at the client's own timeout).
TEST_F(RelayEndToEndTest, AStandardClientsTooDeepOrTooLargeRequestIsRefusedWithItsId) {
  MURMORY_REQUIRE_INSTALLED(fs::exists(mcpClientFolder() / "node_modules" / "@modelcontextprotocol" / "sdk"),
                            "the MCP SDK");
  Json deep = "bottom";
  for (int level = 0; level < 70; ++level) deep = Json::array({deep});
  const Json calls = Json::array({
      Json::array({"search_transcripts", {{"query", "checklist"}, {"filters", deep}}}),
      Json::array({"list_recordings", {{"query", std::string(10'000'000, 'q')}}}),
  });
  for (const bool applicationRuns : {true, false}) {
    SCOPED_TRACE(applicationRuns ? "the application answers" : "the relay answers alone");
    if (applicationRuns) {
      controller_->start();
      setSwitch(true);
      ASSERT_TRUE(controller_->isListening());
    } else {
      setSwitch(false);
      ASSERT_FALSE(controller_->isListening());
    }
    const Json report = standardClient(calls);
    ASSERT_TRUE(report.is_object());
    for (const auto& call : calls) {
      const std::string name = call[0];
      SCOPED_TRACE(name);
      EXPECT_EQ(report["calls"][name]["error"]["code"], -32600) << report["calls"][name].dump();
    }
  }
}

}  // namespace
}  // namespace murmory::app::testing
