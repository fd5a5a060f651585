// The AI Apps switch: marker and socket follow it; the socket folder must be private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "App/MCP/MCPConnectController.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "MCPTestSupport.h"
#include "Platform/UserDefaults.h"
#include "support/FileMode.h"

namespace murmory::app::testing {
namespace {

using murmory::testing::modeOf;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeTempFolder("murmory-ctl");
    defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "settings.json");
    controller_ = std::make_unique<MCPConnectController>(
        *defaults_, std::make_shared<UidOnlyVerifier>(), io_.get_executor(),
        [this]() -> std::optional<MCPConnectController::Handler> {
          ++handlersMade_;
          return MCPConnectController::Handler([](std::string_view) { return std::string("{}"); });
        },
        MCPConnectController::Places{[this] { return socketFolder(); }, [this] { return markerFolder(); }});
  }
  void TearDown() override {
    controller_.reset();
    defaults_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path socketFolder() const { return folder_ / "run" / "murmory"; }
  fs::path markerFolder() const { return folder_ / "data" / "Murmory"; }
  fs::path marker() const { return markerFolder() / "mcp-enabled-direct"; }
  fs::path socket() const { return socketFolder() / "mcp-direct.sock"; }
  void setSwitch(bool on) {
    defaults_->setBoolean("connect.mcpEnabled", on);
    io_.restart();
    io_.poll();  // the change posts apply() here
  }

  fs::path folder_;
  asio::io_context io_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<MCPConnectController> controller_;
  int handlersMade_ = 0;
};

TEST_F(ControllerTest, SwitchOnWritesTheMarkerAndListensOffUndoesBoth) {
  controller_->start();
  EXPECT_FALSE(controller_->isListening());
  EXPECT_FALSE(fs::exists(marker()));

  setSwitch(true);
  EXPECT_TRUE(controller_->isListening());
  EXPECT_EQ(modeOf(marker()), 0600u);
  EXPECT_EQ(modeOf(socketFolder()), 0700u);
  EXPECT_EQ(modeOf(socket()), 0600u);
  RawClient client(socket());
  client.send(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(client.readLine(), "{}");

  defaults_->setText("unrelated", "x");
  io_.restart();
  io_.poll();
  EXPECT_EQ(handlersMade_, 1);

  setSwitch(false);
  EXPECT_FALSE(controller_->isListening());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(socket()));

  setSwitch(true);
  EXPECT_TRUE(controller_->isListening());
  // Stopping closes the socket but keeps the marker, so a relay may still open the app.
  controller_->stop();
  EXPECT_FALSE(controller_->isListening());
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_TRUE(fs::exists(marker()));
  controller_->start();
  EXPECT_TRUE(controller_->isListening());
}

TEST_F(ControllerTest, StartingWithTheSwitchOffRemovesAStaleMarker) {
  fs::create_directories(markerFolder());
  std::ofstream(marker()) << "";
  controller_->start();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(controller_->isListening());
}

TEST_F(ControllerTest, RefusesASocketFolderOthersCanWriteOrEnter) {
  fs::create_directories(socketFolder());
  fs::permissions(socketFolder(), fs::perms::all, fs::perm_options::replace);
  controller_->start();
  setSwitch(true);
  EXPECT_FALSE(controller_->isListening());
  EXPECT_TRUE(fs::exists(marker()));  // the marker is written all the same
  // Not tried again until the switch itself changes.
  fs::permissions(socketFolder(), fs::perms::owner_all, fs::perm_options::replace);
  defaults_->setText("unrelated", "y");
  io_.restart();
  io_.poll();
  EXPECT_FALSE(controller_->isListening());
  setSwitch(false);
  setSwitch(true);
  EXPECT_TRUE(controller_->isListening());
}

TEST_F(ControllerTest, AFailedListenerStartIsTriedAgainOnTheNextChange) {
  fs::create_directories(socketFolder());
  fs::permissions(socketFolder(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(socket()) << "a regular file in the way";
  controller_->start();
  setSwitch(true);
  EXPECT_FALSE(controller_->isListening());
  fs::remove(socket());
  defaults_->setText("unrelated", "z");
  io_.restart();
  io_.poll();
  EXPECT_TRUE(controller_->isListening());
}

TEST(ConnectSettingsTest, PlacesFollowTheEnvironment) {
  struct Env {
    const char* name;
    std::optional<std::string> old;
    Env(const char* n, const char* value) : name(n) {
      if (const char* o = ::getenv(n)) old = o;
      if (value) {
        ::setenv(n, value, 1);
      } else {
        ::unsetenv(n);
      }
    }
    ~Env() {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  };
  {
    Env dir("MURMORY_MCP_SOCKET_DIR", nullptr);
    Env runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    Env data("XDG_DATA_HOME", "/home/u/.local/share");
    EXPECT_EQ(ai::ConnectSettings::socketPath(), "/run/user/4242/murmory/mcp-direct.sock");
    EXPECT_EQ(ai::ConnectSettings::enabledMarkerPath(), "/home/u/.local/share/Murmory/mcp-enabled-direct");
  }
  {
    Env dir("MURMORY_MCP_SOCKET_DIR", "/tmp/both");
    EXPECT_EQ(ai::ConnectSettings::socketPath(), "/tmp/both/mcp-direct.sock");
    EXPECT_EQ(ai::ConnectSettings::enabledMarkerPath(), "/tmp/both/mcp-enabled-direct");
  }
  {
    Env dir("MURMORY_MCP_SOCKET_DIR", "");
    Env runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(ai::ConnectSettings::socketDirectory(), fs::path("/run/user") / std::to_string(::getuid()) / "murmory");
  }
  EXPECT_EQ(ai::ConnectSettings::helperURL("/opt/murmory/bin/murmory"), "/opt/murmory/bin/murmory-mcp");
}

}  // namespace
}  // namespace murmory::app::testing
