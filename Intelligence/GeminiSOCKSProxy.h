#pragma once
// The user's optional SOCKS proxy for every Gemini request, read from the setting
// "GeminiSOCKSProxy" ("host:port"). Names are resolved by the proxy (socks5h). Stateless; any
// thread.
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

  struct Endpoint {
    std::string host;  // without brackets
    long port = 0;
    bool operator==(const Endpoint&) const = default;
  };

  // "host:port" trimmed; the port after the last colon (1 to 65535), the host a DNS name, an IPv4
  // address or an IPv6 address with or without brackets. Anything else gives none.
  static std::optional<Endpoint> endpoint(std::optional<std::string_view> value);
  // The setting's endpoint; a malformed value is logged and gives none, an absent one is silent.
  static std::optional<Endpoint> configuredEndpoint(const platform::UserDefaults& defaults);
  // Sets the configuration's proxy when an endpoint is configured, replacing any proxy it had;
  // leaves it untouched otherwise. Call it on a fresh configuration before making the client.
  static void apply(platform::HttpClientConfiguration& configuration, const platform::UserDefaults& defaults);

  // The endpoint with its host as a URL writes it (an IPv6 address in brackets); no sign before
  // the port. For callers that build the proxy address themselves.
  static std::optional<Endpoint> parse(std::string_view value);
};

}  // namespace murmory::ai
