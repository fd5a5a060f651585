// The Zoom adapter on recorded trees: the participant panel (headers, waiting room, invite rows,
// self, speaking and mute marks), completeness from header and title counts, the video tiles'
// texts, and the caching of found containers.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Accessibility/ZoomAXAdapter.h"
#include "tests/support/AXFixtureSupport.h"

namespace murmory::ai {
namespace {

using Entry = RosterSnapshot::Entry;
using murmory::testing::FadingAXReader;

ZoomAXAdapter makeAdapter() {
  return ZoomAXAdapter(murmory::testing::testSelectors().zoom, MeetingRosterConfiguration::standard);
}

Entry entry(std::string name, bool isSelf, std::optional<bool> isMuted) {
  return Entry{std::move(name), std::nullopt, isSelf, false, isMuted};
}

TEST(ZoomAXAdapterTest, ReadsThePanelAndTheTilesOfTheMeetingWindow) {
  auto reader = FadingAXReader::fromFile("zoom-meeting.json");
  auto adapter = makeAdapter();

  auto look = adapter.snapshot(reader, 10.0);
  EXPECT_EQ(look.time, 10.0);
  // Headers, the invite row and the waiting room's rows are no people; "Cy Diaz (12)" is one.
  EXPECT_EQ(look.entries, (std::vector<Entry>{entry("Ana Lima (Host, Me)", true, false),
                                              entry("Bo Chen (talking)", false, true), entry("Cy Diaz (12)", false, {})}));
  EXPECT_FALSE(look.rosterVisible) << "the header announces 4, the panel lists 3";
  EXPECT_EQ(look.speakingRawNames, (std::vector<std::string>{"Bo Chen", "Bo Chen (talking)"}));
  EXPECT_TRUE(look.speakingVisible);

  // Without the roster the tiles list the people: the chat window's tile is never read, the two
  // tiles of Bo Chen are one, and a button tile without its prefix is searched into.
  auto tilesOnly = adapter.snapshot(reader, 10.4, false);
  EXPECT_EQ(tilesOnly.entries, (std::vector<Entry>{entry("Ana Lima", false, false), entry("Bo Chen", false, true),
                                                   entry("Cy Diaz", false, true)}));
  EXPECT_FALSE(tilesOnly.rosterVisible);
  EXPECT_EQ(tilesOnly.speakingRawNames, (std::vector<std::string>{"Bo Chen"}));
  EXPECT_TRUE(tilesOnly.speakingVisible);
}

TEST(ZoomAXAdapterTest, ThePanelIsCompleteWhenItListsAsManyAsItsHeadersOrElseItsWindowTitleAnnounce) {
  struct Case {
    const char* inCallHeader;
    std::optional<const char*> countedHeader;  // none: the header row is gone
    const char* windowTitle;
    bool complete;
  };
  const Case cases[] = {
      {"In call", "Participants (4)", "Zoom Meeting", false},
      {"In call", "Participants (3)", "Participants (9)", true},  // headers decide over the title
      {"In call (2)", "Participants (1)", "Zoom Meeting", true},   // 2 + 1
      {"In call (2)", "Participants (2)", "Zoom Meeting", false},
      {"In call", std::nullopt, "Participants (4)", false},
      {"In call", std::nullopt, "PARTICIPANTS (3)", true},
      {"In call", std::nullopt, "Zoom Meeting", true},  // nothing announced: any listed row will do
      {"In call (9223372036854775807)", "Participants (1)", "Zoom Meeting", false},  // the total saturates
  };
  for (const auto& c : cases) {
    auto reader = FadingAXReader::fromFile("zoom-meeting.json");
    reader.find("In call")->attributes.value = c.inCallHeader;
    auto header = reader.find("Participants (4)");
    if (c.countedHeader) {
      header->attributes.value = *c.countedHeader;
    } else {
      reader.letGo(header);
    }
    reader.find("Zoom Meeting")->attributes.title = c.windowTitle;
    auto adapter = makeAdapter();
    auto look = adapter.snapshot(reader, 0);
    EXPECT_EQ(look.entries.size(), 3u) << c.windowTitle;
    EXPECT_EQ(look.rosterVisible, c.complete) << c.inCallHeader << " / " << c.windowTitle;
  }
}

TEST(ZoomAXAdapterTest, RowLabelsAreTaggedSelfOrSpeakingFromTheirParenthesesBackwards) {
  struct Case {
    const char* label;
    bool isSelf;
    bool speaking;
  };
  const Case cases[] = {
      {"Ana (Me)", true, false},          {"Ana (Co-host, ME)", true, false}, {"Ana (me) (Co-host)", true, false},
      {"Ana me)", false, false},          {"Ana (Guest, talking)", false, true}, {"Ana (Host)", false, false},
      {"Ana Me", false, false},           {"Ana (talking) (Me)", true, true},
  };
  for (const auto& c : cases) {
    const std::string tree = std::string(R"({"windows": [{"role": "AXWindow", "title": "Zoom Meeting", "children": [
        {"role": "AXOutline", "identifier": "plist", "children": [
          {"role": "AXRow", "children": [{"role": "AXStaticText", "value": ")") + c.label + R"("}]}]}]}]})";
    FadingAXReader reader{std::string_view(tree)};
    auto adapter = makeAdapter();
    auto look = adapter.snapshot(reader, 0);
    ASSERT_EQ(look.entries.size(), 1u) << c.label;
    EXPECT_EQ(look.entries[0].rawName, c.label);
    EXPECT_EQ(look.entries[0].isSelf, c.isSelf) << c.label;
    EXPECT_EQ(!look.speakingRawNames.empty(), c.speaking) << c.label;
    EXPECT_TRUE(look.rosterVisible) << "a found panel with rows and no count is complete";
  }
}

TEST(ZoomAXAdapterTest, TileTextsGiveNameMuteAndSpeaking) {
  auto adapter = makeAdapter();
  struct Case {
    const char* text;
    const char* role;
    std::optional<std::string> name;
    std::optional<bool> isMuted = std::nullopt;
    bool speaking = false;
  };
  const Case cases[] = {
      {"  Ana Lima, audio unmuted, camera on ", "AXGroup", "Ana Lima", false},  // "unmuted" holds "muted"
      {"Lima, Ana, audio muted, active speaker", "AXGroup", "Lima, Ana", true, true},
      {"Ana, camera on", "AXGroup", "Ana", std::nullopt},
      {"audio muted, Ana", "AXGroup", std::nullopt},
      {"Ana Lima", "AXGroup", std::nullopt},
      {"Ana, audio muted", "AXButton", std::nullopt},  // the second tile role needs its prefix
      {"VIDEO OF Ana, Audio Muted", "AXButton", "Ana", true},
      {"Video of Video Bo, audio muted", "AXButton", "Video Bo", true},  // one prefix only
      {"", "AXGroup", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reading = adapter.parseTile(c.text, std::string(c.role));
    ASSERT_EQ(reading.has_value(), c.name.has_value()) << c.text;
    if (!reading) continue;
    EXPECT_EQ(reading->entry.rawName, *c.name);
    EXPECT_EQ(reading->entry.isMuted, c.isMuted) << c.text;
    EXPECT_EQ(reading->isSpeaking, c.speaking) << c.text;
  }

  // A prefix matched blind to case and diacritics is cut where the match ends: the ligature "ﬁ"
  // is one character where the table writes two.
  auto selectors = murmory::testing::testSelectors().zoom;
  selectors.tileNamePrefixes = {"Profile of "};
  ZoomAXAdapter folded(selectors, MeetingRosterConfiguration::standard);
  EXPECT_EQ(folded.parseTile("Pro\xEF\xAC\x81le of Ana, audio muted", std::string("AXButton"))->entry.rawName, "Ana");
}

TEST(ZoomAXAdapterTest, FoundAndMissingContainersAreReusedWithinTheSearchInterval) {
  auto reader = FadingAXReader::fromFile("zoom-meeting.json");
  auto adapter = makeAdapter();
  auto ana = reader.find("Ana Lima, audio unmuted, camera on");
  auto bo = reader.find("Bo Chen, audio muted, active speaker");
  auto boVideo = reader.find("Video of Bo Chen, audio muted");
  auto cy = reader.find("Cy Diaz, audio muted");
  auto chat = reader.find("Eve Hall, audio unmuted");
  for (const auto& node : {ana, bo, boVideo, cy, chat}) reader.letGo(node);

  EXPECT_FALSE(adapter.snapshot(reader, 0, false).speakingVisible);
  for (const auto& node : {ana, bo, boVideo, cy, chat}) reader.bringBack(node);
  EXPECT_FALSE(adapter.snapshot(reader, 2.9, false).speakingVisible) << "no tiles found: not searched again yet";
  EXPECT_EQ(adapter.snapshot(reader, 3.0, false).entries.size(), 3u);
  reader.letGo(ana);
  EXPECT_EQ(adapter.snapshot(reader, 3.5, false).entries.size(), 2u) << "a list whose first tile went away is searched again";
  reader.bringBack(ana);
  EXPECT_EQ(adapter.snapshot(reader, 1.0, false).entries.size(), 3u) << "a clock that went back searches again";

  // A cached panel that stops answering is searched for in the same look; its absence is then kept.
  auto panel = reader.find("Participant list");
  EXPECT_TRUE(adapter.snapshot(reader, 10).entries[0].isSelf);
  reader.letGo(panel);
  auto withoutPanel = adapter.snapshot(reader, 11);
  ASSERT_EQ(withoutPanel.entries.size(), 3u);
  EXPECT_FALSE(withoutPanel.entries[0].isSelf) << "the tiles' entries";
  reader.bringBack(panel);
  EXPECT_FALSE(adapter.snapshot(reader, 13.9).entries[0].isSelf) << "no panel, kept for the interval";
  EXPECT_TRUE(adapter.snapshot(reader, 14.0).entries[0].isSelf);
}

TEST(ZoomAXAdapterTest, APanelOfChangedWordingIsTakenOnlyFromAPreferredWindow) {
  for (const char* title : {"Zoom Meeting", "Zoom"}) {
    auto reader = FadingAXReader::fromFile("zoom-meeting.json");
    reader.find("Participant list")->attributes.description = "Teilnehmer";
    reader.find("Zoom Meeting")->attributes.title = title;
    auto adapter = makeAdapter();
    auto look = adapter.snapshot(reader, 0);
    // Without a preferred window the chat window comes first, and its tile is the one read.
    EXPECT_EQ(look.entries[0].rawName, std::string(title) == "Zoom" ? "Eve Hall" : "Ana Lima (Host, Me)") << title;
  }
  FixtureAXElementReader empty(std::string_view(R"({"windows": []})"));
  auto adapter = makeAdapter();
  EXPECT_EQ(adapter.snapshot(empty, 5), (RosterSnapshot{5, {}, false, {}, false}));
}

}  // namespace
}  // namespace murmory::ai
