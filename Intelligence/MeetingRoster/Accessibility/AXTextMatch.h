#pragma once
// The few ways the meeting-app adapters compare what an app shows with their selector lists, all
// without a locale: blind to case and diacritics (equal, contained, at the start), or exact (roles,
// DOM identifiers and classes). Entries are tried in list order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AccessibilityElement.h"
#include "Platform/Unicode.h"

namespace murmory::ai::axmatch {

using List = std::vector<std::string>;

inline bool equalsAny(std::string_view text, const List& list) {
  for (const auto& entry : list)
    if (platform::unicode::foldedEquals(text, entry)) return true;
  return false;
}
// A text that is present and equal to an entry.
inline bool presentAndEqualsAny(const std::optional<std::string>& text, const List& list) {
  return text && equalsAny(*text, list);
}

inline bool containsAny(std::string_view text, const List& list) {
  for (const auto& entry : list)
    if (platform::unicode::foldedContains(text, entry)) return true;
  return false;
}

inline bool startsWithAny(std::string_view text, const List& list) {
  for (const auto& entry : list)
    if (platform::unicode::foldedStartsWith(text, entry)) return true;
  return false;
}

// Where the first entry that starts the text ends in it (bytes); none when no entry does.
inline std::optional<std::size_t> firstPrefixEnd(std::string_view text, const List& list) {
  for (const auto& entry : list) {
    if (platform::unicode::foldCaseAndDiacritics(entry).empty()) continue;
    if (auto end = platform::unicode::foldedPrefixEnd(text, entry)) return end;
  }
  return std::nullopt;
}

inline bool isOneOf(const std::optional<std::string>& text, const List& list) {
  if (!text) return false;
  for (const auto& entry : list)
    if (*text == entry) return true;
  return false;
}

inline bool hasClass(const platform::AXElementAttributes& attributes, const List& classes) {
  for (const auto& name : attributes.domClassList)
    for (const auto& wanted : classes)
      if (name == wanted) return true;
  return false;
}

inline bool startsExactly(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

// The pieces of a comma-separated text, each trimmed; empty pieces between commas are dropped
// before trimming, so a piece of spaces only stays as an empty piece.
inline std::vector<std::string> commaPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) pieces.push_back(platform::unicode::trim(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return pieces;
}

}  // namespace murmory::ai::axmatch
