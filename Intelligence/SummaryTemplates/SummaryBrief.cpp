#include "Intelligence/SummaryTemplates/SummaryBrief.h"

#include "Intelligence/RAG/ClosingSections.h"
#include "Intelligence/RAG/SummaryDocument.h"

namespace murmory::ai {

namespace {

std::string queryOf(const SummaryTemplate& t) {
  std::string query = SummaryBrief::baseQuery;
  if (!t.instructions().empty()) query += "\n\n" + t.instructions();
  if (!t.sections().empty()) {
    query += "\n\nWrite the summary under exactly these headings, in this order, each on its own line:\n";
    for (std::size_t i = 0; i < t.sections().size(); ++i) {
      if (i > 0) query += "\n";
      query += "## " + t.sections()[i];
    }
    query += "\nUnder a heading with nothing to put in it, write only: None.";
  }
  return query;
}

}  // namespace

SummaryBrief::SummaryBrief(const SummaryTemplate& t)
    : query(queryOf(t)),
      windowFocus(t.instructions()),
      closing(t.sections().empty() ? SummaryDocument::closingHeadings() : t.sections(), t.instructions()) {}

const SummaryBrief& SummaryBrief::standard() {
  static const SummaryBrief brief(SummaryTemplate::defaultTemplate());
  return brief;
}

std::string SummaryBrief::closingPrompt() const { return ClosingSections::prompt(closing, ""); }

}  // namespace murmory::ai
