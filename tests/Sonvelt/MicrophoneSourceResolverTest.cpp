#include <gtest/gtest.h>

#include <map>

#include "Sonvelt/MicrophoneSourceResolver.h"

using namespace murmory::sonvelt;

namespace {

RunningAppInfo app(std::int32_t pid, std::string bundle, std::string name, std::optional<std::string> path,
                   bool regular = true) {
  return RunningAppInfo{pid, std::move(bundle), std::move(name), std::move(path), regular};
}

auto noLinks = [](const std::string&) { return false; };

TEST(MicrophoneSourceResolverTest, HelperInsideTheBrowserFolderMapsToTheBrowser) {
  std::vector<RunningAppInfo> apps = {app(100, "com.google.Chrome", "Google Chrome", "/opt/google/chrome")};
  auto s = MicrophoneSourceResolver::source(200, std::nullopt, std::string("chrome"),
                                            std::string("/opt/google/chrome/chrome"), {100}, apps, noLinks);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bundleID, "com.google.Chrome");
  EXPECT_EQ(s->pid, 100);
  EXPECT_TRUE(s->isBrowser);
}

TEST(MicrophoneSourceResolverTest, OwningAppRulesInOrder) {
  std::vector<RunningAppInfo> apps = {
      app(10, "com.acme.App", "Acme", "/Applications/Acme.app"),
      app(11, "com.acme.App.sub", "Acme Sub", std::nullopt),
      app(20, "com.apple.Safari", "Safari", "/Applications/Safari.app"),
      app(21, "com.apple.SafariTechnologyPreview", "Safari Technology Preview", std::nullopt),
      app(30, "com.outer", "Outer", "/Applications/Outer.app"),
  };
  // Nested bundle: the outermost app wins.
  auto outer = MicrophoneSourceResolver::owningApp(99, std::nullopt, std::nullopt,
                                                   std::string("/Applications/Outer.app/Contents/Inner.app/x"), {}, apps);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->pid, 30);
  // WebKit helper: the longest app name inside the process name.
  auto webkit = MicrophoneSourceResolver::owningApp(99, std::string("com.apple.WebKit.GPU"),
                                                    std::string("Safari Technology Preview Networking"), std::nullopt, {}, apps);
  EXPECT_EQ(webkit->pid, 21);
  auto nameless = MicrophoneSourceResolver::owningApp(99, std::string("com.apple.WebKit.GPU"), std::nullopt, std::nullopt,
                                                      {}, apps);
  EXPECT_EQ(nameless->pid, 20);
  // An agent "identifier." of a running app; the longer identifier wins; no dot, no match.
  auto agent = MicrophoneSourceResolver::owningApp(99, std::string("com.acme.App.sub.agent"), std::nullopt, std::nullopt,
                                                   {}, apps);
  EXPECT_EQ(agent->pid, 11);
  EXPECT_FALSE(MicrophoneSourceResolver::owningApp(99, std::string("com.acme.Apple"), std::nullopt, std::nullopt, {}, apps));
}

TEST(MicrophoneSourceResolverTest, SourceWithoutOwnerUsesItsOwnIdentity) {
  auto s = MicrophoneSourceResolver::source(5, std::string("org.example.Tool"), std::nullopt, std::nullopt, {}, {}, noLinks);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "org.example.Tool");
  EXPECT_FALSE(s->pid);
  EXPECT_FALSE(s->isBrowser);
  EXPECT_FALSE(MicrophoneSourceResolver::source(5, std::nullopt, std::string("x"), std::nullopt, {}, {}, noLinks));
  // An unknown app registered for web links is a browser.
  std::vector<RunningAppInfo> apps = {app(7, "org.example.Web", "Web", "/opt/web")};
  auto web = MicrophoneSourceResolver::source(7, std::nullopt, std::nullopt, std::nullopt, {}, apps,
                                              [](const std::string& p) { return p == "/opt/web"; });
  EXPECT_TRUE(web->isBrowser);
}

TEST(MicrophoneSourceResolverTest, BrowserPrefixesIgnoreCase) {
  EXPECT_TRUE(MicrophoneSourceResolver::isKnownBrowser("COM.GOOGLE.CHROME.helper"));
  EXPECT_TRUE(MicrophoneSourceResolver::isKnownBrowser("com.apple.SafariTechnologyPreview"));
  EXPECT_FALSE(MicrophoneSourceResolver::isKnownBrowser("us.zoom.xos"));
}

TEST(MicrophoneSourceResolverTest, AncestorChainStopsAtLoopsInitAndEight) {
  std::map<std::int32_t, std::int32_t> parents = {{10, 11}, {11, 12}, {12, 10}};
  auto parentOf = [&](std::int32_t p) -> std::optional<std::int32_t> {
    auto it = parents.find(p);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(MicrophoneSourceResolver::ancestorPIDs(10, parentOf), (std::vector<std::int32_t>{11, 12, 10}));
  parents = {{5, 4}, {4, 1}};
  EXPECT_EQ(MicrophoneSourceResolver::ancestorPIDs(5, parentOf), (std::vector<std::int32_t>{4}));
  parents.clear();
  for (int i = 100; i < 120; ++i) parents[i] = i + 1;
  EXPECT_EQ(MicrophoneSourceResolver::ancestorPIDs(100, parentOf).size(), 8u);
  EXPECT_EQ(MicrophoneSourceResolver::outermostAppBundlePath("/a/B.APP/c.app/d"), "/a/B.APP");
  EXPECT_FALSE(MicrophoneSourceResolver::outermostAppBundlePath("/usr/bin/zoom"));
}

}  // namespace
