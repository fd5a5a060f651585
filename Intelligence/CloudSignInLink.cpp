#include "Intelligence/CloudSignInLink.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    out.push_back(c);
  }
  if (!platform::unicode::isValidUtf8(out)) return std::nullopt;
  for (char32_t c : platform::unicode::toCodePoints(out)) {
    if (platform::unicode::isControl(c)) return std::nullopt;
  }
  return out;
}

constexpr std::string_view kSignInPath = "murmory://cloud/sign-in";

}  // namespace

bool CloudSignInLink::namesSignIn(std::string_view url) {
  if (!url.starts_with(kSignInPath)) return false;
  const std::string_view rest = url.substr(kSignInPath.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#' || rest.front() == '/';
}

namespace {

// The link, or why it is none.
std::variant<CloudSignInLink, CloudSignInLink::Problem> read(std::string_view url) {
  using Problem = CloudSignInLink::Problem;
  if (url.size() > 2048 || !url.starts_with(kSignInPath) || url.substr(kSignInPath.size(), 1) != "?") {
    return Problem::incomplete;
  }
  std::string_view query = url.substr(kSignInPath.size() + 1);
  if (query.find('#') != std::string_view::npos) return Problem::incomplete;
  std::optional<std::string> email;
  std::optional<std::string> code;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return Problem::incomplete;
    const std::string_view name = pair.substr(0, equals);
    auto value = percentDecoded(pair.substr(equals + 1));
    if (!value) return Problem::incomplete;
    if (name == "email" && !email) {
      email = std::move(value);
    } else if (name == "code" && !code) {
      code = std::move(value);
    } else {
      return Problem::incomplete;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!email || !code) return Problem::incomplete;
  if (code->size() != 6 || !std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Problem::incomplete;
  }
  const std::string trimmedEmail = platform::unicode::trim(*email);
  if (trimmedEmail.empty()) return Problem::incomplete;
  const std::size_t at = trimmedEmail.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == trimmedEmail.size() || trimmedEmail.size() > 254) {
    return Problem::invalidAddress;
  }
  return CloudSignInLink{trimmedEmail, *code};
}

}  // namespace

std::optional<CloudSignInLink> CloudSignInLink::parse(std::string_view url) {
  auto link = read(url);
  if (auto* taken = std::get_if<CloudSignInLink>(&link)) return std::move(*taken);
  return std::nullopt;
}

std::optional<CloudSignInLink::Problem> CloudSignInLink::problemWith(std::string_view url) {
  const auto link = read(url);
  if (const auto* problem = std::get_if<Problem>(&link)) return *problem;
  return std::nullopt;
}

void PendingCloudSignIn::offer(CloudSignInLink link, std::chrono::steady_clock::time_point at) {
  pending_.emplace(std::move(link), at);
}

std::optional<CloudSignInLink> PendingCloudSignIn::take(std::chrono::steady_clock::time_point at) {
  auto pending = std::exchange(pending_, std::nullopt);
  if (!pending || at < pending->second || at - pending->second > lifetime_) return std::nullopt;
  return std::move(pending->first);
}

}  // namespace murmory::ai
