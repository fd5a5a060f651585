#pragma once
// The one line format of an action item ("- Owner: task (Due: date)"), the reading of a model's
// action-item answer in all the forms models actually write, and the text rules with which the
// action-item code compares items (fold, tidy, matchKey, taskTokens). Pure functions; word sets
// and patterns are built once and shared read-only, so any thread may call anything.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

// One action item read from a model answer.
struct ParsedActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::string matchKey;  // ActionItemParser::matchKey(owner, text)

  // Stores the three values unchanged and derives the match key from them.
  ParsedActionItem(std::string text, std::optional<std::string> owner = std::nullopt,
                   std::optional<std::string> due = std::nullopt);
  bool operator==(const ParsedActionItem&) const = default;
};

struct ActionItemParser {
  // Stored with a recording's item set; sets built by a lower version are parsed again.
  static constexpr int version = 1;

  // The items of a whole answer in line order, none sharing a match key (the first one wins).
  // "NONE", headings and notes give nothing.
  static std::vector<ParsedActionItem> parse(std::string_view answer);
  // One answer line as an item; none for a blank line, a heading, a note or a line without letters.
  static std::optional<ParsedActionItem> parseLine(std::string_view line);

  // "- ", the owner ("Unassigned" when absent, a placeholder or a no-owner word), ": ", the tidied
  // task, and " (Due: date)" when a usable date is given. No line feed.
  static std::string canonicalLine(std::string_view task, const std::optional<std::string>& owner,
                                   const std::optional<std::string>& due);
  // The identity of an item: folded owner (self words as "you"), "|", folded task.
  static std::string matchKey(const std::optional<std::string>& owner, std::string_view task);
  // The folded words of a task less stop words.
  static std::set<std::string> taskTokens(std::string_view task);
  // Runs of white space become one blank; white space and "-–—:;,." trimmed from both ends.
  static std::string tidy(std::string_view text);
  // Trimmed of white space and quotes/punctuation; none when empty or a placeholder word.
  static std::optional<std::string> cleanedValue(const std::optional<std::string>& value);
  // The comparison form: case and diacritics folded, letters, marks and digits only, other runs
  // one blank, none at either end.
  static std::string fold(std::string_view text);

  static const std::set<std::string>& noOwnerWords();
  static const std::set<std::string>& placeholderWords();  // the empty-value words
  static const std::set<std::string>& selfWords();
  static const std::set<std::string>& stopWords();
};

}  // namespace murmory::ai
