#include "Sonvelt/MeetingWindowChooser.h"

#include <algorithm>
#include <array>

#include "Platform/Unicode.h"

namespace murmory::sonvelt {
namespace {

constexpr std::array<std::string_view, 21> kExcludedWords = {
    "new tab", "downloads", "settings", "extensions", "preferences", "history", "bookmarks",
    "devtools", "inspector", "sign in", "sign up", "login", "home -", "welcome",
    "notification", "alert", "is asking", "wants to", "requesting", "allow access", "grant permission"};
constexpr std::array<std::string_view, 10> kMeetingWords = {"meeting", "call", "conference", "webinar", "huddle",
                                                           "standup", "participant", "recording", "screen share",
                                                           "presenting"};
constexpr std::array<std::string_view, 8> kServiceWords = {"zoom", "meet", "teams", "slack",
                                                          "discord", "webex", "facetime", "skype"};
constexpr std::array<std::string_view, 16> kTeamsSections = {
    "chat", "calendar", "activity", "teams", "teams and channels", "copilot", "files", "apps",
    "onedrive", "calls", "people", "communities", "approvals", "planner", "viva", "help"};
constexpr std::array<std::string_view, 3> kTeamsMeetingWords = {"meeting", "call", "compact"};

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Trims the Unicode space separators and the horizontal tab (not newlines).
std::string trimSpacesAndTabs(std::string_view text) {
  auto points = platform::unicode::toCodePoints(text);
  auto isSpace = [](char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::size_t begin = 0, end = points.size();
  while (begin < end && isSpace(points[begin])) ++begin;
  while (end > begin && isSpace(points[end - 1])) --end;
  return platform::unicode::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

MeetingWindowChooser::Confidence teamsConfidence(const MeetingWindowChooser::Window& window, const std::string& match) {
  using C = MeetingWindowChooser::Confidence;
  if (window.title && !window.title->empty() && window.title->find('|') != std::string::npos) {
    std::string_view title = *window.title;
    std::size_t pos = 0;
    std::optional<std::string_view> first;
    while (pos <= title.size()) {
      auto bar = title.find('|', pos);
      auto piece = title.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
      if (!piece.empty()) {
        first = piece;
        break;
      }
      if (bar == std::string_view::npos) break;
      pos = bar + 1;
    }
    if (first) {
      auto section = platform::unicode::lowercased(trimSpacesAndTabs(*first));
      if (std::find(kTeamsSections.begin(), kTeamsSections.end(), section) != kTeamsSections.end()) return C::fallback;
    }
  }
  return containsAny(match, kTeamsMeetingWords) ? C::meeting : C::likely;
}

}  // namespace

std::optional<MeetingWindowChooser::Confidence> MeetingWindowChooser::confidence(int rawValue) {
  if (rawValue < 0 || rawValue > 2) return std::nullopt;
  return static_cast<Confidence>(rawValue);
}

std::string_view MeetingWindowChooser::name(Confidence confidence) {
  switch (confidence) {
    case Confidence::fallback: return "fallback";
    case Confidence::likely: return "likely";
    case Confidence::meeting: return "meeting";
  }
  return "fallback";
}

std::vector<MeetingWindowChooser::Window> MeetingWindowChooser::candidates(const std::vector<Window>& windows) {
  std::vector<Window> result;
  for (const auto& w : windows) {
    if (!(w.width > 100 && w.height > 100)) continue;
    if (w.title) {
      auto lower = platform::unicode::lowercased(*w.title);
      if (!lower.empty() && containsAny(lower, kExcludedWords)) continue;
    }
    result.push_back(w);
  }
  return result;
}

std::vector<MeetingWindowChooser::Choice> MeetingWindowChooser::ranked(const std::vector<Window>& windows,
                                                                        std::string_view bundleId) {
  std::vector<Choice> choices;
  const bool teams = bundleId.rfind("com.microsoft.teams", 0) == 0;
  for (const auto& w : candidates(windows)) {
    std::string match = w.title ? platform::unicode::lowercased(*w.title) : std::string();
    if (w.appName) {
      auto app = platform::unicode::lowercased(*w.appName);
      if (!app.empty()) match = replaceAll(match, app, " ");
    }
    Confidence c;
    if (teams) {
      c = teamsConfidence(w, match);
    } else if (containsAny(match, kMeetingWords)) {
      c = Confidence::meeting;
    } else if (containsAny(match, kServiceWords)) {
      c = Confidence::likely;
    } else {
      c = Confidence::fallback;
    }
    choices.push_back({w, c});
  }
  std::stable_sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
    if (a.confidence != b.confidence) return static_cast<int>(a.confidence) > static_cast<int>(b.confidence);
    return a.window.width * a.window.height > b.window.width * b.window.height;
  });
  return choices;
}

std::optional<MeetingWindowChooser::Choice> MeetingWindowChooser::choose(const std::vector<Window>& windows,
                                                                          std::string_view bundleId) {
  auto list = ranked(windows, bundleId);
  if (list.empty()) return std::nullopt;
  return list.front();
}

}  // namespace murmory::sonvelt
