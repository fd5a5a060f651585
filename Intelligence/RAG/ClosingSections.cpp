#include "Intelligence/RAG/ClosingSections.h"

#include <set>

#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

constexpr std::string_view intro = "These are summaries of each topic of one meeting, in order. ";

std::string_view trimChars(std::string_view text, std::string_view chars) {
  auto b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

std::string countPhrase(std::size_t n) {
  static const char* words[] = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
  if (n == 1) return "one section";
  return std::string(words[std::min<std::size_t>(n, 10)]) + " sections";
}

}  // namespace

std::string ClosingSections::prompt(const ClosingSpec& spec, std::string_view actionItems) {
  std::string text(intro);
  if (spec.usesStandardHeadings()) {
    text +=
        "Write exactly three sections, each starting with its own heading line, in this order:\n## Overview\n3 to 6 "
        "bullet points: what the meeting was about and the main threads.\n## Key Decisions\nOne bullet per decision "
        "actually made, saying who made it where that's clear. If none were made, write only: None.\n## Outcomes & "
        "Next Steps\nWho will do what, and by when where that's said, one bullet each. If there are none, write "
        "only: None.\nDo not invent content. No other text.";
    if (!spec.instructions.empty()) text += "\n\nAlso: " + spec.instructions;
    if (!actionItems.empty()) {
      text += "\n\nAction items found in the meeting. Use them for Outcomes & Next Steps; don't repeat them under "
              "Overview:\n";
      text += actionItems;
    }
    return text;
  }
  text += "Write exactly " + countPhrase(spec.headings.size()) +
          ", each starting with its own heading line, in this order:\n";
  for (std::size_t i = 0; i < spec.headings.size(); ++i) {
    if (i > 0) text += "\n";
    text += "## " + spec.headings[i];
  }
  text += "\nUnder each heading, short bullet points. If there is nothing for a section, write only: None.";
  if (!spec.instructions.empty()) text += "\n" + spec.instructions;
  text += "\nDo not invent content. No other text.";
  if (!actionItems.empty()) {
    text += "\n\nAction items found in the meeting, for context. Use them where a section asks for tasks or next "
            "steps:\n";
    text += actionItems;
  }
  return text;
}

std::optional<std::pair<std::string, std::string>> ClosingSections::headingLine(
    std::string_view line, const std::vector<ClosingSpec::Alias>& aliases) {
  std::string_view t = trimChars(line, " \t");
  if (t.substr(0, 2) == "* " || t.substr(0, 2) == "- ") return std::nullopt;
  auto lead = t.find_first_not_of("#*_ ");
  t = lead == std::string_view::npos ? std::string_view{} : t.substr(lead);
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits > 0 && digits < t.size() && (t[digits] == '.' || t[digits] == ')')) t = trimChars(t.substr(digits + 1), " \t");
  std::string_view headingPart = t;
  std::string_view rest;
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    headingPart = t.substr(0, colon);
    rest = t.substr(colon + 1);
  }
  std::string key = unicode::lowercased(trimChars(headingPart, "#*_ "));
  for (const auto& alias : aliases)
    if (alias.names.count(key)) return std::make_pair(alias.heading, std::string(trimChars(rest, "#*_ ")));
  return std::nullopt;
}

bool ClosingSections::saysNone(std::string_view text) {
  std::string lower = unicode::lowercased(text);
  return trimChars(lower, " -*.\n\r") == "none";
}

ClosingSections::Parsed ClosingSections::parse(std::string_view reply, const ClosingSpec& spec) {
  struct Group {
    std::string heading;
    std::vector<std::string> lines;
  };
  std::vector<Group> groups;
  std::size_t start = 0;
  while (start <= reply.size()) {
    auto end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    if (auto heading = headingLine(line, spec.aliases)) {
      if (!groups.empty() && groups.back().heading == heading->first) {
        if (!heading->second.empty()) groups.back().lines.push_back(heading->second);
      } else {
        Group group{heading->first, {}};
        if (!heading->second.empty()) group.lines.push_back(heading->second);
        groups.push_back(std::move(group));
      }
    } else if (!groups.empty()) {
      groups.back().lines.emplace_back(line);
    }
    if (end == reply.size()) break;
    start = end + 1;
  }
  Parsed parsed;
  std::set<std::string> seen;
  for (const auto& group : groups) {
    if (seen.count(group.heading)) continue;
    std::string joined;
    for (std::size_t i = 0; i < group.lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += group.lines[i];
    }
    std::string text = unicode::trim(joined);
    if (text.empty()) continue;
    seen.insert(group.heading);
    if (saysNone(text)) continue;
    parsed.sections.emplace_back(group.heading, std::move(text));
  }
  for (const auto& heading : spec.headings)
    if (!seen.count(heading)) parsed.missing.push_back(heading);
  return parsed;
}

}  // namespace murmory::ai
