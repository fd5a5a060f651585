#include "UI/TextCleaning.h"


#include <array>

#include "Platform/Unicode.h"
#include "Platform/IcuRegex.h"

namespace murmory::ui {

namespace {

const platform::IcuRegex& thinkBlock() {
  static const platform::IcuRegex p(R"(<think>[\s\S]*?</think>)");
  return p;
}
const std::array<const platform::IcuRegex*, 4>& specialTokens() {
  static const platform::IcuRegex a(R"(<\|[^>]+?\|>)");
  static const platform::IcuRegex b(R"(\[/?(INST|SYS|AVAILABLE_TOOLS)\])");
  static const platform::IcuRegex c(R"(</?[sS]>)");
  static const platform::IcuRegex d(R"(<(start|end)_of_turn>)");
  static const std::array<const platform::IcuRegex*, 4> all{&a, &b, &c, &d};
  return all;
}
// Only at the very end of the text: a sentence about the end of a turn is prose.
const platform::IcuRegex& trailingEndOfTurn() {
  static const platform::IcuRegex p(R"(\bend(?:_|\s)+of(?:_|\s)+turn\b[\s.|>]*$)", platform::IcuRegex::Options{.caseInsensitive = true});
  return p;
}
const platform::IcuRegex& titlePrefix() {
  static const platform::IcuRegex p(R"(^\s*(?:[#*\->]+\s*)*(?:\*\*)?title(?:\*\*)?\s*:\s*)", platform::IcuRegex::Options{.caseInsensitive = true});
  return p;
}
const platform::IcuRegex& edgeDecoration() {
  static const platform::IcuRegex p(R"(^[\s#*_`"'“”‘’«»\->]+|[\s*_`"'“”‘’«»]+$)");
  return p;
}
const platform::IcuRegex& noActionItems() {
  static const platform::IcuRegex p(
      R"(^(?:none|n/a|no action items?(?: (?:found|identified|were (?:found|identified|mentioned)))?)[.!]?$)", platform::IcuRegex::Options{.caseInsensitive = true});
  return p;
}

std::string normalizeLineBreaks(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

bool TextCleaning::hasModelArtefact(std::string_view text) {
  if (thinkBlock().search(text)) return true;
  for (const auto* pattern : specialTokens()) {
    if (pattern->search(text)) return true;
  }
  return trailingEndOfTurn().search(text);
}

std::string TextCleaning::stripModelArtefacts(std::string_view text) {
  std::string out = thinkBlock().replaceAll(text, "");
  for (const auto* pattern : specialTokens()) out = pattern->replaceAll(out, "");
  out = trailingEndOfTurn().replaceAll(out, "");
  return platform::unicode::trim(normalizeLineBreaks(std::move(out)));
}

std::optional<std::string> TextCleaning::cleanTitleResponse(std::string_view answer) {
  std::string text = stripModelArtefacts(answer);
  std::string line;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string candidate = platform::unicode::trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!candidate.empty()) {
      line = std::move(candidate);
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Titles are printed and shown everywhere: none keeps the model's control or direction characters.
  line = platform::unicode::displayableText(line, platform::unicode::TextLines::oneLine);
  line = titlePrefix().replaceAll(line, "");
  // Emphasis and quotes may sit inside or outside a final full stop.
  for (int pass = 0; pass < 2; ++pass) {
    line = edgeDecoration().replaceAll(line, "");
    while (!line.empty() && line.back() == '.') line.pop_back();
  }
  line = platform::unicode::trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> TextCleaning::cleanActionItemsResponse(std::string_view answer) {
  std::string text = stripModelArtefacts(answer);
  if (text.empty() || noActionItems().search(text)) return std::nullopt;
  return text;
}

}  // namespace murmory::ui
