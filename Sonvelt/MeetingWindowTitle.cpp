#include "Sonvelt/MeetingWindowTitle.h"

#include <set>

#include "Platform/Unicode.h"

namespace murmory::sonvelt {
namespace {

struct Service {
  std::string name;
  std::vector<std::string> prefixes;
  std::vector<std::string> markers;

  bool matches(std::string_view title) const {
    auto lower = platform::unicode::lowercased(title);
    for (const auto& p : prefixes) {
      if (lower.rfind(p, 0) == 0) return true;
    }
    for (const auto& m : markers) {
      if (lower.find(m) != std::string::npos) return true;
    }
    return false;
  }
};

const std::vector<Service>& services() {
  static const std::vector<Service> list = {
      {"Google Meet", {"meet - ", "meet \u2013 ", "meet \u2014 "}, {"google meet", "meet.google.com"}},
      {"Microsoft Teams", {}, {"microsoft teams"}},
      {"Zoom", {"zoom"}, {"zoom meeting", "zoom webinar", "zoom workplace"}},
      {"Webex", {}, {"webex"}},
      {"Whereby", {}, {"whereby"}},
      {"Jitsi Meet", {}, {"jitsi"}},
      {"GoTo Meeting", {}, {"goto meeting", "gotomeeting"}},
      {"Amazon Chime", {}, {"amazon chime"}},
      {"FaceTime", {}, {"facetime"}},
      {"Skype", {}, {"skype"}},
      {"Discord", {}, {"discord"}},
      {"Slack", {}, {"huddle"}},
  };
  return list;
}

const std::set<std::string>& decorations() {
  static const std::set<std::string> set = {
      "mozilla firefox", "firefox", "firefox nightly", "firefox developer edition", "google chrome", "chromium",
      "microsoft edge", "microsoft\u200b edge", "safari", "brave", "arc", "opera", "vivaldi", "zen browser",
      "waterfox", "private browsing", "camera and microphone recording", "microphone recording", "camera recording",
      "audio playing", "audio muted"};
  return set;
}

bool isSpaceOrTab(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string trim(std::u32string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpaceOrTab(text[begin])) ++begin;
  while (end > begin && isSpaceOrTab(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

struct Range {
  std::size_t start, length;
};

std::optional<Range> lastSeparator(const std::u32string& text) {
  static const std::u32string separators[] = {U" \u2014 ", U" \u2013 ", U" - "};
  std::optional<Range> best;
  for (const auto& s : separators) {
    auto pos = text.rfind(s);
    if (pos == std::u32string::npos) continue;
    if (!best || pos > best->start) best = Range{pos, s.size()};
  }
  return best;
}

}  // namespace

std::optional<MeetingWindowTitle::Match> MeetingWindowTitle::meeting(const std::vector<std::string>& titles) {
  for (const auto& service : services()) {
    for (const auto& title : titles) {
      if (service.matches(title)) return Match{service.name, title};
    }
  }
  return std::nullopt;
}

std::string MeetingWindowTitle::cleaned(std::string_view title, const std::optional<std::string>& appName) {
  std::set<std::string> decoration = decorations();
  if (appName && !appName->empty()) decoration.insert(platform::unicode::lowercased(*appName));

  std::u32string working = trim(platform::unicode::toCodePoints(title));
  // Speaker symbols that browsers append to a tab playing or muting audio.
  for (;;) {
    auto text = platform::unicode::fromCodePoints(working);
    if (text.empty()) break;
    auto count = platform::unicode::characterCount(text);
    auto withoutLast = platform::unicode::prefixCharacters(text, count - 1);
    std::string last = text.substr(withoutLast.size());
    if (last != "\U0001F50A" && last != "\U0001F507") break;
    working = trim(platform::unicode::toCodePoints(withoutLast));
  }
  while (auto separator = lastSeparator(working)) {
    auto tail = trim(std::u32string_view(working).substr(separator->start + separator->length));
    auto lowered = platform::unicode::lowercased(platform::unicode::fromCodePoints(tail));
    if (!decoration.count(lowered)) break;
    working = trim(std::u32string_view(working).substr(0, separator->start));
  }
  if (working.empty()) return std::string(title);
  return platform::unicode::fromCodePoints(working);
}

}  // namespace murmory::sonvelt
