#include "Intelligence/MeetingRoster/RosterNameNormalizer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using Role = MeetingRosterTimeline::Role;

namespace {

struct Tag {
  enum class Kind { role, me, state };
  Kind kind = Kind::state;
  Role role = Role::participant;
};

Tag roleTag(Role role) { return {Tag::Kind::role, role}; }
const Tag meTag{Tag::Kind::me, Role::participant};
const Tag stateTag{Tag::Kind::state, Role::participant};

using WordSet = std::unordered_set<std::string_view>;

const WordSet& chromeLabels() {
  static const WordSet words{
      "participants", "people",      "attendees",    "contributors", "in this meeting", "in the meeting",
      "in call",      "guests",      "waiting room", "waiting",      "lobby",           "invited",
      "not joined",   "mute",        "unmute",       "mute all",     "unmute all",      "leave",
      "end",          "end meeting", "leave meeting", "chat",        "share",           "share screen",
      "invite",       "more",        "more options", "more actions", "reactions",       "raise hand",
      "lower hand",   "admit",       "admit all",    "close",        "search",          "camera",
      "video",        "mic",         "microphone",   "view",         "record",          "apps",
      "rooms",        "host tools",  "muted",        "unmuted",      "speaking",        "presenting",
      "pinned",       "active speaker"};
  return words;
}

const WordSet& placeholderNames() {
  static const WordSet words{"unknown user", "unknown participant", "unknown", "anonymous", "participant", "guest"};
  return words;
}

const WordSet& pronouns() {
  static const WordSet words{"he",   "him", "his", "she", "her", "hers", "they", "them", "their",
                             "theirs", "ze", "zir", "xe",  "xem", "any", "all",  "ask"};
  return words;
}

using TagTable = std::unordered_map<std::string_view, Tag>;

const TagTable& parenthesisedTags() {
  static const TagTable table = [] {
    TagTable t{{"host", roleTag(Role::host)},           {"co-host", roleTag(Role::cohost)},
               {"cohost", roleTag(Role::cohost)},       {"co host", roleTag(Role::cohost)},
               {"organizer", roleTag(Role::organizer)}, {"organiser", roleTag(Role::organizer)},
               {"guest", roleTag(Role::guest)},         {"external", roleTag(Role::guest)},
               {"unverified", roleTag(Role::guest)},    {"me", meTag},
               {"you", meTag}};
    for (std::string_view word : {"presenter", "presenting", "muted", "unmuted", "speaking", "talking", "pinned"})
      t.emplace(word, stateTag);
    return t;
  }();
  return table;
}

const TagTable& trailingChips() {
  static const TagTable table = [] {
    TagTable t{{"host", roleTag(Role::host)},           {"co-host", roleTag(Role::cohost)},
               {"cohost", roleTag(Role::cohost)},       {"organizer", roleTag(Role::organizer)},
               {"organiser", roleTag(Role::organizer)}, {"guest", roleTag(Role::guest)},
               {"external", roleTag(Role::guest)},      {"unverified", roleTag(Role::guest)}};
    for (std::string_view word :
         {"presenter", "attendee", "muted", "unmuted", "audio muted", "audio unmuted", "computer audio muted",
          "computer audio unmuted", "phone audio muted", "phone audio unmuted", "video on", "video off", "camera on",
          "camera off", "active speaker", "speaking", "presenting", "pinned", "spotlighted", "hand raised",
          "raised hand", "screen sharing", "sharing screen", "on hold", "connecting"})
      t.emplace(word, stateTag);
    return t;
  }();
  return table;
}

bool isInvisible(char32_t c) {
  switch (c) {
    case 0x200B: case 0x200C: case 0x200D: case 0x200E: case 0x200F: case 0x2060: case 0xFEFF:
    case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:
    case 0x2066: case 0x2067: case 0x2068: case 0x2069:
      return true;
    default:
      return false;
  }
}

bool isPhoneCharacter(char32_t c) {
  static constexpr std::u32string_view allowed = U"0123456789+-().*\u2022# ";
  return allowed.find(c) != std::u32string_view::npos;
}

bool isTrimmed(char32_t c) {
  static constexpr std::u32string_view set = U",;-\u2013\u2014\u00B7|";
  return set.find(c) != std::u32string_view::npos || unicode::isWhitespace(c);
}

// A character is a letter or a number by its first scalar (the base of the cluster).
char32_t baseOf(std::string_view character) {
  auto points = unicode::toCodePoints(character);
  return points.empty() ? 0 : points.front();
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string joinWithSpaces(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto piece : pieces) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string collapseSpaces(std::string_view text) { return joinWithSpaces(splitDroppingEmpty(text, ' ')); }

bool hasLetter(std::string_view text) {
  for (char32_t c : unicode::toCodePoints(text))
    if (unicode::isLetter(c)) return true;
  return false;
}

bool endsWithEllipsis(std::string_view text) {
  auto trimmed = unicode::trim(text);
  return trimmed.ends_with("\u2026") || trimmed.ends_with("...");
}

const platform::IcuRegex& countedHeadingPattern() {
  static const platform::IcuRegex pattern(
      "^(participants|people|attendees|panelists|contributors|in this meeting|in the meeting|in call|guests|"
      "waiting room|lobby|invited|not joined)\\s*[\\(\\[]?\\s*\\d+\\s*[\\)\\]]?$|^\\+?\\s*\\d+\\s+more$",
      {.caseInsensitive = true});
  return pattern;
}

const platform::IcuRegex& presentationPattern() {
  static const platform::IcuRegex pattern(
      "\\(presentation\\)$|['\u2019]s? presentation$|^presentation$| is presenting$|^you are presenting$",
      {.caseInsensitive = true});
  return pattern;
}

const platform::IcuRegex& notetakerPattern() {
  static const platform::IcuRegex pattern(
      "\\bnote ?taker\\b|\\bnotetaker\\b|"
      "\\b(otter|fireflies|read|tactiq|fathom|tl;?dv|meetgeek|krisp|bluedot|avoma|sembly)(\\.ai)? "
      "(bot|assistant|notetaker)\\b|"
      "\\bmeeting (bot|assistant)\\b|"
      "^(otter\\.ai|fireflies\\.ai|read\\.ai|fathom|tl;?dv|meetgeek)$|"
      "\\bai (note ?taker|assistant)\\b",
      {.caseInsensitive = true});
  return pattern;
}

const platform::IcuRegex& clockPrefixPattern() {
  static const platform::IcuRegex pattern("^\\d{1,2}:\\d{2}(:\\d{2})?(\\D|$)");
  return pattern;
}
const platform::IcuRegex& hyphenTokenPattern() {
  static const platform::IcuRegex pattern("^[a-z0-9]+(-[a-z0-9]+){2,}$");
  return pattern;
}
const platform::IcuRegex& camelTokenPattern() {
  static const platform::IcuRegex pattern("^[a-z]+[A-Z][A-Za-z0-9]*$");
  return pattern;
}

bool isPronounTag(std::string_view lowered) {
  auto pieces = splitDroppingEmpty(lowered, '/');
  if (pieces.size() < 2) return false;
  return std::all_of(pieces.begin(), pieces.end(),
                     [](std::string_view piece) { return pronouns().contains(unicode::trim(piece)); });
}

struct Stripped {
  std::string rest;
  std::vector<Tag> tags;
};

std::optional<Stripped> trailingParenthesisedTags(std::string_view text) {
  if (!text.ends_with(')')) return std::nullopt;
  auto open = text.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto inner = text.substr(open + 1, text.size() - 1 - (open + 1));
  std::vector<Tag> tags;
  auto pieces = splitDroppingEmpty(inner, ',');
  if (pieces.empty()) return std::nullopt;
  for (auto piece : pieces) {
    auto word = unicode::lowercased(unicode::trim(piece));
    if (isPronounTag(word)) {
      tags.push_back(stateTag);
      continue;
    }
    auto found = parenthesisedTags().find(word);
    if (found == parenthesisedTags().end()) return std::nullopt;
    tags.push_back(found->second);
  }
  return Stripped{unicode::trim(text.substr(0, open)), std::move(tags)};
}

void apply(const Tag& tag, std::optional<Role>& role, bool& isSelf) {
  if (tag.kind == Tag::Kind::role) role = tag.role;
  if (tag.kind == Tag::Kind::me) isSelf = true;
}

std::string trimSet(std::string_view text) {
  auto points = unicode::toCodePoints(text);
  std::size_t begin = 0, end = points.size();
  while (begin < end && isTrimmed(points[begin])) ++begin;
  while (end > begin && isTrimmed(points[end - 1])) --end;
  return unicode::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

bool isRejectedHeadingOrChrome(std::string_view name) {
  auto lower = unicode::lowercased(name);
  return chromeLabels().contains(lower) || RosterNameNormalizer::isCountedHeading(lower);
}

bool equalsYouIgnoringCase(std::string_view name) { return unicode::foldCase(name) == "you"; }

std::string skeleton(std::string_view text) {
  auto folded = unicode::foldCaseAndDiacritics(RosterNameNormalizer::clean(text));
  std::string out;
  std::string last;
  for (const auto& character : unicode::characters(folded)) {
    std::string mapped;
    if (character == "i" || character == "1" || character == "|") {
      mapped = "l";
    } else if (character == "0") {
      mapped = "o";
    } else if (character == "5") {
      mapped = "s";
    } else {
      char32_t base = baseOf(character);
      if (!unicode::isLetter(base) && !unicode::isNumeric(base)) continue;
      mapped = character;
    }
    if (mapped == last) continue;
    out += mapped;
    last = std::move(mapped);
  }
  std::string replaced;
  for (std::size_t i = 0; i < out.size();) {
    if (out.compare(i, 2, "rn") == 0) {
      replaced.push_back('m');
      i += 2;
    } else {
      replaced.push_back(out[i++]);
    }
  }
  return replaced;
}

std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  const auto& shorter = a.size() <= b.size() ? a : b;
  const auto& longer = a.size() <= b.size() ? b : a;
  std::vector<std::size_t> previous(shorter.size() + 1), current(shorter.size() + 1);
  for (std::size_t j = 0; j <= shorter.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= longer.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= shorter.size(); ++j) {
      std::size_t substitution = previous[j - 1] + (longer[i - 1] == shorter[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[shorter.size()];
}

bool withinAllowedEdits(const std::vector<std::string>& cx, const std::vector<std::string>& cy,
                        const MeetingRosterConfiguration& configuration) {
  const auto longest = static_cast<std::int64_t>(std::max(cx.size(), cy.size()));
  std::int64_t allowance = 0;
  if (longest >= configuration.nameTwoEditsFromLength)
    allowance = 2;
  else if (longest >= configuration.nameOneEditFromLength)
    allowance = 1;
  else
    return false;
  const auto difference = static_cast<std::int64_t>(cx.size()) - static_cast<std::int64_t>(cy.size());
  if (difference > allowance || -difference > allowance) return false;
  const auto p = configuration.nameSharedPrefixLength;
  if (p > 0) {
    const auto shared = static_cast<std::size_t>(p);
    if (cx.size() < shared || cy.size() < shared) return false;
    if (!std::equal(cx.begin(), cx.begin() + static_cast<std::ptrdiff_t>(shared), cy.begin())) return false;
  }
  return static_cast<std::int64_t>(editDistance(cx, cy)) <= allowance;
}

std::size_t nonSpaceCount(std::string_view key) {
  std::size_t count = 0;
  for (const auto& character : unicode::characters(key))
    if (character != " ") ++count;
  return count;
}

// Truncated `a` (ends with an ellipsis) compared against the start of `b`'s skeleton.
bool truncatedMatch(const RosterNameNormalizer::ComparableName& a, const RosterNameNormalizer::ComparableName& b,
                    const MeetingRosterConfiguration& configuration) {
  if (!a.truncated) return false;
  const auto count = a.skeleton.size();
  if (b.skeleton.size() < count) return false;
  const std::vector<std::string> start(b.skeleton.begin(), b.skeleton.begin() + static_cast<std::ptrdiff_t>(count));
  return start == a.skeleton || withinAllowedEdits(a.skeleton, start, configuration);
}

}  // namespace

std::string RosterNameNormalizer::clean(std::string_view text) {
  std::u32string kept;
  for (char32_t c : unicode::toCodePoints(unicode::normalizeNFC(text))) {
    if (isInvisible(c)) continue;
    kept.push_back(unicode::isWhitespace(c) ? U' ' : c);
  }
  std::string out = collapseSpaces(unicode::fromCodePoints(kept));
  if (out.ends_with("...")) {
    out = unicode::trim(std::string_view(out).substr(0, out.size() - 3)) + "\u2026";
  } else if (out.ends_with(" \u2026")) {
    out.resize(out.size() - std::string_view(" \u2026").size());
    out += "\u2026";
  }
  return out;
}

std::string RosterNameNormalizer::fold(std::string_view text) {
  std::u32string points = unicode::toCodePoints(unicode::foldCaseAndDiacritics(text));
  for (auto& c : points)
    if (!unicode::isAlphanumeric(c)) c = U' ';
  return unicode::fromCodePoints(points);
}

std::string RosterNameNormalizer::foldedKey(std::string_view text) { return collapseSpaces(fold(clean(text))); }

bool RosterNameNormalizer::isCountedHeading(std::string_view lowered) { return countedHeadingPattern().search(lowered); }

bool RosterNameNormalizer::isPlaceholder(std::string_view name) { return placeholderNames().contains(foldedKey(name)); }

bool RosterNameNormalizer::looksLikePhoneNumber(std::string_view text) {
  auto points = unicode::toCodePoints(text);
  if (!std::all_of(points.begin(), points.end(), isPhoneCharacter)) return false;
  std::size_t numbers = 0;
  bool masked = false;
  for (char32_t c : points) {
    if (unicode::isNumeric(c)) ++numbers;
    if (c == U'*' || c == U'\u2022') masked = true;
  }
  return masked ? numbers >= 2 : numbers >= 7;
}

bool RosterNameNormalizer::isMachineLabel(std::string_view name) {
  auto lower = unicode::lowercased(name);
  if (lower.starts_with("google participant (")) return true;
  if (lower.find("spaces/") != std::string::npos || lower.find("devices/") != std::string::npos) return true;
  auto characters = unicode::characters(name);
  if (std::all_of(characters.begin(), characters.end(),
                  [](const std::string& c) { return unicode::isNumeric(baseOf(c)); }))
    return !looksLikePhoneNumber(name);
  return clockPrefixPattern().search(name) || hyphenTokenPattern().search(name) || camelTokenPattern().search(name);
}

std::optional<RosterNameNormalizer::Normalized> RosterNameNormalizer::normalize(std::string_view rawLabel,
                                                                              bool keepingPlaceholders) {
  std::string name = clean(rawLabel);
  if (name.empty()) return std::nullopt;
  if (isRejectedHeadingOrChrome(name) || presentationPattern().search(name) || notetakerPattern().search(name))
    return std::nullopt;

  std::optional<Role> role;
  bool isSelf = false;
  for (;;) {
    bool strippedTags = false;
    if (auto stripped = trailingParenthesisedTags(name)) {
      name = std::move(stripped->rest);
      for (const auto& tag : stripped->tags) apply(tag, role, isSelf);
      strippedTags = true;
    }
    if (auto comma = name.rfind(','); comma != std::string::npos) {
      auto chip = unicode::lowercased(unicode::trim(std::string_view(name).substr(comma + 1)));
      if (auto found = trailingChips().find(chip); found != trailingChips().end()) {
        name = unicode::trim(std::string_view(name).substr(0, comma));
        apply(found->second, role, isSelf);
        continue;
      }
    }
    if (!strippedTags) break;
  }
  name = trimSet(name);

  if (keepingPlaceholders && isPlaceholder(name))
    return Normalized{std::string(unnamedParticipant), role, false, false};
  if (name.empty()) return std::nullopt;
  if (isRejectedHeadingOrChrome(name) || isPlaceholder(name) || isMachineLabel(name)) return std::nullopt;
  if (equalsYouIgnoringCase(name)) return Normalized{std::string(selfPlaceholder), role, true, false};
  const bool isPhone = looksLikePhoneNumber(name);
  return Normalized{std::move(name), role, isSelf, isPhone};
}

std::optional<std::string> RosterNameNormalizer::nameKey(std::string_view name) {
  auto normalized = normalize(name, false);
  auto key = normalized ? foldedKey(normalized->name) : foldedKey(name);
  if (key.empty()) return std::nullopt;
  return key;
}

RosterNameNormalizer::ComparableName RosterNameNormalizer::comparable(std::string_view name) {
  ComparableName comparable;
  comparable.key = foldedKey(name);
  if (comparable.key.empty()) return comparable;
  comparable.keyHasLetter = hasLetter(comparable.key);
  for (auto word : splitDroppingEmpty(comparable.key, ' ')) comparable.wordSkeletons.push_back(skeleton(word));
  std::sort(comparable.wordSkeletons.begin(), comparable.wordSkeletons.end());
  comparable.skeleton = unicode::characters(skeleton(name));
  comparable.truncated = endsWithEllipsis(name) && nonSpaceCount(comparable.key) >= 4;
  return comparable;
}

bool RosterNameNormalizer::isSamePerson(const ComparableName& a, const ComparableName& b,
                                        const MeetingRosterConfiguration& configuration) {
  if (a.key.empty() || b.key.empty()) return false;
  if (a.key == b.key) return true;
  if (!a.keyHasLetter || !b.keyHasLetter) return false;
  if (a.wordSkeletons == b.wordSkeletons) return true;
  if (a.skeleton.empty() || b.skeleton.empty()) return false;
  if (a.skeleton == b.skeleton) return true;
  if (truncatedMatch(a, b, configuration)) return true;
  if (truncatedMatch(b, a, configuration)) return true;
  return withinAllowedEdits(a.skeleton, b.skeleton, configuration);
}

bool RosterNameNormalizer::isSamePerson(std::string_view a, std::string_view b,
                                        const MeetingRosterConfiguration& configuration) {
  return isSamePerson(comparable(a), comparable(b), configuration);
}

}  // namespace murmory::ai
