#pragma once
// The user's optional SOCKS proxy for Gemini requests, read from the setting "GeminiSOCKSProxy"
// ("host:port"). Names are resolved by the proxy (socks5h).
#include <optional>
#include <string>
#include <string_view>

namespace murmory::platform {
struct HttpClientConfiguration;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::ai {

struct GeminiSOCKSProxy {
  static constexpr const char* defaultsKey = "GeminiSOCKSProxy";

  // Sets the configuration's proxy when the setting holds "host:port" (port 1 to 65535, a host
  // name, IPv4 address or bracketed IPv6 address); any other value is ignored with a log line, and
  // no value changes nothing. Never fails.
  static void apply(platform::HttpClientConfiguration& configuration, const platform::UserDefaults& defaults);

  struct Endpoint {
    std::string host;
    long port = 0;
  };
  static std::optional<Endpoint> parse(std::string_view value);
};

}  // namespace murmory::ai
