// The Google Meet adapter on recorded browser trees: the Meet root and its fallback, the panel and
// head count, the video tiles with the user's own, speaking outlines, and speakers paired with the
// names on screen by position when the page shows no tiles.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Accessibility/MeetChromeAXAdapter.h"
#include "tests/support/AXFixtureSupport.h"

namespace murmory::ai {
namespace {

using Entry = RosterSnapshot::Entry;
using Browser = MeetChromeAXAdapter::Browser;
using murmory::testing::FadingAXReader;

MeetChromeAXAdapter makeAdapter(Browser browser = Browser::chromium) {
  return MeetChromeAXAdapter(murmory::testing::testSelectors().meet, MeetingRosterConfiguration::standard, browser);
}

Entry person(std::string name, bool isSelf = false) {
  return Entry{std::move(name), std::nullopt, isSelf, false, std::nullopt};
}

TEST(MeetChromeAXAdapterTest, ReadsPanelHeadCountTilesAndSpeakingFromTheMeetPage) {
  auto reader = FadingAXReader::fromFile("meet-call.json");
  auto adapter = makeAdapter();
  EXPECT_TRUE(adapter.needsWebContentAccessibility());

  auto look = adapter.snapshot(reader, 1.0);
  // The waiting row and the name longer than the table allows are left out.
  EXPECT_EQ(look.entries, (std::vector<Entry>{person("Ana Lima", true), person("Bo Chen")}));
  EXPECT_FALSE(look.rosterVisible) << "the page counts 4 in the call";
  EXPECT_EQ(look.speakingRawNames, (std::vector<std::string>{"Bo Chen"})) << "named by the pin button, not the text";
  EXPECT_TRUE(look.speakingVisible);
  EXPECT_EQ(adapter.knownNames(), (std::vector<std::string>{"Ana Lima", "Bo Chen"}));

  // The tile with two different texts has no name and gives no reading.
  auto tiles = adapter.snapshot(reader, 1.4, false);
  EXPECT_EQ(tiles.entries, (std::vector<Entry>{person("Ana Lima", true), person("Bo Chen")}));
  EXPECT_FALSE(tiles.rosterVisible);

  reader.find("In call (4)")->attributes.value = "In call (2)";
  EXPECT_TRUE(adapter.snapshot(reader, 5.0).rosterVisible) << "as many listed as counted";

  // In Safari only the panel is read.
  auto safari = makeAdapter(Browser::safari);
  EXPECT_FALSE(safari.needsWebContentAccessibility());
  auto safariLook = safari.snapshot(reader, 1.0);
  EXPECT_EQ(safariLook.entries, look.entries);
  EXPECT_TRUE(safariLook.speakingRawNames.empty());
  EXPECT_FALSE(safariLook.speakingVisible);
}

TEST(MeetChromeAXAdapterTest, TheMeetWindowItselfServesWhenItsPageIsNotFound) {
  auto reader = FadingAXReader::fromFile("meet-call.json");
  reader.find("Meet - abc-defg-hij - Chromium")->children[1]->attributes.url = "https://example.com/";
  auto adapter = makeAdapter();
  EXPECT_EQ(adapter.snapshot(reader, 0).entries.size(), 2u);

  reader.find("Meet - abc-defg-hij - Chromium")->attributes.title = "MEET - call";  // lower-cased before the test
  auto upper = makeAdapter();
  EXPECT_EQ(upper.snapshot(reader, 0).entries.size(), 2u);

  reader.find("MEET - call")->attributes.title = "Calendar";
  auto none = makeAdapter();
  EXPECT_EQ(none.snapshot(reader, 7), (RosterSnapshot{7, {}, false, {}, false}));
  reader.find("Calendar")->attributes.title = "Google Meet";
  EXPECT_EQ(none.snapshot(reader, 9.9).entries.size(), 0u) << "a root found missing is kept for the interval";
  EXPECT_EQ(none.snapshot(reader, 10).entries.size(), 2u);
}

TEST(MeetChromeAXAdapterTest, TheUsersTileIsTheSelfContainersTileOrTheContainerItself) {
  struct Case {
    const char* what;
    const char* grid;
    std::vector<Entry> tiles;
  };
  const Case cases[] = {
      {"a tile inside a self container",
       R"({"domClassList": ["self"], "children": [{"domClassList": ["tile"], "children": [{"role": "AXStaticText", "value": "Ana"}]}]})",
       {person("Ana", true)}},
      {"a self container without a tile",
       R"({"domClassList": ["self"], "children": [{"role": "AXStaticText", "value": "You"}]})",
       {person("You", true)}},
      {"nested self containers give one tile",
       R"({"domClassList": ["self"], "children": [{"domClassList": ["self"], "children": [{"role": "AXStaticText", "value": "Ana"}]}]})",
       {person("Ana", true)}},
      {"tile and self class at once: nothing below is walked",
       R"({"domClassList": ["tile", "self"], "children": [{"domClassList": ["tile"], "children": [{"role": "AXStaticText", "value": "Bo"}]}]})",
       {person("Bo", true)}},
      {"a tile with one text found twice",
       R"({"domClassList": ["tile"], "children": [{"role": "AXStaticText", "value": "Bo"}, {"role": "AXStaticText", "value": "Bo"}]})",
       {person("Bo")}},
      {"a button that fits no pattern does not end the search",
       R"({"domClassList": ["tile"], "children": [{"role": "AXButton", "description": "Mute"}, {"role": "AXButton", "description": "More options for Cy"}]})",
       {person("Cy")}},
  };
  for (const auto& c : cases) {
    const std::string tree = std::string(R"({"windows": [{"role": "AXWindow", "title": "Google Meet", "children": [)") +
                             c.grid + "]}]}";
    FadingAXReader reader{std::string_view(tree)};
    auto adapter = makeAdapter();
    auto look = adapter.snapshot(reader, 0, false);
    EXPECT_EQ(look.entries, c.tiles) << c.what;
    EXPECT_TRUE(look.speakingVisible) << c.what;
  }
}

TEST(MeetChromeAXAdapterTest, WithoutTilesSpeakersArePairedWithTheNearestNameOnScreen) {
  auto reader = FadingAXReader::fromFile("meet-speakers.json");
  auto adapter = makeAdapter();
  auto before = adapter.snapshot(reader, 0, false);
  EXPECT_FALSE(before.speakingVisible) << "no names known yet: no labels are searched";

  auto look = adapter.snapshot(reader, 0.4);
  EXPECT_TRUE(look.rosterVisible);
  // Small indicators pair with the nearest label, the large one only with a label inside it; the
  // user's own label and a label too far away name nobody; a name is given once.
  EXPECT_EQ(look.speakingRawNames, (std::vector<std::string>{"bo chen", "Cy Diaz"}));
  EXPECT_TRUE(look.speakingVisible);

  reader.find("bo chen")->attributes.value = "Zed";
  EXPECT_EQ(adapter.snapshot(reader, 1.0, false).speakingRawNames.size(), 2u) << "labels kept while the first stays";
  reader.tree().windows[0]->children[0]->children[1]->frame->x = 1;  // the first label on screen moves
  EXPECT_EQ(adapter.snapshot(reader, 1.2, false).speakingRawNames, (std::vector<std::string>{"Cy Diaz"}));
}

TEST(MeetChromeAXAdapterTest, HeadCountsFollowTheFirstMatchingPrefix) {
  auto adapter = makeAdapter();
  struct Case {
    const char* text;
    std::optional<std::int64_t> count;
  };
  const Case cases[] = {
      {"In call (007)", 7}, {" IN CALL: 5 ", 5}, {"In call 12 people", std::nullopt}, {"In call", std::nullopt},
      {"In call ()", std::nullopt}, {"In call (\xD9\xA3)", std::nullopt}, {"In call 99999999999999999999", std::nullopt},
      {"Call (3)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter.headCount(c.text), c.count) << c.text;

  // The count starts where the blind match of the prefix ends: "ß" folds to two letters.
  auto selectors = murmory::testing::testSelectors().meet;
  selectors.headCountPrefixes = {"Grosse Runde"};
  MeetChromeAXAdapter folded(selectors, MeetingRosterConfiguration::standard, Browser::chromium);
  EXPECT_EQ(folded.headCount("Gro\xC3\x9F" "e Runde 15"), 15);
}

TEST(MeetChromeAXAdapterTest, PanelRowsHonourTheNameLengthAndNamesAreKnownOnce) {
  FadingAXReader reader{std::string_view(R"({"windows": [{"role": "AXWindow", "title": "Google Meet", "children": [
    {"role": "AXList", "description": "Participants", "children": [
      {"role": "AXGroup", "description": "Abcdefghijkl"}, {"role": "AXGroup", "description": "Abcdefghijklm"},
      {"role": "AXGroup", "description": "YOU"}, {"role": "AXGroup", "description": "Abcdefghijkl"}]}]}]})")};
  auto adapter = makeAdapter();
  auto look = adapter.snapshot(reader, 0);
  EXPECT_EQ(look.entries, (std::vector<Entry>{person("Abcdefghijkl"), person("YOU"), person("Abcdefghijkl")}));
  EXPECT_EQ(adapter.knownNames(), (std::vector<std::string>{"Abcdefghijkl"})) << "once, and never a self label";
}

}  // namespace
}  // namespace murmory::ai
