#include "Intelligence/ActionItems/ActionItemParser.h"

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

}  // namespace murmory::ai
