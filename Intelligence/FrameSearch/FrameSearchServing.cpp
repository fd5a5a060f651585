#include "Intelligence/FrameSearch/FrameSearchServing.h"

#include <algorithm>
#include <cmath>

#include "Platform/Unicode.h"

namespace murmory::ai {

std::string FrameTextSnippet::text() const {
  std::string out;
  for (const auto& part : parts) out += part.text;
  return out;
}

FrameTextSnippet FrameTextSnippet::parse(std::string_view marked) {
  constexpr char32_t start = U'\uE000', end = U'\uE001';
  std::vector<std::u32string> segments(1);
  std::vector<char32_t> markers;
  for (char32_t c : platform::unicode::toCodePoints(marked)) {
    if (c == start || c == end) {
      markers.push_back(c);
      segments.emplace_back();
    } else {
      segments.back().push_back(c);
    }
  }
  bool wellFormed = markers.size() % 2 == 0;
  for (std::size_t i = 0; wellFormed && i < markers.size(); ++i) wellFormed = markers[i] == (i % 2 == 0 ? start : end);

  FrameTextSnippet snippet;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].empty()) continue;
    const bool isMatch = wellFormed && i % 2 == 1;
    std::string text = platform::unicode::fromCodePoints(segments[i]);
    if (!isMatch && !snippet.parts.empty() && !snippet.parts.back().isMatch) {
      snippet.parts.back().text += text;
    } else {
      snippet.parts.push_back({std::move(text), isMatch});
    }
  }
  return snippet;
}

std::string FrameSearchResult::spokenTime() const {
  const std::int64_t seconds = std::max<std::int64_t>(timeMs, 0) / 1000;
  const std::int64_t units[] = {seconds / 3600, seconds % 3600 / 60, seconds % 60};
  const char* names[] = {"hour", "minute", "second"};
  std::string text;
  for (int i = 0; i < 3; ++i) {
    if (units[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(units[i]) + " " + names[i] + (units[i] == 1 ? "" : "s");
  }
  return text.empty() ? "0 seconds" : text;
}

std::string_view rawValue(FrameModelDownloadPause reason) {
  switch (reason) {
    case FrameModelDownloadPause::cancelled: return "cancelled";
    case FrameModelDownloadPause::meteredNetwork: return "meteredNetwork";
    case FrameModelDownloadPause::offline: return "offline";
    case FrameModelDownloadPause::interrupted: return "interrupted";
  }
  return "interrupted";
}

std::optional<double> FrameSearchModelState::fraction() const {
  if (kind != Kind::downloading && kind != Kind::paused && kind != Kind::failed) return std::nullopt;
  if (totalBytes < 1) return std::nullopt;
  return std::clamp(static_cast<double>(receivedBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
}

std::string FrameSearchModelState::word() const {
  auto percent = [this] { return std::to_string(static_cast<int>(std::floor(fraction().value_or(0) * 100))) + "%"; };
  switch (kind) {
    case Kind::notInstalled: return "not-installed";
    case Kind::downloading: return "downloading-" + percent();
    case Kind::paused: return "paused-" + std::string(rawValue(pause)) + "-" + percent();
    case Kind::failed: return "failed";
    case Kind::installed: return "installed";
    case Kind::unavailable: return "unavailable";
  }
  return "unavailable";
}

bool FrameSearchModelState::operator==(const FrameSearchModelState& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::notInstalled:
    case Kind::installed: return totalBytes == other.totalBytes;
    case Kind::downloading: return receivedBytes == other.receivedBytes && totalBytes == other.totalBytes;
    case Kind::paused:
      return receivedBytes == other.receivedBytes && totalBytes == other.totalBytes && pause == other.pause;
    case Kind::failed:
      return message == other.message && receivedBytes == other.receivedBytes && totalBytes == other.totalBytes;
    case Kind::unavailable: return true;
  }
  return true;
}

}  // namespace murmory::ai
