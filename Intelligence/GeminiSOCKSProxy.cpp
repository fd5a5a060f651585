#include "Intelligence/GeminiSOCKSProxy.h"

#include <arpa/inet.h>

#include <charconv>

#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("GeminiSOCKSProxy");
  return log;
}

// Labels of letters, digits, hyphens and underscores (some local names carry them), none empty;
// an IPv4 address is such a name too.
bool isDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0 && i + 1 != host.size()) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return host.front() != '.';
}

bool isIPv6Literal(std::string_view host) {
  const std::string text(host);
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string urlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::optional<GeminiSOCKSProxy::Endpoint> GeminiSOCKSProxy::endpoint(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string trimmed = platform::unicode::trim(*value);
  const std::size_t colon = trimmed.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = trimmed.substr(0, colon);
  std::string portText = trimmed.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || portText.empty()) return std::nullopt;
  std::string_view digits = portText;
  if (digits.front() == '+') digits.remove_prefix(1);  // the standard integer parse takes a sign
  long port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  // The host becomes part of the proxy address: nothing that could add user-info, a path or a scheme.
  if (!isDnsName(host) && !isIPv6Literal(host)) return std::nullopt;
  return Endpoint{std::move(host), port};
}

std::optional<GeminiSOCKSProxy::Endpoint> GeminiSOCKSProxy::parse(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < value.size() && value[colon + 1] == '+') return std::nullopt;
  auto parsed = endpoint(value);
  if (parsed) parsed->host = urlHost(parsed->host);
  return parsed;
}

std::optional<GeminiSOCKSProxy::Endpoint> GeminiSOCKSProxy::configuredEndpoint(const platform::UserDefaults& defaults) {
  const auto value = defaults.optionalText(defaultsKey);
  if (!value) return std::nullopt;
  auto parsed = endpoint(*value);
  if (!parsed) {
    logger().error("Ignoring {}: expected host:port, got {}", platform::pub(std::string(defaultsKey)),
                   platform::pub(*value));
  }
  return parsed;
}

void GeminiSOCKSProxy::apply(platform::HttpClientConfiguration& configuration, const platform::UserDefaults& defaults) {
  const auto configured = configuredEndpoint(defaults);
  if (!configured) return;
  configuration.proxy = "socks5h://" + urlHost(configured->host) + ":" + std::to_string(configured->port);
  logger().info("Gemini requests go through the SOCKS proxy at {}:{}", platform::pub(configured->host),
                configured->port);
}

}  // namespace murmory::ai
