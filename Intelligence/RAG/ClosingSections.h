#pragma once
// The one request that asks for all closing sections of a long meeting's summary at once, and the
// reading of its reply back into sections.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Intelligence/SummaryTemplates/ClosingSpec.h"

namespace murmory::ai {

struct ClosingSections {
  struct Parsed {
    std::vector<std::pair<std::string, std::string>> sections;  // heading, text
    std::vector<std::string> missing;
  };
  static std::string prompt(const ClosingSpec& spec, std::string_view actionItems);
  static Parsed parse(std::string_view reply, const ClosingSpec& spec);
  // One reply line read as a heading: the heading and the rest of the line after a colon.
  static std::optional<std::pair<std::string, std::string>> headingLine(std::string_view line,
                                                                        const std::vector<ClosingSpec::Alias>& aliases);
  // Lower-cased and trimmed of " -*." and line breaks, the text says "none".
  static bool saysNone(std::string_view text);
};

}  // namespace murmory::ai
