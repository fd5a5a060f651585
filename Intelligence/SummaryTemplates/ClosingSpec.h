#pragma once
// The closing sections of a summary: the headings to write, a template's extra instructions, and
// the names under which each heading is recognised in a model's reply.
#include <set>
#include <string>
#include <vector>

namespace murmory::ai {

struct ClosingSpec {
  struct Alias {
    std::string heading;
    std::set<std::string> names;  // lower-case
    bool operator==(const Alias&) const = default;
  };

  std::vector<std::string> headings;
  std::string instructions;
  std::vector<Alias> aliases;

  ClosingSpec(std::vector<std::string> headings, const std::string& instructions);
  static const ClosingSpec& standard();
  bool usesStandardHeadings() const;
  bool operator==(const ClosingSpec&) const = default;
};

}  // namespace murmory::ai
