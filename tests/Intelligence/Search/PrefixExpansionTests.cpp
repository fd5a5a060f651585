#include <gtest/gtest.h>

#include <map>

#include "Intelligence/Search/PrefixExpansion.h"

namespace murmory::ai {
namespace {

using Strings = std::vector<std::string>;

// Which terms a search takes whole, from what each would reach in the index (words, rows), with
// bounds of 10 words and 100 rows a term and 150 rows a query; the transcript index keeps prefix
// lists of 3 and 4 characters.
TEST(PrefixExpansionTest, TermsArePrefixesCheapestFirstWithinTheirBounds) {
  const std::map<std::string, db::PrefixReach> index{
      {"budget", {2, 40, false}},  {"review", {3, 90, false}},  {"roadmap", {1, 60, false}},
      {"plann", {11, 30, true}},   {"invoice", {4, 101, true}}, {"zzzzz", {0, 0, false}},
  };
  const PrefixExpansion::Bounds bounds{10, 100, 150};
  const struct {
    const char* name;
    Strings terms;
    PrefixExpansion::Bounds bounds;
    PrefixExpansion::Plan expected;
  } cases[] = {
      {"within every bound", {"budget", "roadmap"}, bounds, {}},
      {"the index's own lengths cost nothing", {"ter", "budg", "q3"}, bounds, {}},
      {"too many words", {"plann", "budget"}, bounds, {{"plann"}, {"plann"}, {}}},
      {"too many rows", {"invoice"}, bounds, {{"invoice"}, {"invoice"}, {}}},
      // 40 + 60 fit in 150; review's 90 would not, though it comes first.
      {"cheapest first", {"review", "budget", "roadmap"}, bounds, {{"review"}, {}, {"review"}}},
      {"nothing reached costs nothing", {"zzzzz", "review", "roadmap"}, bounds, {}},
      {"a pasted page counts nothing", {"budget", "ter"}, {}, {{"budget"}, {}, {}}},
  };
  for (const auto& c : cases) {
    Strings asked;
    const auto reach = [&](const std::string& term, std::int64_t mostWords, std::int64_t mostRows) {
      asked.push_back(term);
      EXPECT_EQ(mostWords, c.bounds.wordsPerTerm);
      EXPECT_EQ(mostRows, std::min(c.bounds.rowsPerTerm, c.bounds.rowsPerQuery));
      return index.at(term);
    };
    EXPECT_EQ(PrefixExpansion::plan(c.terms, 3, {3, 4}, c.bounds, reach), c.expected) << c.name;
    for (const auto& term : asked) EXPECT_GE(term.size(), 5u) << c.name;
    if (c.bounds.rowsPerQuery == 0) {
      EXPECT_TRUE(asked.empty()) << c.name;
    }
  }
}

// Only the terms an expression keeps are counted: a pasted page's thousands are never looked up.
TEST(PrefixExpansionTest, OnlyTheTermsAnExpressionKeepsAreCounted) {
  Strings terms;
  for (int i = 0; i < 40; ++i) terms.push_back("term" + std::to_string(100 + i));
  int asked = 0;
  const auto reach = [&](const std::string&, std::int64_t, std::int64_t) {
    ++asked;
    return db::PrefixReach{1, 1, false};
  };
  EXPECT_TRUE(PrefixExpansion::plan(terms, 3, {3, 4}, {10, 100, 1000}, reach).whole.empty());
  EXPECT_EQ(asked, 16);
}

}  // namespace
}  // namespace murmory::ai
