// The participant panel of one frame: its header, its rows (sections of people waiting or only
// invited skipped, role lines given to the row above them), the region it covers and whether
// the rows read cover the count it announces.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/MeetingRoster/Video/VideoLayoutProfile.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

using namespace unitrect;
namespace kt = keytext;

constexpr double panelLeftSlack = 0.06;
constexpr double rowOverlapSlack = 0.005;
constexpr double columnTolerance = 0.03;
constexpr double panelListBreakFactor = 3.0;

int saturatingAdd(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

const RecognizedTextLine* panelHeader(const VideoLayoutProfile& profile, const VideoLayoutProfile::Lines& lines) {
  const RecognizedTextLine* header = nullptr;
  for (const auto& line : lines) {
    if (!(minX(line.boundingBox) >= profile.panelMinX) || !profile.isPanelHeader(line.text)) continue;
    if (!header || minY(line.boundingBox) < minY(header->boundingBox)) header = &line;
  }
  return header;
}

}  // namespace

std::string VideoLayoutProfile::panelRowText(std::string_view text) const {
  static const platform::IcuRegex leadingGlyph{"^\\S\\s+(?=\\p{L}\\S*\\s+\\S)"};
  if (!tileLabelHasIconGlyph) return std::string(text);
  const auto match = leadingGlyph.firstMatch(text);
  return match ? std::string(text.substr(match->whole.end)) : std::string(text);
}

std::optional<int> VideoLayoutProfile::trailingCount(std::string_view text) {
  static const platform::IcuRegex pattern{"\\d+(?=\\)?\\s*$)"};
  const auto match = pattern.firstMatch(text);
  if (!match) return std::nullopt;
  long long value = 0;
  // Any script's decimal digits match; each is read by its digit value.
  for (char32_t c : platform::unicode::toCodePoints(text.substr(match->whole.begin, match->whole.end - match->whole.begin))) {
    const int digit = u_charDigitValue(static_cast<UChar32>(c));
    if (digit < 0) return std::nullopt;
    value = value * 10 + digit;
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(value);
}

std::string VideoLayoutProfile::sectionKey(std::string_view text) {
  std::string key = chromeKey(text);
  const auto cs = kt::characters(key);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (kt::isLetter(kt::firstCodePoint(cs[i]))) {
      key = key.substr(static_cast<std::size_t>(cs[i].data() - key.data()));
      break;
    }
  }
  if (key.starts_with("v ")) {
    const std::string rest = key.substr(2);
    if (waitingSections().contains(rest) || inCallSections().contains(rest)) key = rest;
  }
  return key;
}

std::optional<double> VideoLayoutProfile::dominantColumn(const std::vector<double>& leftEdges) {
  std::optional<double> best;
  long bestSupport = -1;
  for (double x : leftEdges) {
    const long support = std::count_if(leftEdges.begin(), leftEdges.end(),
                                       [&](double other) { return std::fabs(other - x) <= columnTolerance; });
    if (support > bestSupport || (support == bestSupport && x < *best)) {
      best = x;
      bestSupport = support;
    }
  }
  return best;
}

VideoLayoutProfile::Lines VideoLayoutProfile::panelList(const RecognizedTextLine& header, const Lines& sortedLines) {
  double previous = midY(header.boundingBox), step = 0;
  Lines out;
  for (const auto& line : sortedLines) {
    const double d = midY(line.boundingBox) - previous;
    if (d >= 0.5 * line.boundingBox.height) {
      if (step > 0 && d > panelListBreakFactor * step) return out;
      step = std::max(step, d);
      previous = midY(line.boundingBox);
    }
    out.push_back(line);
  }
  return out;
}

std::optional<VideoPanelRoster> VideoLayoutProfile::extractPanel(const Lines& lines) const {
  const RecognizedTextLine* header = panelHeader(*this, lines);
  if (!header) return std::nullopt;
  const double left = std::max(minX(header->boundingBox) - panelLeftSlack, panelMinX);
  Lines candidates;
  for (const auto& line : lines) {
    if (line == *header) continue;
    if (minX(line.boundingBox) >= left && minY(line.boundingBox) >= maxY(header->boundingBox) - rowOverlapSlack)
      candidates.push_back(line);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return minY(a.boundingBox) < minY(b.boundingBox); });
  const Lines listed = panelList(*header, candidates);

  std::vector<double> nameEdges;
  for (const auto& line : listed)
    if (!isChrome(line.text) && looksLikeName(line.text) && !parseToast(line.text))
      nameEdges.push_back(minX(line.boundingBox));
  const auto column = dominantColumn(nameEdges);
  if (!column) return std::nullopt;

  const std::string headerKey = chromeKey(header->text);
  bool inCallTitleSeen = inCallSectionTitles().contains(headerKey);
  const auto headerCount = trailingCount(header->text);
  int expected = inCallTitleSeen && headerCount ? *headerCount : -1;  // -1: none announced
  const std::optional<int> cap = headerCount;
  bool waiting = false;

  VideoPanelRoster panel;
  std::vector<cv::Rect2d> regionBoxes{header->boundingBox};
  for (const auto& line : listed) {
    const std::string key = sectionKey(line.text);
    if (waitingSections().contains(key)) {
      waiting = true;
      continue;
    }
    if (inCallSections().contains(key)) {
      waiting = false;
      inCallTitleSeen = inCallTitleSeen || inCallSectionTitles().contains(key);
      if (const auto n = trailingCount(line.text)) expected = saturatingAdd(std::max(expected, 0), *n);
      continue;
    }
    if (waiting) continue;
    const auto role = roleLines.find(key);
    const int rows = static_cast<int>(std::min<std::size_t>(panel.entries.size(), std::numeric_limits<int>::max()));
    if (panelRowsNeedInCallHeader) {
      if (!inCallTitleSeen) continue;
      if (expected >= 0 && rows >= expected && role == roleLines.end()) continue;
    }
    if (std::fabs(minX(line.boundingBox) - *column) > columnTolerance) continue;
    if (role != roleLines.end()) {
      if (!panel.entries.empty()) panel.entries.back().role = role->second;
      continue;
    }
    const std::string text = panelRowText(line.text);
    if (isChrome(text)) continue;
    if (strictTileLabels && isChrome(withoutLeadingMarkPiece(text))) continue;
    if (!looksLikeName(text) || parseToast(text)) continue;
    const std::string name = strictTileLabels ? strippingInitialsBadge(text) : text;
    if (strictTileLabels && isInitialsOnly(name)) continue;
    if (expected < 0 && cap && rows >= *cap) break;
    RosterSnapshot::Entry entry;
    entry.rawName = name;
    entry.isSelf = isSelfName(name);
    panel.entries.push_back(std::move(entry));
    panel.rowBoxes.push_back(line.boundingBox);
    regionBoxes.push_back(line.boundingBox);
  }
  if (panel.entries.empty()) return std::nullopt;
  const int announced = expected >= 0 ? expected : cap.value_or(-1);
  panel.isComplete = announced >= 0 ? static_cast<long long>(panel.entries.size()) >= announced : !panelAlwaysCounts;
  double top = minY(regionBoxes.front()), bottom = maxY(regionBoxes.front());
  for (const auto& box : regionBoxes) {
    top = std::min(top, minY(box));
    bottom = std::max(bottom, maxY(box));
  }
  panel.region = {left, top, 1 - left, bottom - top};
  return panel;
}

std::optional<cv::Rect2d> VideoLayoutProfile::panelColumnRegion(const Lines& lines) const {
  if (!panelRowsNeedInCallHeader) return std::nullopt;
  const RecognizedTextLine* header = panelHeader(*this, lines);
  if (!header) return std::nullopt;
  const double left = std::max(minX(header->boundingBox) - panelLeftSlack, panelMinX);
  return cv::Rect2d{left, 0, 1 - left, 1};
}

}  // namespace murmory::ai
