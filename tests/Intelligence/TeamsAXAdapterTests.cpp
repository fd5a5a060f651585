// The Teams adapter on recorded trees: panel rows and their chips, sections and the lobby, the head
// count kept from the best-counted look, tiles and their speaking marks, the panel's speaking names
// held between roster looks, and the frozen call clock.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Accessibility/TeamsAXAdapter.h"
#include "tests/support/AXFixtureSupport.h"

namespace murmory::ai {
namespace {

using Entry = RosterSnapshot::Entry;
using Role = MeetingRosterTimeline::Role;
using murmory::testing::FadingAXReader;

TeamsAXAdapter makeAdapter() {
  return TeamsAXAdapter(murmory::testing::testSelectors().teams, MeetingRosterConfiguration::standard);
}

TEST(TeamsAXAdapterTest, ReadsRowsChipsSectionsAndTilesOfTheMeetingWindow) {
  auto reader = FadingAXReader::fromFile("teams-call.json");
  auto adapter = makeAdapter();
  EXPECT_TRUE(adapter.needsWebContentAccessibility());

  auto look = adapter.snapshot(reader, 0);
  // The repeated row is read once; the lobby's row is not in the call.
  EXPECT_EQ(look.entries, (std::vector<Entry>{{"Ana Lima (You)", Role::organizer, true, false, false},
                                              {"Bo Chen", Role::guest, false, false, true},
                                              {"Cy Diaz", std::nullopt, false, false, std::nullopt}}));
  EXPECT_TRUE(look.rosterVisible) << "three listed, three counted";
  // A speaking chip and a speaking outline; the panel's speaking row is the same person.
  EXPECT_EQ(look.speakingRawNames, (std::vector<std::string>{"Bo Chen", "Cy Diaz"}));
  EXPECT_TRUE(look.speakingVisible);

  auto tiles = adapter.snapshot(reader, 0.4, false);
  EXPECT_EQ(tiles.entries, (std::vector<Entry>{{"Ana Lima", std::nullopt, true, false, true},
                                               {"Bo Chen", std::nullopt, false, false, std::nullopt},
                                               {"Cy Diaz", std::nullopt, false, false, std::nullopt}}))
      << "the menu's and the chat window's tiles are not read; the shared screen is no tile";
}

TEST(TeamsAXAdapterTest, ThePanelsSpeakingNamesHoldForOneAndAHalfRosterIntervals) {
  auto reader = FadingAXReader::fromFile("teams-call.json");
  auto adapter = makeAdapter();
  adapter.snapshot(reader, 0);
  reader.find("Bo Chen (guest), Speaking, Video on")->attributes.title = "Bo Chen, Video on";
  EXPECT_EQ(adapter.snapshot(reader, 2.9, false).speakingRawNames, (std::vector<std::string>{"Cy Diaz", "Bo Chen"}));
  EXPECT_EQ(adapter.snapshot(reader, 3.1, false).speakingRawNames, (std::vector<std::string>{"Cy Diaz"}));
  adapter.snapshot(reader, 3.2);
  EXPECT_EQ(adapter.snapshot(reader, 3.3, false).speakingRawNames, (std::vector<std::string>{"Cy Diaz", "Bo Chen"}));
  auto panel = reader.find("Participants");
  reader.letGo(panel);
  adapter.snapshot(reader, 4.0);
  reader.bringBack(panel);
  EXPECT_EQ(adapter.snapshot(reader, 4.1, false).speakingRawNames, (std::vector<std::string>{"Cy Diaz"}))
      << "a roster look without a panel clears them";
}

TEST(TeamsAXAdapterTest, AStillCallClockFreezesTheLookAfterSixSeconds) {
  auto reader = FadingAXReader::fromFile("teams-call.json");
  auto adapter = makeAdapter();
  struct Step {
    double time;
    const char* clock;
    bool frozen;
  };
  const Step steps[] = {{0, "04", false}, {6.0, "04", false}, {6.1, "04", true}, {6.5, "05", false}, {12.4, "05", false},
                        {12.6, "05", true}};
  for (const auto& step : steps) {
    reader.find("Weekly meeting | Microsoft Teams")->children[1]->children[1]->attributes.value = step.clock;
    auto look = adapter.snapshot(reader, step.time);
    EXPECT_EQ(look.entries.size(), 3u) << step.time;
    EXPECT_EQ(look.rosterVisible, !step.frozen) << step.time;
    EXPECT_EQ(look.speakingVisible, !step.frozen) << step.time;
    EXPECT_EQ(look.speakingRawNames.empty(), step.frozen) << step.time;
  }
}

TEST(TeamsAXAdapterTest, TheHeadCountIsReplacedOnlyByOneFromAsManySections) {
  FadingAXReader reader{std::string_view(R"json({"windows": [{"role": "AXWindow", "title": "Meeting", "children": [
    {"role": "AXList", "description": "Participants", "children": [
      {"role": "AXGroup", "domIdentifier": "section-a", "description": "In this meeting (3)"},
      {"role": "AXGroup", "domIdentifier": "participant-1", "description": "Ann"},
      {"role": "AXGroup", "domIdentifier": "participant-2", "description": "Ben"},
      {"role": "AXGroup", "domIdentifier": "participant-3", "description": "Cat"},
      {"role": "AXGroup", "domIdentifier": "section-b", "description": "Presenters (2)"},
      {"role": "AXGroup", "domIdentifier": "participant-4", "description": "Dan"},
      {"role": "AXGroup", "domIdentifier": "participant-5", "description": "Eve"}]}]}]})json")};
  auto a = reader.find("In this meeting (3)");
  auto b = reader.find("Presenters (2)");
  auto adapter = makeAdapter();
  EXPECT_TRUE(adapter.snapshot(reader, 0).rosterVisible) << "(5, 2 sections): five listed";
  a->attributes.description = "In this meeting (6)";
  reader.letGo(b);
  EXPECT_TRUE(adapter.snapshot(reader, 2).rosterVisible) << "(6, 1 section) does not replace (5, 2)";
  reader.bringBack(b);
  a->attributes.description = "In this meeting (4)";
  b->attributes.description = "Presenters (3)";
  EXPECT_FALSE(adapter.snapshot(reader, 4).rosterVisible) << "(7, 2 sections) does";
}

TEST(TeamsAXAdapterTest, WithoutAHeadCountTwentyRowsMayBeAScrolledList) {
  for (int rows : {19, 20}) {
    std::string list;
    for (int i = 0; i < rows; ++i)
      list += std::string(i ? "," : "") + R"({"role": "AXGroup", "domIdentifier": "participant-)" + std::to_string(i) +
              R"(", "description": "Person )" + std::string(1, static_cast<char>('A' + i)) + R"("})";
    const std::string tree = R"({"windows": [{"role": "AXWindow", "title": "Meeting", "children": [
      {"role": "AXList", "description": "Participants", "children": [)" + list + "]}]}]}";
    FadingAXReader reader{std::string_view(tree)};
    auto adapter = makeAdapter();
    auto look = adapter.snapshot(reader, 0);
    EXPECT_EQ(look.entries.size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(look.rosterVisible, rows < 20) << rows;
  }
}

TEST(TeamsAXAdapterTest, TheUsersTilePrefixIsCutWhereItsBlindMatchEnds) {
  auto selectors = murmory::testing::testSelectors().teams;
  selectors.selfTilePrefixes = {"Grosse Ansicht:"};
  TeamsAXAdapter adapter(selectors, MeetingRosterConfiguration::standard);
  // "ß" folds to two letters, so the text's prefix is a character shorter than the table's.
  FadingAXReader reader{std::string_view(R"({"windows": [{"role": "AXWindow", "title": "Meeting", "children": [
    {"role": "AXGroup", "title": "Gro\u00dfe Ansicht:Ana Lima, Muted"}]}]})")};
  EXPECT_EQ(adapter.snapshot(reader, 0, false).entries,
            (std::vector<Entry>{{"Ana Lima", std::nullopt, true, false, true}}));
}

}  // namespace
}  // namespace murmory::ai
