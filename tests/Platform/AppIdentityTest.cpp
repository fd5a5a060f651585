#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/AppIdentity.h"

using namespace murmory::platform;

namespace {

TEST(AppIdentityTest, TableMapsEveryKindOfEvidenceToTheSameIdentifier) {
  struct Case {
    const char* token;
    const char* bundleId;
  };
  const Case cases[] = {
      {"zoom", "us.zoom.xos"},           {"ZoomLauncher", "us.zoom.xos"},        {"us.zoom.Zoom", "us.zoom.xos"},
      {"teams-for-linux", "com.microsoft.teams2"}, {"chrome", "com.google.Chrome"}, {"google-chrome", "com.google.Chrome"},
      {"chromium", "org.chromium.Chromium"}, {"firefox-esr", "org.mozilla.firefox"},
      {"org.mozilla.firefox", "org.mozilla.firefox"}, {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
      {"Discord", "com.hnc.Discord"},   {"webex", "com.cisco.webexmeetingsapp"}, {"skypeforlinux", "com.skype.skype"},
      {"whatsapp-for-linux", "net.whatsapp.WhatsApp"}, {"msedge", "com.microsoft.edgemac"},
  };
  for (const auto& c : cases) {
    auto identity = appidentity::lookup(c.token);
    ASSERT_TRUE(identity) << c.token;
    EXPECT_EQ(identity->bundleId, c.bundleId) << c.token;
  }
  EXPECT_FALSE(appidentity::lookup("bash"));
  EXPECT_FALSE(appidentity::lookup(""));
}

TEST(AppIdentityTest, ReadsTheDesktopIdOfSystemdScopes) {
  struct Case {
    const char* line;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-1234.scope",
       "org.gnome.Terminal"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal-1234.scope", "org.gnome.Terminal"},
      {"0::/user.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-5678.scope", "us.zoom.Zoom"},
      {"0::/user.slice/user@1000.service/app.slice/app-gnome-google\\x2dchrome-99.scope", "google-chrome"},
      {"0::/user.slice/user@1000.service/app.slice/app-kde-firefox@abc.service", "firefox"},
      {"0::/user.slice/user@1000.service/session.slice/pipewire.service", std::nullopt},
      {"0::/init.scope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(appidentity::desktopIdFromCgroup(c.line), c.id) << c.line;
  EXPECT_EQ(appidentity::snapNameFromCgroup("0::/user.slice/user@1000.service/app.slice/snap.zoom-client.zoom-client-1.scope"),
            "zoom-client");
  EXPECT_FALSE(appidentity::snapNameFromCgroup("0::/user.slice/foo.snapshot.scope"));
}

TEST(AppIdentityTest, EvidenceIsTriedInOrderAndUnknownIdsFallBackToTheDesktopId) {
  ProcessEvidence flatpakChrome{"com.google.Chrome", std::nullopt, std::nullopt, "chrome"};
  EXPECT_EQ(appidentity::resolve(flatpakChrome)->bundleId, "com.google.Chrome");
  ProcessEvidence snapZoom{std::nullopt, "zoom-client", "snap.zoom", "zoom"};
  EXPECT_EQ(appidentity::resolve(snapZoom)->bundleId, "us.zoom.xos");
  ProcessEvidence scopedTerminal{std::nullopt, std::nullopt, "org.gnome.Terminal", "gnome-terminal-server"};
  EXPECT_EQ(appidentity::resolve(scopedTerminal)->bundleId, "org.gnome.Terminal");
  ProcessEvidence plainTeams{std::nullopt, std::nullopt, std::nullopt, "teams"};
  EXPECT_EQ(appidentity::resolve(plainTeams)->bundleId, "com.microsoft.teams2");
  ProcessEvidence unknown{std::nullopt, std::nullopt, std::nullopt, "mytool"};
  EXPECT_FALSE(appidentity::resolve(unknown));
  auto desktop = +[](std::string_view exe) -> std::optional<std::string> {
    if (exe == "mytool") return std::string("org.example.MyTool");
    return std::nullopt;
  };
  EXPECT_EQ(appidentity::resolve(unknown, desktop)->bundleId, "org.example.MyTool");
}

TEST(AppIdentityTest, ReadsThisProcessFromProc) {
  auto exe = executablePath(getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_EQ(parentPid(getpid()), getppid());
  EXPECT_EQ(processName(getpid()), "platform_tests");
  EXPECT_FALSE(executablePath(0));
  EXPECT_FALSE(parentPid(-3));
  auto evidence = appidentity::evidenceOf(getpid());
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->executableName, "platform_tests");
  EXPECT_FALSE(appidentity::evidenceOf(0));
}

}  // namespace
