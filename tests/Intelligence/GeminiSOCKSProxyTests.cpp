#include <gtest/gtest.h>

#include "Intelligence/GeminiSOCKSProxy.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using Endpoint = GeminiSOCKSProxy::Endpoint;

TEST(GeminiSOCKSProxyEndpointTest, ReadsHostAndPort) {
  const std::pair<std::string, std::optional<Endpoint>> rows[] = {
      {"127.0.0.1:1080", Endpoint{"127.0.0.1", 1080}},
      {"  proxy.local:9050\n", Endpoint{"proxy.local", 9050}},
      {"[::1]:1080", Endpoint{"::1", 1080}},
      {"::1:1080", Endpoint{"::1", 1080}},
      {"h:1", Endpoint{"h", 1}},
      {"h:65535", Endpoint{"h", 65535}},
      {"h:+80", Endpoint{"h", 80}},
      {"nocolon", std::nullopt},
      {":80", std::nullopt},
      {"host:", std::nullopt},
      {"ho st:80", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:x", std::nullopt},
      {"[]:80", std::nullopt},
      // Not a DNS name or an IP literal: would change the proxy address's meaning.
      {"user@host:80", std::nullopt},
      {"host/path:80", std::nullopt},
      {"a..b:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
  };
  for (const auto& [value, expected] : rows) EXPECT_EQ(GeminiSOCKSProxy::endpoint(value), expected) << value;
  EXPECT_EQ(GeminiSOCKSProxy::endpoint(std::nullopt), std::nullopt);
  EXPECT_EQ(GeminiSOCKSProxy::parse("[::1]:9050"), (Endpoint{"[::1]", 9050}));
  EXPECT_EQ(GeminiSOCKSProxy::parse("host:+80"), std::nullopt);
}

TEST(GeminiSOCKSProxyEndpointTest, AppliesOnlyAWellFormedSettingAndLogsAMalformedOne) {
  testing::TempFolder folder;
  platform::UserDefaults settings(folder.path() / "settings.json");
  testing::LogCapture logs;
  platform::HttpClientConfiguration configuration;
  configuration.proxy = "socks5h://kept:1";
  GeminiSOCKSProxy::apply(configuration, settings);
  EXPECT_EQ(configuration.proxy, "socks5h://kept:1");
  EXPECT_TRUE(logs.messages("GeminiSOCKSProxy").empty());

  settings.setText("GeminiSOCKSProxy", " host:0 ");
  GeminiSOCKSProxy::apply(configuration, settings);
  GeminiSOCKSProxy::apply(configuration, settings);
  EXPECT_EQ(configuration.proxy, "socks5h://kept:1");
  EXPECT_EQ(logs.countStartingWith("GeminiSOCKSProxy", "Ignoring GeminiSOCKSProxy: expected host:port, got  host:0 "), 2u);

  settings.setText("GeminiSOCKSProxy", "[::1]:1080");
  GeminiSOCKSProxy::apply(configuration, settings);
  EXPECT_EQ(configuration.proxy, "socks5h://[::1]:1080");
  EXPECT_TRUE(logs.contains("GeminiSOCKSProxy", "Gemini requests go through the SOCKS proxy at ::1:1080"));
}

}  // namespace
}  // namespace murmory::ai
