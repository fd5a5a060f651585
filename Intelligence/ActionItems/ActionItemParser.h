#pragma once
// The one line format of an action item ("- Owner: task (Due: date)") and the cleaning its parts
// go through: what the action-item parser reads back.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace murmory::ai {

// One action item read from an answer line. `matchKey` (folded owner and task) is what recognises
// the same item across answers.
struct ParsedActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::string matchKey;
  ParsedActionItem(std::string text, std::optional<std::string> owner, std::optional<std::string> due);
};

struct ActionItemParser {
  // "- ", the owner ("Unassigned" when absent, a placeholder or a no-owner word), ": ", the tidied
  // task, and " (Due: date)" when a usable date is given. No line feed.
  static std::string canonicalLine(std::string_view task, const std::optional<std::string>& owner,
                                   const std::optional<std::string>& due);
  // Runs of white space become one blank; white space and "-–—:;,." trimmed from both ends.
  static std::string tidy(std::string_view text);
  // Trimmed of white space and quotes/punctuation; none when empty or a placeholder word.
  static std::optional<std::string> cleanedValue(const std::optional<std::string>& value);
  // The comparison form: case and diacritics folded, letters and digits only, other runs one blank.
  static std::string fold(std::string_view text);
  static const std::set<std::string>& noOwnerWords();
  // One answer line read as an action item ("Owner: task (Due: date)", bullet optional); none for a
  // blank line, a heading, a note such as "None" or "Left out: ...", or a line without letters.
  static std::optional<ParsedActionItem> parseLine(std::string_view line);
  static const std::set<std::string>& placeholderWords();
};

}  // namespace murmory::ai
