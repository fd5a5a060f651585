#include "Intelligence/GeminiSOCKSProxy.h"

#include <cctype>
#include <charconv>

#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("GeminiSOCKSProxy");
  return log;
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<GeminiSOCKSProxy::Endpoint> GeminiSOCKSProxy::parse(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = value.substr(0, colon);
  const std::string_view portText = value.substr(colon + 1);
  long port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // The host becomes part of the proxy URL: nothing that could add user-info, a path or a scheme.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    }
  } else {
    for (char c : host) {
      if (!isHostCharacter(c)) return std::nullopt;
    }
  }
  return Endpoint{std::string(host), port};
}

void GeminiSOCKSProxy::apply(platform::HttpClientConfiguration& configuration, const platform::UserDefaults& defaults) {
  const auto value = defaults.optionalText(defaultsKey);
  if (!value) return;
  const auto endpoint = parse(*value);
  if (!endpoint) {
    logger().info("Ignoring {}: expected host:port, got {}", platform::pub(std::string(defaultsKey)), platform::pub(*value));
    return;
  }
  configuration.proxy = "socks5h://" + endpoint->host + ":" + std::to_string(endpoint->port);
  logger().info("Gemini requests go through the SOCKS proxy at {}:{}", platform::pub(endpoint->host),
                platform::pub(endpoint->port));
}

}  // namespace murmory::ai
