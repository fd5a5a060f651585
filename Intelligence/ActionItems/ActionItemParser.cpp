#include "Intelligence/ActionItems/ActionItemParser.h"

#include <algorithm>

#include "Intelligence/RAG/TranscriptAgent.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

namespace unicode = platform::unicode;
using platform::IcuRegex;

// Trims the given characters (code points) from both ends.
std::string trimCharacters(std::string_view text, std::u32string_view characters) {
  std::u32string points = unicode::toCodePoints(text);
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && characters.find(points[begin]) != std::u32string_view::npos) ++begin;
  while (end > begin && characters.find(points[end - 1]) != std::u32string_view::npos) --end;
  return unicode::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

std::string groupText(std::string_view text, const IcuRegex::Match& match, std::size_t group) {
  if (group == 0 || group > match.groups.size() || !match.groups[group - 1]) return {};
  const auto& span = *match.groups[group - 1];
  return std::string(text.substr(span.begin, span.end - span.begin));
}

std::string removeAll(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

bool holdsLetter(std::string_view text) {
  for (char32_t c : unicode::toCodePoints(text))
    if (unicode::isLetter(c)) return true;
  return false;
}

std::string lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
  }
  return unicode::lowercased(text);
}

// Splits at any of the given ASCII separators, dropping empty pieces.
std::vector<std::string> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

const std::set<std::string>& labelWords() {
  static const std::set<std::string> words = {
      "action", "action item", "action items", "task", "todo", "to do", "next step", "next steps", "follow up",
      "follow-up", "note", "notes", "deadline", "due", "owner", "decision", "important", "reminder", "update",
      "summary", "context", "goal", "priority", "status", "question"};
  return words;
}

const std::set<std::string>& ownerJoinWords() {
  static const std::set<std::string> words = {"you", "me", "and", "&", "/", "unassigned", "team", "we", "everyone", "all"};
  return words;
}

const std::set<std::string>& notNames() {
  static const std::set<std::string> words = {"i",    "it",   "this", "that",    "there",    "they", "he",    "she",
                                              "the",  "a",    "an",   "these",   "those",    "someone",
                                              "somebody", "what", "who", "how",  "when",     "why",  "if",    "please",
                                              "let"};
  return words;
}

const std::set<std::string>& imperativeVerbs() {
  static const std::set<std::string> words = {
      "talk",    "go",      "reach",  "reply",  "write",    "send",     "move",      "speak",  "respond", "listen",
      "add",     "switch",  "return", "get",    "come",     "look",     "refer",     "point",  "link",    "assign",
      "introduce", "explain", "present", "submit", "upload", "report",  "forward",   "escalate", "commit", "push",
      "ship",    "migrate", "deliver", "show",  "give",     "hand",     "email",     "mail",   "post",    "reach out",
      "invite",  "connect", "pass",   "send over", "turn",  "set",      "pin",       "attach", "copy",    "apply"};
  return words;
}

// The answer's patterns, compiled once.
const IcuRegex& bulletPattern() {
  static const IcuRegex re(R"(^(?:[-*•◦]\s+|\d+[.)]\s+))");
  return re;
}
const IcuRegex& checkboxPattern() {
  static const IcuRegex re(R"(^\[[ xX]\]\s*)");
  return re;
}
const IcuRegex& actionPrefixPattern() {
  static const IcuRegex re(R"((?i)^(?:action\s+item|task|todo|to-do)\s*:\s*)");
  return re;
}
const IcuRegex& trailingParenthesisPattern() {
  static const IcuRegex re(R"(\s*\(([^()]*)\)\s*[.;]?\s*$)");
  return re;
}
const IcuRegex& trailingOwnerPattern() {
  static const IcuRegex re(R"((?i)\s*(?:[—–-]|,)\s*(?:owner|assignee)\s*:\s*([^,()]+?)\s*$)");
  return re;
}
const IcuRegex& trailingDuePattern() {
  static const IcuRegex re(R"((?i)\s*(?:[—–-]|,)\s*(?:due|deadline)\s*:\s*([^()]+?)\s*$)");
  return re;
}
const IcuRegex& nameAndColonPattern() {
  static const IcuRegex re(R"(^([^:]{1,40}?)\s*:\s+(.+)$)");
  return re;
}
const IcuRegex& willFormPattern() {
  static const IcuRegex re(
      R"(^(\p{Lu}[\p{L}'’.-]*(?:\s+\p{Lu}[\p{L}'’.-]*){0,2})\s+(will|shall|should|must|needs to|need to|has to|have to|is going to|are going to|to)\s+(.+)$)");
  return re;
}
const IcuRegex& labelledFieldPattern() {
  static const IcuRegex re(
      R"((?i)^\s*(owner|owners|assignee|assigned to|who|due|deadline|due date|by|when)\s*[:\-]\s*(.*?)\s*$)");
  return re;
}

// Cheap tests that a pattern can match at all, so most lines skip most searches: each is implied by
// its pattern (a letter the pattern needs, a character it must start with).
char32_t firstCodePoint(std::string_view text) {
  const auto points = unicode::toCodePoints(unicode::prefixBytes(text, 4));
  return points.empty() ? U'\0' : points.front();
}

bool containsIgnoringAsciiCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool mayStartWithBullet(std::string_view line) {
  const char32_t c = firstCodePoint(line);
  return c == U'-' || c == U'*' || c == U'\u2022' || c == U'\u25E6' || unicode::isDigit(c);
}
bool mayStartWithActionPrefix(std::string_view line) {
  return !line.empty() && ((line[0] | 0x20) == 'a' || (line[0] | 0x20) == 't');
}
bool mayHaveTrailingOwner(std::string_view text) {
  return containsIgnoringAsciiCase(text, "owner") || containsIgnoringAsciiCase(text, "assignee");
}
bool mayHaveTrailingDue(std::string_view text) {
  return containsIgnoringAsciiCase(text, "due") || containsIgnoringAsciiCase(text, "deadline");
}

bool isNote(std::string_view line) {
  const std::string lowered = lower(line);
  static const std::string marker = lower(unicode::trim(TranscriptAgent::leftOutPrefix));
  if (lowered.starts_with(marker)) return true;
  std::u32string kept;
  for (char32_t c : unicode::toCodePoints(lowered))
    if (unicode::isAlphanumeric(c)) kept += c;
  const std::string letters = unicode::fromCodePoints(kept);
  return letters.empty() || letters == "none" || letters == "na" || letters.starts_with("noactionitem") ||
         letters.starts_with("noclearactionitem") || letters.starts_with("therearenoactionitem");
}

struct LabelledFields {
  std::optional<std::string> owner;
  std::optional<std::string> due;
};

std::optional<LabelledFields> labelledFields(std::string_view text) {
  std::optional<LabelledFields> fields;
  for (const auto& piece : splitAt(text, ",;")) {
    const auto match = labelledFieldPattern().firstMatch(piece);
    if (!match) continue;
    if (!fields) fields.emplace();
    const std::string label = lower(groupText(piece, *match, 1));
    std::string value = groupText(piece, *match, 2);
    if (label == "owner" || label == "owners" || label == "assignee" || label == "assigned to" || label == "who") {
      fields->owner = std::move(value);
    } else {
      fields->due = std::move(value);
    }
  }
  return fields;
}

bool looksLikeOwner(std::string_view candidate) {
  const std::string name = unicode::trim(candidate);
  if (name.empty() || unicode::characterCount(name) > 40) return false;
  if (labelWords().count(lower(name))) return false;
  const auto words = splitAt(name, " ,");
  if (words.empty() || words.size() > 4) return false;
  for (const auto& word : words) {
    if (ownerJoinWords().count(lower(word))) continue;
    const auto points = unicode::toCodePoints(word);
    if (points.empty() || !unicode::isUppercaseLetter(points.front())) return false;
    for (char32_t c : points)
      if (unicode::isNumeric(c)) return false;
  }
  return true;
}

bool acceptsWillForm(std::string_view name, std::string_view connector) {
  const auto words = splitAt(name, " ");
  const std::string first = words.empty() ? std::string() : lower(words.front());
  if (notNames().count(first)) return false;
  if (connector == "to") return imperativeVerbs().count(first) == 0;
  return true;
}

std::string raisingFirstCharacter(std::string_view text) {
  const std::string first = unicode::prefixCharacters(text, 1);
  return unicode::uppercased(first) + std::string(text.substr(first.size()));
}

}  // namespace

ParsedActionItem::ParsedActionItem(std::string text, std::optional<std::string> owner, std::optional<std::string> due)
    : text(std::move(text)), owner(std::move(owner)), due(std::move(due)) {
  matchKey = ActionItemParser::matchKey(this->owner, this->text);
}

const std::set<std::string>& ActionItemParser::noOwnerWords() {
  static const std::set<std::string> words = {"unassigned", "none", "nil", "null", "n a", "na", "unknown", "tbd",
                                              "not specified", "unspecified", "not stated", "speaker", "listener",
                                              "owner", "no owner"};
  return words;
}

const std::set<std::string>& ActionItemParser::placeholderWords() {
  static const std::set<std::string> words = {"nil", "none", "null", "n a", "na", "not specified", "unspecified",
                                              "not stated", "unknown", "tbd"};
  return words;
}

const std::set<std::string>& ActionItemParser::selfWords() {
  static const std::set<std::string> words = {"you", "me", "myself", "yourself"};
  return words;
}

const std::set<std::string>& ActionItemParser::stopWords() {
  static const std::set<std::string> words = {"a", "an", "the", "to", "of", "for", "and", "by", "on", "in", "with", "at"};
  return words;
}

std::string ActionItemParser::fold(std::string_view text) {
  // Plain ASCII, the usual answer: folding is lower-casing and letters and digits are [a-z0-9], so
  // the Unicode services are skipped with the same result.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out;
    bool pendingBlank = false;
    for (char c : text) {
      const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
      if ((lowered >= 'a' && lowered <= 'z') || (lowered >= '0' && lowered <= '9')) {
        if (pendingBlank && !out.empty()) out += ' ';
        pendingBlank = false;
        out += lowered;
      } else {
        pendingBlank = true;
      }
    }
    return out;
  }
  const std::string folded = unicode::lowercased(unicode::foldCaseAndDiacritics(text));
  std::u32string out;
  bool pendingBlank = false;
  for (char32_t c : unicode::toCodePoints(folded)) {
    if (unicode::isAlphanumeric(c)) {
      if (pendingBlank && !out.empty()) out += U' ';
      pendingBlank = false;
      out += c;
    } else {
      pendingBlank = true;
    }
  }
  return unicode::fromCodePoints(out);
}

std::string ActionItemParser::tidy(std::string_view text) {
  // Runs of white space (as the regular expressions' \s) become one blank.
  std::u32string collapsed;
  bool inRun = false;
  for (char32_t c : unicode::toCodePoints(text)) {
    if (unicode::isWhitespace(c)) {
      if (!inRun) collapsed += U' ';
      inRun = true;
    } else {
      collapsed += c;
      inRun = false;
    }
  }
  std::string out = unicode::trim(unicode::fromCodePoints(collapsed));
  out = trimCharacters(out, U"-\u2013\u2014:;,.");
  return unicode::trim(out);
}

std::optional<std::string> ActionItemParser::cleanedValue(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string out = unicode::trim(*value);
  out = trimCharacters(out, U"\"'`\u201C\u201D.,;:");
  out = unicode::trim(out);
  if (out.empty() || placeholderWords().count(fold(out))) return std::nullopt;
  return out;
}

std::string ActionItemParser::matchKey(const std::optional<std::string>& owner, std::string_view task) {
  std::string ownerPart = fold(owner.value_or(""));
  if (selfWords().count(ownerPart)) ownerPart = "you";
  return ownerPart + "|" + fold(task);
}

std::set<std::string> ActionItemParser::taskTokens(std::string_view task) {
  std::set<std::string> tokens;
  for (auto& word : splitAt(fold(task), " "))
    if (!stopWords().count(word)) tokens.insert(std::move(word));
  return tokens;
}

std::string ActionItemParser::canonicalLine(std::string_view task, const std::optional<std::string>& owner,
                                            const std::optional<std::string>& due) {
  const auto cleanedOwner = cleanedValue(owner);
  const std::string ownerText =
      (!cleanedOwner || noOwnerWords().count(fold(*cleanedOwner))) ? std::string("Unassigned") : *cleanedOwner;
  std::string line = "- " + ownerText + ": " + tidy(task);
  if (const auto date = cleanedValue(due)) line += " (Due: " + *date + ")";
  return line;
}

std::optional<ParsedActionItem> ActionItemParser::parseLine(std::string_view rawLine) {
  std::string line = unicode::trim(rawLine);
  if (mayStartWithBullet(line)) {
    if (const auto bullet = bulletPattern().firstMatch(line)) line.erase(0, bullet->whole.end);
  }
  if (line.starts_with('[')) {
    if (const auto box = checkboxPattern().firstMatch(line)) line.erase(0, box->whole.end);
  }
  line = removeAll(removeAll(std::move(line), "**"), "__");
  line = unicode::trim(line);
  if (line.empty() || line.front() == '#' || isNote(line)) return std::nullopt;
  if (mayStartWithActionPrefix(line)) {
    if (const auto prefix = actionPrefixPattern().firstMatch(line)) line.erase(0, prefix->whole.end);
  }
  const std::string baseLine = line;
  std::string text = baseLine;
  std::optional<std::string> owner;
  std::optional<std::string> due;

  if (const auto paren = text.find(')') != std::string::npos ? trailingParenthesisPattern().firstMatch(text) : std::nullopt) {
    if (auto fields = labelledFields(groupText(text, *paren, 1))) {
      owner = std::move(fields->owner);
      due = std::move(fields->due);
      text.resize(paren->whole.begin);
    }
  }

  for (int pass = 0; pass < 2; ++pass) {
    if (!owner && mayHaveTrailingOwner(text)) {
      if (const auto match = trailingOwnerPattern().firstMatch(text)) {
        std::string value = groupText(text, *match, 1);
        // A dash-introduced due after a dash-introduced owner ("— owner: Sam — due: Friday") would
        // otherwise end up inside the owner's value: it is the due.
        if (!due && mayHaveTrailingDue(value)) {
          if (const auto inner = trailingDuePattern().firstMatch(value)) {
            due = groupText(value, *inner, 1);
            value.resize(inner->whole.begin);
          }
        }
        owner = std::move(value);
        text.resize(match->whole.begin);
        continue;
      }
    }
    if (!due && mayHaveTrailingDue(text)) {
      if (const auto match = trailingDuePattern().firstMatch(text)) {
        due = groupText(text, *match, 1);
        text.resize(match->whole.begin);
      }
    }
  }

  if (!owner) {
    const auto match = text.find(':') != std::string::npos ? nameAndColonPattern().firstMatch(text) : std::nullopt;
    if (match && looksLikeOwner(groupText(text, *match, 1))) {
      owner = groupText(text, *match, 1);
      text = groupText(text, *match, 2);
    } else if (const auto will = unicode::isUppercaseLetter(firstCodePoint(text)) ? willFormPattern().firstMatch(text)
                                                                                  : std::nullopt;
               will && acceptsWillForm(groupText(text, *will, 1), groupText(text, *will, 2))) {
      owner = groupText(text, *will, 1);
      text = raisingFirstCharacter(groupText(text, *will, 3));
    }
  }

  std::string task = tidy(text);
  if (!holdsLetter(task)) {
    task = tidy(baseLine);
    owner.reset();
    due.reset();
    if (!holdsLetter(task)) return std::nullopt;
  }
  owner = cleanedValue(owner);
  if (owner && noOwnerWords().count(fold(*owner))) owner.reset();
  due = cleanedValue(due);
  return ParsedActionItem(std::move(task), std::move(owner), std::move(due));
}

std::vector<ParsedActionItem> ActionItemParser::parse(std::string_view answer) {
  std::vector<ParsedActionItem> items;
  std::set<std::string> keys;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (end <= start) return;
    if (auto item = parseLine(answer.substr(start, end - start)); item && keys.insert(item->matchKey).second)
      items.push_back(std::move(*item));
  };
  // Line breaks: U+000A to U+000D, U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9); a CR LF pair
  // leaves an empty piece between its two bytes, which is dropped.
  for (std::size_t i = 0; i < answer.size();) {
    std::size_t width = 0;
    const auto byte = static_cast<unsigned char>(answer[i]);
    if (byte >= 0x0A && byte <= 0x0D) {
      width = 1;
    } else if (byte == 0xC2 && i + 1 < answer.size() && static_cast<unsigned char>(answer[i + 1]) == 0x85) {
      width = 2;
    } else if (byte == 0xE2 && i + 2 < answer.size() && static_cast<unsigned char>(answer[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(answer[i + 2]) == 0xA8 || static_cast<unsigned char>(answer[i + 2]) == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    take(i);
    i += width;
    start = i;
  }
  take(answer.size());
  return items;
}

}  // namespace murmory::ai
