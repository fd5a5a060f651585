#pragma once
// What a summary request carries of its template: the request text, the template's instructions
// on their own, and the closing sections' spec.
#include <string>

#include "Intelligence/SummaryTemplates/ClosingSpec.h"
#include "Intelligence/SummaryTemplates/SummaryTemplate.h"

namespace murmory::ai {

struct SummaryBrief {
  static constexpr const char* baseQuery =
      "Provide a comprehensive summary of this meeting including main topics, key decisions, and important points.";

  explicit SummaryBrief(const SummaryTemplate& summaryTemplate);
  static const SummaryBrief& standard();

  std::string query;
  std::string windowFocus;
  ClosingSpec closing;

  std::string closingPrompt() const;
  bool operator==(const SummaryBrief&) const = default;
};

}  // namespace murmory::ai
