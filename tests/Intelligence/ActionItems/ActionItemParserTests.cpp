#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Intelligence/ActionItems/ActionItem.h"
#include "Intelligence/ActionItems/ActionItemParser.h"

namespace murmory::ai {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

struct LineCase {
  std::string line;
  std::string text;
  Opt owner;
  Opt due;

  friend void PrintTo(const LineCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.line); }
};

class ActionItemParserLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ActionItemParserLineTest, ReadsTaskOwnerAndDue) {
  const auto& c = GetParam();
  const auto item = ActionItemParser::parseLine(c.line);
  ASSERT_TRUE(item.has_value()) << c.line;
  EXPECT_EQ(item->text, c.text) << c.line;
  EXPECT_EQ(item->owner, c.owner) << c.line;
  EXPECT_EQ(item->due, c.due) << c.line;
  EXPECT_EQ(item->matchKey, ActionItemParser::matchKey(c.owner, c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ActionItemParserLineTest,
    ::testing::Values(
        LineCase{"- [x] **Sam**: Send the deck (Due: Friday)", "Send the deck", "Sam", "Friday"},
        LineCase{"- Sam: Send the deck (Due: Friday).", "Send the deck", "Sam", "Friday"},
        LineCase{"1. Action item: Sam will send the deck", "Send the deck", "Sam", nullopt},
        LineCase{"Sam Lee to update the roadmap", "Update the roadmap", "Sam Lee", nullopt},
        LineCase{"Sam Lee should review the budget", "Review the budget", "Sam Lee", nullopt},
        LineCase{"Talk to Sam about the budget", "Talk to Sam about the budget", nullopt, nullopt},
        LineCase{"Reach out to the vendor", "Reach out to the vendor", nullopt, nullopt},
        LineCase{"It will be done by Friday", "It will be done by Friday", nullopt, nullopt},
        LineCase{"Sam and Priya will draft the memo", "Sam and Priya will draft the memo", nullopt, nullopt},
        LineCase{"Send the deck — due: Friday — owner: Sam", "Send the deck", "Sam", "Friday"},
        LineCase{"Send the deck, owner: Sam, due: Friday, 5pm", "Send the deck", "Sam", "Friday, 5pm"},
        // The owner field no longer swallows a dash-introduced due after it.
        LineCase{"Send the deck — owner: Sam — due: Friday", "Send the deck", "Sam", "Friday"},
        LineCase{"Send the deck - owner: Jean-Luc - deadline: next week", "Send the deck", "Jean-Luc", "next week"},
        LineCase{"Priya and Tom: Review the draft (by: next week)", "Review the draft", "Priya and Tom", "next week"},
        LineCase{"Send the deck (owner: Unassigned)", "Send the deck", nullopt, nullopt},
        LineCase{"Unassigned: Draft the memo (Due: TBD)", "Draft the memo", nullopt, nullopt},
        LineCase{"Send the deck (see notes)", "Send the deck (see notes)", nullopt, nullopt},
        LineCase{"Task: Sam: Book the room", "Book the room", "Sam", nullopt},
        LineCase{"Me: book the room", "book the room", "Me", nullopt},
        LineCase{"Sam: 123", "Sam: 123", nullopt, nullopt},
        LineCase{"Dana should: share notes", "Dana should: share notes", nullopt, nullopt},
        LineCase{"Q3 Report: due soon", "Q3 Report: due soon", nullopt, nullopt},
        LineCase{"* TODO: ship it (owner: \"Ana\"; due: `Monday`)", "ship it", "Ana", "Monday"}));

TEST(ActionItemParserTest, LinesThatAreNoItems) {
  for (const char* line : {"", "   ", "# Action items", "NONE", "None.", "N/A", "No action items.", "No clear action items",
                           "There are no action items", "Left out: small talk", "LEFT OUT: 10:00-12:00", "---"})
    EXPECT_EQ(ActionItemParser::parseLine(line), nullopt) << line;
}

TEST(ActionItemParserTest, ParseKeepsTheFirstOfEachKeyInLineOrder) {
  const auto items = ActionItemParser::parse("- Sam: Send the deck\r\n- Sam: send the deck!\nNONE\u2028- Priya: Book the room");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "Send the deck");
  EXPECT_EQ(items[0].matchKey, "sam|send the deck");
  EXPECT_EQ(items[1].owner, "Priya");
  EXPECT_TRUE(ActionItemParser::parse("NONE").empty());
  EXPECT_TRUE(ActionItemParser::parse("# Heading\n\nN/A\n").empty());
}

TEST(ActionItemParserTest, TextRules) {
  EXPECT_EQ(ActionItemParser::fold("Café — Q3 Report!"), "cafe q3 report");
  EXPECT_EQ(ActionItemParser::tidy("  - Send   the deck; "), "Send the deck");
  EXPECT_EQ(ActionItemParser::taskTokens("Send the Q3 report to Sam"),
            (std::set<std::string>{"send", "q3", "report", "sam"}));
  EXPECT_EQ(ActionItemParser::matchKey(nullopt, "Send it"), "|send it");
  EXPECT_EQ(ActionItemParser::matchKey("Myself", "Book the room"), "you|book the room");
  EXPECT_EQ(ActionItemParser::canonicalLine("send deck.", nullopt, "Friday"), "- Unassigned: send deck (Due: Friday)");
  EXPECT_EQ(ActionItemParser::canonicalLine("Send deck", "Speaker", nullopt), "- Unassigned: Send deck");
  EXPECT_EQ(ActionItemParser::canonicalLine("Send deck", "Sam", "n/a"), "- Sam: Send deck");
}

TEST(ActionItemRecordTest, StatusTextsRoundTrip) {
  struct Case {
    std::string stored;
    ActionItem::Status status;
    std::string written;
  };
  for (const auto& c : std::vector<Case>{{"open", ActionItem::Status::open, "open"},
                                         {"done", ActionItem::Status::done, "done"},
                                         {"dismissed", ActionItem::Status::dismissed, "dismissed"},
                                         {"Done", ActionItem::Status::open, "open"},
                                         {"", ActionItem::Status::open, "open"}}) {
    db::ActionItemRow row{7, 3, 1, "Send", "Sam", "Friday", c.stored, false, platform::Date{}, "sam|send", true};
    const ActionItem item(row);
    EXPECT_EQ(item.status, c.status) << c.stored;
    auto back = item.row();
    EXPECT_EQ(back.status, c.written);
    back.status = row.status;
    EXPECT_EQ(back, row);
  }
  ActionItem dismissed;
  dismissed.status = ActionItem::Status::dismissed;
  EXPECT_FALSE(dismissed.isDone());
  ActionItem chosen = dismissed;
  chosen.mineOverride = false;
  EXPECT_NE(chosen, dismissed);
}

}  // namespace
}  // namespace murmory::ai
