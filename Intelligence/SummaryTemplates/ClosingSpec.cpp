#include "Intelligence/SummaryTemplates/ClosingSpec.h"

#include "Intelligence/RAG/SummaryDocument.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const std::vector<ClosingSpec::Alias>& standardAliases() {
  static const std::vector<ClosingSpec::Alias> aliases{
      {"Overview", {"overview"}},
      {"Key Decisions", {"key decisions", "decisions"}},
      {"Outcomes & Next Steps", {"outcomes & next steps", "outcomes and next steps", "next steps", "outcomes"}},
  };
  return aliases;
}

}  // namespace

ClosingSpec::ClosingSpec(std::vector<std::string> headingList, const std::string& extra)
    : headings(std::move(headingList)), instructions(platform::unicode::trim(extra)) {
  if (headings == SummaryDocument::closingHeadings()) {
    aliases = standardAliases();
    return;
  }
  for (const auto& heading : headings) {
    std::string lower = platform::unicode::lowercased(heading);
    aliases.push_back({heading, {lower, replaceAll(lower, " & ", " and "), replaceAll(lower, " and ", " & ")}});
  }
}

const ClosingSpec& ClosingSpec::standard() {
  static const ClosingSpec spec(SummaryDocument::closingHeadings(), "");
  return spec;
}

bool ClosingSpec::usesStandardHeadings() const { return headings == SummaryDocument::closingHeadings(); }

}  // namespace murmory::ai
