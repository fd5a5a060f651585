// The line rules every video layout applies to a frame's recognized lines: comparison keys,
// chrome, out-of-call screens, names, tile labels, name strips, the user's own name and the
// browser's chrome above a call shown in a browser.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/MeetingRoster/Video/VideoLayoutProfile.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterConsolidator.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

using platform::IcuRegex;
namespace kt = keytext;
namespace uni = platform::unicode;
using namespace unitrect;

struct Patterns {
  IcuRegex phone{"^\\+?[\\d][\\d\\s\\-().]{6,}$", {.caseInsensitive = true}};
  IcuRegex clock{"^\\d{1,2}:\\d{2}(:\\d{2})?(\\s?[ap]\\.?m\\.?)?$", {.caseInsensitive = true}};
  IcuRegex meetingCode{"^[a-z]{3}-[a-z]{4}-[a-z]{3}$", {.caseInsensitive = true}};
  IcuRegex bareCount{"^[\\d\\s()+]+$", {.caseInsensitive = true}};
  IcuRegex address{"^(https?://)?([a-z0-9-]+\\.)+[a-z]{2,}(/\\S*)?$", {.caseInsensitive = true}};
  IcuRegex trailingCountCut{"\\s*\\(?\\d+\\)?$"};
  IcuRegex iconGlyph{"^\\S\\s+(?=\\S+\\s+\\S)"};
  IcuRegex speakingBars{"^[Il|\\u01311]{2,4}\\s+(?=\\S)"};
  IcuRegex attachedBars{"^[^\\p{L}]*[Il|\\u01311]{3,4}(?=\\p{Lu}\\p{Ll})"};
  IcuRegex possessive{"\\w['\\u2019]s(\\s|$)", {.caseInsensitive = true}};
  IcuRegex sentence{"[a-z]{3,}[.!?]\\s", {.caseInsensitive = true}};
  IcuRegex loneLowercase{"(^|\\s)\\p{Ll}(\\s|$)", {.caseInsensitive = true}};
  IcuRegex lowerBeforeTwoCapitals{"\\p{Ll}\\p{Lu}{2}"};
};

const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

bool isLetterScalar(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

std::string trimmed(std::string_view text) { return std::string(kt::trimWhitespaceAndNewlines(text)); }

// Every character of the text in order.
std::vector<std::string_view> chars(std::string_view text) { return kt::characters(text); }

int letterCount(std::string_view text) {
  int n = 0;
  for (auto c : chars(text))
    if (kt::isLetter(kt::firstCodePoint(c))) ++n;
  return n;
}

bool allUppercaseLetters(std::string_view text) {
  for (auto c : chars(text)) {
    const char32_t p = kt::firstCodePoint(c);
    if (!kt::isLetter(p) || !kt::isUpper(p)) return false;
  }
  return true;
}

// The first non-empty piece before or after the first "(", trimmed; the text when there is none.
std::string beforeParenthesis(std::string_view text) {
  const auto at = text.find('(');
  if (at == std::string_view::npos) return std::string(text);
  const auto before = text.substr(0, at), after = text.substr(at + 1);
  if (!before.empty()) return std::string(before);
  if (!after.empty()) return std::string(after);
  return std::string(text);
}

std::string afterMatch(std::string_view text, const IcuRegex& pattern) {
  const auto match = pattern.firstMatch(text);
  return match ? std::string(text.substr(match->whole.end)) : std::string(text);
}

bool contains(const std::set<std::string>& set, const std::string& key) { return set.contains(key); }

bool anyPrefix(const std::string& key, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return key.starts_with(p); });
}

}  // namespace

std::string_view rawValue(VideoRosterToast::Kind kind) { return kind == VideoRosterToast::Kind::join ? "join" : "leave"; }

std::optional<VideoRosterToast::Kind> videoRosterToastKindFromRawValue(std::string_view raw) {
  if (raw == "join") return VideoRosterToast::Kind::join;
  if (raw == "leave") return VideoRosterToast::Kind::leave;
  return std::nullopt;
}

// ---- word lists ----

const std::set<std::string>& VideoLayoutProfile::commonChrome() {
  static const std::set<std::string> words{
      "mute", "unmute", "muted", "unmuted", "camera", "video", "mic", "microphone", "share", "share screen",
      "present", "present now", "chat", "more", "more actions", "leave", "end", "end call", "leave call", "raise",
      "raise hand", "lower hand", "react", "reactions", "view", "people", "participants", "search", "invite",
      "close", "recording", "rec", "live", "captions", "transcript", "settings", "you're presenting", "presenting",
      "speaking", "pinned", "pin", "unpin", "spotlight", "connecting", "reconnecting", "turn on captions",
      "stop presenting", "everyone", "apps", "notes"};
  return words;
}

const std::vector<std::string>& VideoLayoutProfile::commonChromePrefixes() {
  static const std::vector<std::string> prefixes{"camera is",       "microphone is", "mic is",        "your camera",
                                                 "your microphone", "you're muted",  "you are muted"};
  return prefixes;
}

const std::set<std::string>& VideoLayoutProfile::waitingSections() {
  static const std::set<std::string> words{"waiting to join", "waiting to be admitted", "waiting room",
                                           "in the lobby",    "waiting in lobby",       "lobby",
                                           "others invited",  "invited",                "also invited",
                                           "suggestions",     "not joined",             "people added to the chat"};
  return words;
}

const std::set<std::string>& VideoLayoutProfile::inCallSections() {
  static const std::set<std::string> words{"in the meeting", "in this meeting", "in the call", "contributors",
                                           "participants",   "attendees",       "presenters",  "panelists"};
  return words;
}

const std::set<std::string>& VideoLayoutProfile::inCallSectionTitles() {
  static const std::set<std::string> words{"in the meeting", "in this meeting", "in the call",
                                           "contributors",   "presenters",      "panelists"};
  return words;
}

const std::set<std::string>& VideoLayoutProfile::nameParticles() {
  static const std::set<std::string> words{"de", "da", "del", "della", "der", "den", "di",    "do", "dos", "das", "du",
                                           "van", "von", "bin", "binti", "al", "el", "la", "le", "y", "e"};
  return words;
}

// ---- keys and chrome ----

std::string VideoLayoutProfile::chromeKey(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> lookalikes[] = {
      {"\u0430", "a"}, {"\u0432", "b"}, {"\u0435", "e"}, {"\u043A", "k"}, {"\u043C", "m"},
      {"\u043D", "h"}, {"\u043E", "o"}, {"\u0440", "p"}, {"\u0441", "c"}, {"\u0442", "t"},
      {"\u0443", "y"}, {"\u0445", "x"}, {"\u0456", "i"}, {"\u0458", "j"}, {"\u0455", "s"}};
  std::string key = uni::lowercased(text);
  if (key.find_first_of("\xD0\xD1") != std::string::npos) {
    for (const auto& [from, to] : lookalikes) key = kt::replacedAll(key, from, to);
  }
  key = trimmed(key);
  if (const auto match = patterns().trailingCountCut.firstMatch(key); match && match->whole.begin > 0) {
    key.resize(match->whole.begin);
  }
  return std::string(kt::trimIf(key, [](char32_t c) { return uni::isWhitespace(c) || uni::isPunctuation(c); }));
}

bool VideoLayoutProfile::isChrome(std::string_view text) const {
  const auto& p = patterns();
  if (p.phone.search(trimmed(text))) return false;
  const std::string key = chromeKey(text);
  if (key.empty()) return true;
  if (contains(chromeStrings, key) || contains(commonChrome(), key)) return true;
  if (chromeMatchesFuzzily) {
    const auto keyLength = static_cast<long>(kt::length(key));
    if (keyLength >= 10) {
      for (const auto& c : chromeStrings) {
        const auto length = static_cast<long>(kt::length(c));
        if (length < 10 || std::labs(length - keyLength) > 2) continue;
        const int allowed = length >= 12 ? 3 : 2;
        if (VideoRosterConsolidator::editDistance(key, c) <= static_cast<std::size_t>(allowed)) return true;
      }
    }
  }
  if (contains(outOfCallStrings, key)) return true;
  for (const auto& s : chromeLineSuffixes)
    if (key.ends_with(s)) return true;
  if (anyPrefix(key, chromeLinePrefixes) || anyPrefix(key, commonChromePrefixes())) return true;
  if (std::find(panelHeaders.begin(), panelHeaders.end(), key) != panelHeaders.end() || roleLines.contains(key))
    return true;
  return p.clock.search(key) || p.meetingCode.search(key) || p.bareCount.search(key);
}

bool VideoLayoutProfile::isOutOfCall(const Lines& lines) const {
  std::set<std::string> keys;
  for (const auto& line : lines) keys.insert(chromeKey(line.text));
  for (const auto& key : keys)
    if (anyPrefix(key, outOfCallLinePrefixes)) return true;
  int hits = 0;
  for (const auto& key : keys)
    if (outOfCallStrings.contains(key)) ++hits;
  return hits >= std::max(outOfCallMinHits, 1);
}

// ---- names ----

bool VideoLayoutProfile::looksLikeName(std::string_view text) const {
  const std::string t = trimmed(text);
  const auto length = kt::length(t);
  if (length < 2 || length > 48) return false;
  if (patterns().phone.search(t)) return true;
  if (t.find('@') != std::string::npos || uni::lowercased(t).find("http") != std::string::npos ||
      t.find("://") != std::string::npos)
    return false;
  if (t.find_first_of("|=<>{}[]/\\") != std::string::npos) return false;
  if (std::count(t.begin(), t.end(), '(') != std::count(t.begin(), t.end(), ')')) return false;
  const std::string base = trimmed(beforeParenthesis(t));
  const std::u32string scalars = uni::toCodePoints(base);
  if (scalars.empty() || !isLetterScalar(scalars.front())) return false;
  const auto words = kt::splitSpaces(base);
  if (words.empty() || words.size() > 6) return false;
  if (namesRejectNumberWords) {
    for (auto word : words) {
      bool allDigits = true;
      for (auto c : chars(word)) allDigits = allDigits && kt::isNumeric(kt::firstCodePoint(c));
      if (allDigits) return false;
    }
  }
  if (base.ends_with('.') || base.ends_with('?') || base.ends_with('!') || base.find(':') != std::string::npos)
    return false;
  long letters = 0, others = 0;
  for (char32_t c : scalars) {
    if (isLetterScalar(c)) ++letters;
    if (c != U' ') ++others;
  }
  if (others == 0 || static_cast<double>(letters) / others < 0.7) return false;
  return namesAreCapitalized ? isCapitalizedName(t) : true;
}

bool VideoLayoutProfile::isCapitalizedName(std::string_view text) {
  std::vector<std::string> words;
  for (auto piece : kt::splitSpaces(text)) words.emplace_back(kt::trimSet(piece, {"(", ")", ","}));
  if (words.empty()) return false;
  bool hasLongWord = false;
  for (const auto& word : words) {
    const auto cs = chars(word);
    if (cs.empty() || !kt::isLetter(kt::firstCodePoint(cs.front()))) return false;
    if (letterCount(word) == 0) return false;
    if (kt::isLower(kt::firstCodePoint(cs.front())) && !nameParticles().contains(word)) return false;
    if (patterns().lowerBeforeTwoCapitals.search(word)) return false;
    if (letterCount(word) >= 2) hasLongWord = true;
  }
  if (!hasLongWord) return false;
  std::string all;
  for (auto c : chars(text))
    if (kt::isLetter(kt::firstCodePoint(c))) all += c;
  if (kt::length(all) < 4 && all == uni::uppercased(all)) return words.size() > 1;
  return true;
}

bool VideoLayoutProfile::isInitialsOnly(std::string_view text) {
  const std::string t = trimmed(text);
  const auto n = kt::length(t);
  return n >= 2 && n <= 3 && allUppercaseLetters(t);
}

bool VideoLayoutProfile::passesStrictLabelRules(std::string_view text) {
  if (isInitialsOnly(text)) return false;
  for (std::string_view bad : {"\u2026", "...", ",", "+"})
    if (text.find(bad) != std::string_view::npos) return false;
  if (uni::lowercased(text).starts_with("message ")) return false;
  const auto& p = patterns();
  if (p.possessive.search(text) || p.sentence.search(text)) return false;
  if (text.find('?') != std::string_view::npos) return false;
  return !p.loneLowercase.search(text);
}

int VideoLayoutProfile::nameWordCount(std::string_view text) {
  return static_cast<int>(kt::splitSpaces(beforeParenthesis(text)).size());
}

std::string VideoLayoutProfile::strippingSpeakingBars(std::string_view text) {
  const auto match = patterns().speakingBars.firstMatch(text);
  if (!match) return std::string(text);
  int glyphs = 0;
  for (auto c : chars(text.substr(0, match->whole.end)))
    if (!uni::isWhitespace(kt::firstCodePoint(c))) ++glyphs;
  const std::string rest(text.substr(match->whole.end));
  if (glyphs >= 3) return rest;
  if (glyphs == 2 && kt::splitSpaces(rest).size() > 1) return rest;
  return std::string(text);
}

std::string VideoLayoutProfile::strippingAttachedBars(std::string_view text) {
  return afterMatch(text, patterns().attachedBars);
}

std::string VideoLayoutProfile::strippingInitialsBadge(std::string_view text) {
  const auto words = kt::splitSpaces(text);
  if (words.size() < 3) return std::string(text);
  const auto badgeLength = kt::length(words[0]);
  if (badgeLength < 2 || badgeLength > 3 || !allUppercaseLetters(words[0])) return std::string(text);
  std::string initials;
  for (std::size_t i = 1; i < words.size(); ++i) {
    for (auto c : chars(words[i])) {
      if (kt::isLetter(kt::firstCodePoint(c))) {
        initials += uni::uppercased(c);
        break;
      }
    }
  }
  if (!initials.starts_with(words[0])) return std::string(text);
  std::vector<std::string_view> rest(words.begin() + 1, words.end());
  return kt::joined(rest, " ");
}

std::string VideoLayoutProfile::withoutLeadingMarkPiece(std::string_view text) {
  const auto at = text.find(' ');
  if (at == std::string_view::npos) return std::string(text);
  const auto first = text.substr(0, at), second = text.substr(at + 1);
  if (first.empty() || second.empty()) return std::string(text);
  return kt::length(first) < 3 ? std::string(second) : std::string(text);
}

std::string VideoLayoutProfile::tileLabelText(std::string_view raw) const {
  std::string s = strippingSpeakingBars(raw);
  if (tileLabelHasIconGlyph) s = afterMatch(s, patterns().iconGlyph);
  if (strictTileLabels) s = strippingInitialsBadge(strippingAttachedBars(s));
  return s;
}

bool VideoLayoutProfile::isTileLabelName(std::string_view text) const {
  if (strictTileLabels) {
    if (!passesStrictLabelRules(text)) return false;
    const std::string unmarked = withoutLeadingMarkPiece(text);
    if (isChrome(unmarked) || isInitialsOnly(unmarked)) return false;
  }
  if (isChrome(text) || !looksLikeName(text) || parseToast(text)) return false;
  if (nameWordCount(text) < tileLabelMinWords) return false;
  return tileLabelsAreCapitalized ? isCapitalizedName(text) : true;
}

std::vector<VideoTileLabel> VideoLayoutProfile::tileLabels(
    const Lines& lines, const std::optional<cv::Rect2d>& excluding,
    const std::function<double(const cv::Rect2d&)>& backdropLuma) const {
  std::vector<VideoTileLabel> labels;
  for (const auto& line : lines) {
    const auto& box = line.boundingBox;
    if (excluding && !(minX(box) < minX(*excluding) - 0.01)) continue;
    if (box.height < 0.012 || box.height > 0.06 || box.width > 0.35) continue;
    std::string cleaned = tileLabelText(line.text);
    if (!isTileLabelName(cleaned)) continue;
    if (backdropLuma && !(backdropLuma(box) <= 0.5)) continue;
    if (tileLabelsNeedIsolation && !isIsolated(box, lines)) continue;
    labels.push_back({std::move(cleaned), box});
  }
  return labels;
}

bool VideoLayoutProfile::isIsolated(const cv::Rect2d& box, const Lines& lines) {
  const double bandTop = minY(box) - 0.05, bandBottom = maxY(box) + 0.02;
  for (const auto& line : lines) {
    const auto& l = line.boundingBox;
    if (l == box) continue;
    if (!(minX(l) < maxX(box) + 0.015 && maxX(l) > minX(box) - 0.015)) continue;
    const bool above = maxY(l) <= minY(box) + 0.001 && maxY(l) > bandTop;
    const bool below = minY(l) >= maxY(box) - 0.001 && minY(l) < bandBottom;
    if (!above && !below) continue;
    if (letterCount(line.text) > 2) return false;
  }
  return true;
}

cv::Rect2d VideoLayoutProfile::nameStrip(const cv::Rect2d& tile) const {
  const auto& s = tileNameStrip;
  return {tile.x + s.x * tile.width, tile.y + s.y * tile.height, s.width * tile.width, s.height * tile.height};
}

std::optional<std::string> VideoLayoutProfile::speakerName(const Lines& stripLines) const {
  std::optional<RecognizedTextLine> best;
  for (const auto& line : stripLines) {
    RecognizedTextLine cleaned{tileLabelText(line.text), line.boundingBox, line.confidence};
    if (isChrome(cleaned.text) || !looksLikeName(cleaned.text)) continue;
    if (!best) {
      best = std::move(cleaned);
      continue;
    }
    const double e = maxY(cleaned.boundingBox), b = maxY(best->boundingBox);
    if (std::fabs(e - b) > 0.05) {
      if (e > b) best = std::move(cleaned);
    } else if (minX(cleaned.boundingBox) < minX(best->boundingBox)) {
      best = std::move(cleaned);
    }
  }
  if (!best) return std::nullopt;
  return best->text;
}

bool VideoLayoutProfile::isSelfName(std::string_view text) const {
  const std::string lower = uni::lowercased(text);
  if (trimmed(lower) == "you") return true;
  const auto open = lower.rfind('(');
  if (open == std::string::npos) return false;
  std::string word;
  auto isOwnWord = [&] { return word == "me" || word == "you"; };
  for (auto c : chars(std::string_view(lower).substr(open))) {
    if (kt::isLetter(kt::firstCodePoint(c))) {
      word += c;
      continue;
    }
    if (isOwnWord()) return true;
    word.clear();
  }
  return isOwnWord();
}

bool VideoLayoutProfile::isPanelHeader(std::string_view text) const {
  const std::string key = chromeKey(text);
  return std::find(panelHeaders.begin(), panelHeaders.end(), key) != panelHeaders.end();
}

// ---- browser chrome ----

bool VideoLayoutProfile::looksLikeAddress(std::string_view text) { return patterns().address.search(trimmed(text)); }

bool VideoLayoutProfile::containsAddress(std::string_view text) {
  for (auto piece : kt::splitWhitespace(text))
    if (looksLikeAddress(piece)) return true;
  return false;
}

bool VideoLayoutProfile::isWindowToolbar(const RecognizedTextLine& line, const Lines& lines) {
  std::optional<double> lowest, highest;
  for (const auto& other : lines) {
    if (!(maxY(other.boundingBox) <= minY(line.boundingBox) + 0.002)) continue;
    const double mid = midY(other.boundingBox);
    lowest = lowest ? std::min(*lowest, mid) : mid;
    highest = highest ? std::max(*highest, mid) : mid;
  }
  if (!lowest) return true;
  return *highest - *lowest <= 0.015;
}

VideoLayoutProfile::Lines VideoLayoutProfile::callAreaLines(const Lines& lines) const {
  const RecognizedTextLine* bar = nullptr;
  for (const auto& line : lines) {
    if (!(maxY(line.boundingBox) <= 0.2) || !containsAddress(line.text) || !isWindowToolbar(line, lines)) continue;
    if (!bar || maxY(line.boundingBox) > maxY(bar->boundingBox)) bar = &line;
  }
  if (!bar) return lines;
  const double barBottom = maxY(bar->boundingBox);
  double cutoff = barBottom + 0.005;
  std::vector<const RecognizedTextLine*> marks;
  for (const auto& line : lines) {
    const double top = minY(line.boundingBox);
    if (top >= barBottom - 0.002 && top <= barBottom + 0.07) marks.push_back(&line);
  }
  std::vector<const RecognizedTextLine*> biggest;
  for (const auto* m : marks) {
    std::vector<const RecognizedTextLine*> row;
    for (const auto* other : marks)
      if (std::fabs(midY(other->boundingBox) - midY(m->boundingBox)) <= 0.008) row.push_back(other);
    if (row.size() > biggest.size()) biggest = std::move(row);
  }
  if (biggest.size() >= 5) {
    double bottom = maxY(biggest.front()->boundingBox);
    for (const auto* m : biggest) bottom = std::max(bottom, maxY(m->boundingBox));
    cutoff = std::max(cutoff, bottom + 0.005);
  }
  Lines out;
  for (const auto& line : lines)
    if (minY(line.boundingBox) >= cutoff) out.push_back(line);
  return out;
}

// ---- the app's readers ----

std::optional<VideoRosterToast> VideoLayoutProfile::parseToast(std::string_view text) const {
  return toastReader ? toastReader(*this, text) : std::nullopt;
}
std::optional<VideoTileLabel> VideoLayoutProfile::stageName(const Lines& lines) const {
  return stageNameReader ? stageNameReader(*this, lines) : std::nullopt;
}
std::optional<cv::Rect2d> VideoLayoutProfile::microphoneMeterBox(const Lines& lines) const {
  return meterBoxReader ? meterBoxReader(*this, lines) : std::nullopt;
}
bool VideoLayoutProfile::hasCallEvidence(const Lines& lines) const {
  return callEvidenceReader ? callEvidenceReader(*this, lines) : true;
}

// ---- entry ----

std::vector<RecognizedTextLine> sanitizedLines(std::vector<RecognizedTextLine> lines) {
  std::vector<RecognizedTextLine> out;
  out.reserve(lines.size());
  for (auto& line : lines) {
    const auto& b = line.boundingBox;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) continue;
    std::u32string kept;
    for (char32_t c : uni::toCodePoints(line.text))
      if (!uni::isControl(c) || c == U'\n') kept.push_back(c);
    line.text = uni::fromCodePoints(kept);
    cv::Rect2d box = b;
    if (box.width < 0) box = {box.x + box.width, box.y, -box.width, box.height};
    if (box.height < 0) box = {box.x, box.y + box.height, box.width, -box.height};
    line.boundingBox = box;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace murmory::ai
