#include "Intelligence/Connect/RecordingDeepLink.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace murmory::ai {

namespace {

std::string lowercasedASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t RecordingDeepLink::wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  const double floored = std::floor(seconds);
  if (floored >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return floored > 0 ? static_cast<std::int64_t>(floored) : 0;
}

std::string RecordingDeepLink::text(std::int64_t recordingId, double seconds) {
  const std::int64_t whole = wholeSeconds(seconds);
  return fmt::format("murmory://recording/{}?t={}", recordingId, whole);
}

std::optional<RecordingDeepLink> RecordingDeepLink::parse(std::string_view url) {
  auto schemeEnd = url.find(':');
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  if (lowercasedASCII(url.substr(0, schemeEnd)) != "murmory") return std::nullopt;
  std::string_view rest = url.substr(schemeEnd + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  std::string_view query;
  auto queryStart = rest.find('?');
  if (queryStart != std::string_view::npos) {
    query = rest.substr(queryStart + 1);
    rest = rest.substr(0, queryStart);
  }
  auto pathStart = rest.find('/');
  std::string_view host = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (lowercasedASCII(host) != "recording") return std::nullopt;

  std::vector<std::string> pieces;
  std::string decoded = percentDecoded(path);
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto slash = decoded.find('/', start);
    auto piece = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 1) return std::nullopt;
  auto id = decimalInteger(pieces[0]);
  if (!id || *id < 1) return std::nullopt;

  RecordingDeepLink link{*id, 0};
  std::size_t itemStart = 0;
  while (queryStart != std::string_view::npos && itemStart <= query.size()) {
    auto amp = query.find('&', itemStart);
    std::string_view item = query.substr(itemStart, amp == std::string_view::npos ? std::string_view::npos
                                                                                   : amp - itemStart);
    auto eq = item.find('=');
    std::string name = percentDecoded(item.substr(0, eq));
    if (name == "t") {
      if (eq == std::string_view::npos) break;  // a bare t: no value
      std::string value = percentDecoded(item.substr(eq + 1));
      auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
      while (!value.empty() && isBlank(value.front())) value.erase(value.begin());
      while (!value.empty() && isBlank(value.back())) value.pop_back();
      std::string digits;
      for (char c : lowercasedASCII(value)) {
        if (c != 's') digits.push_back(c);
      }
      double seconds = 0;
      const char* first = digits.data();
      if (!digits.empty() && digits.front() == '+') ++first;
      auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), seconds);
      if (ec == std::errc() && end == digits.data() + digits.size() && first != digits.data() + digits.size() &&
          std::isfinite(seconds) && seconds > 0) {
        link.seconds = seconds;
      }
      break;
    }
    if (amp == std::string_view::npos) break;
    itemStart = amp + 1;
  }
  return link;
}

bool RecordingDeepLinkRepeatFilter::shouldOpen(const RecordingDeepLink& link,
                                               std::chrono::system_clock::time_point at) {
  if (last_ && last_->first == link) {
    double elapsed = std::chrono::duration<double>(at - last_->second).count();
    if (elapsed >= 0 && elapsed < window_) return false;
  }
  last_.emplace(link, at);
  return true;
}

}  // namespace murmory::ai
