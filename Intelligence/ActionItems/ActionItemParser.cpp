#include "Intelligence/ActionItems/ActionItemParser.h"

#include <algorithm>

#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

namespace unicode = platform::unicode;

// Trims the given characters (code points) from both ends.
std::string trimCharacters(std::string_view text, std::u32string_view characters) {
  std::u32string points = unicode::toCodePoints(text);
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && characters.find(points[begin]) != std::u32string_view::npos) ++begin;
  while (end > begin && characters.find(points[end - 1]) != std::u32string_view::npos) --end;
  return unicode::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

}  // namespace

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

std::string ActionItemParser::fold(std::string_view text) {
  const std::string folded = unicode::lowercased(unicode::foldCaseAndDiacritics(text));
  std::string out;
  bool pendingBlank = false;
  for (char32_t c : unicode::toCodePoints(folded)) {
    if (unicode::isLetter(c) || unicode::isDigit(c)) {
      if (pendingBlank && !out.empty()) out += ' ';
      pendingBlank = false;
      out += unicode::fromCodePoints(std::u32string_view(&c, 1));
    } else {
      pendingBlank = true;
    }
  }
  return out;
}

std::string ActionItemParser::tidy(std::string_view text) {
  static const platform::IcuRegex whiteSpace(R"(\s+)");
  std::string out = whiteSpace.replaceAll(text, " ");
  out = unicode::trim(out);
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

std::string ActionItemParser::canonicalLine(std::string_view task, const std::optional<std::string>& owner,
                                            const std::optional<std::string>& due) {
  const auto cleanedOwner = cleanedValue(owner);
  const std::string ownerText =
      (!cleanedOwner || noOwnerWords().count(fold(*cleanedOwner))) ? std::string("Unassigned") : *cleanedOwner;
  std::string line = "- " + ownerText + ": " + tidy(task);
  if (const auto date = cleanedValue(due)) line += " (Due: " + *date + ")";
  return line;
}

namespace {

bool hasLetter(std::string_view text) {
  for (char32_t c : platform::unicode::toCodePoints(text))
    if (platform::unicode::isLetter(c)) return true;
  return false;
}

std::string removeAll(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

bool isNoteLine(std::string_view line) {
  std::string lower = platform::unicode::lowercased(line);
  if (lower.rfind("left out:", 0) == 0) return true;
  std::string alnum;
  for (char32_t c : platform::unicode::toCodePoints(lower))
    if (platform::unicode::isAlphanumeric(c)) alnum += platform::unicode::fromCodePoints(std::u32string(1, c));
  return alnum.empty() || alnum == "none" || alnum == "na" || alnum.rfind("noactionitem", 0) == 0 ||
         alnum.rfind("noclearactionitem", 0) == 0 || alnum.rfind("therearenoactionitem", 0) == 0;
}

}  // namespace

ParsedActionItem::ParsedActionItem(std::string text, std::optional<std::string> owner, std::optional<std::string> due)
    : text(std::move(text)), owner(std::move(owner)), due(std::move(due)) {
  matchKey = ActionItemParser::fold(this->owner.value_or("")) + "|" + ActionItemParser::fold(this->text);
}

std::optional<ParsedActionItem> ActionItemParser::parseLine(std::string_view raw) {
  static const platform::IcuRegex bullet(R"(^(?:[-*\x{2022}\x{25E6}]\s+|\d+[.)]\s+))");
  static const platform::IcuRegex due(R"((?i)\s*\((?:due|deadline|by)\s*:?\s*([^)]*)\)\s*$)");
  static const platform::IcuRegex owner(R"(^([^:]{1,40}?)\s*:\s*(.+)$)");
  std::string line = platform::unicode::trim(raw);
  if (auto m = bullet.firstMatch(line)) line.erase(0, m->whole.end);
  line = platform::unicode::trim(removeAll(removeAll(line, "**"), "__"));
  if (line.empty() || line[0] == '#' || isNoteLine(line)) return std::nullopt;
  std::string text = line;
  std::optional<std::string> dueText;
  if (auto m = due.firstMatch(text)) {
    dueText = text.substr(m->groups[0]->begin, m->groups[0]->end - m->groups[0]->begin);
    text.resize(m->whole.begin);
  }
  std::optional<std::string> ownerText;
  if (auto m = owner.firstMatch(text)) {
    std::string name = text.substr(m->groups[0]->begin, m->groups[0]->end - m->groups[0]->begin);
    if (hasLetter(name) && std::count(name.begin(), name.end(), ' ') < 4) {
      ownerText = name;
      text = text.substr(m->groups[1]->begin);
    }
  }
  std::string task = tidy(text);
  if (!hasLetter(task)) {
    task = tidy(line);
    ownerText.reset();
    dueText.reset();
    if (!hasLetter(task)) return std::nullopt;
  }
  ownerText = cleanedValue(ownerText);
  if (ownerText && noOwnerWords().count(fold(*ownerText))) ownerText.reset();
  return ParsedActionItem(std::move(task), std::move(ownerText), cleanedValue(dueText));
}

}  // namespace murmory::ai
