// The line rules, panel reader and app layouts of the video roster, on recognized-line tables.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"

namespace murmory::ai {
namespace {

RecognizedTextLine line(std::string text, double x, double y, double w = 0.1, double h = 0.02) {
  return {std::move(text), cv::Rect2d(x, y, w, h), 1.0f};
}

const VideoLayoutProfile& zoom() { return MeetingVideoProfiles::zoom(); }
const VideoLayoutProfile& teams() { return MeetingVideoProfiles::teams(); }
const VideoLayoutProfile& meet() { return MeetingVideoProfiles::meet(); }

// A profile with only the values every app must state.
VideoLayoutProfile bare() {
  VideoLayoutProfile p;
  p.platform = MeetingPlatform::zoom;
  p.panelHeaders = {"participants"};
  p.panelMinX = 0.55;
  p.tileNameStrip = {0, 0.78, 0.75, 0.22};
  return p;
}

TEST(VideoLayoutRulesTest, ChromeKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Participants (12) ", "participants"}, {"(12)", "12"}, {"\u0421hat", "chat"}, {"\u2014", ""},
      {"Chat 3", "chat"}, {"ABC-DEFG-HIJ", "abc-defg-hij"}};
  for (const auto& [text, key] : cases) EXPECT_EQ(VideoLayoutProfile::chromeKey(text), key) << text;
}

TEST(VideoLayoutRulesTest, ChromeAcrossProfiles) {
  for (const auto* p : {&zoom(), &teams(), &meet()}) {
    EXPECT_FALSE(p->isChrome("+1 000 000 0000"));
    EXPECT_TRUE(p->looksLikeName("+1 000 000 0000"));
    for (const char* text : {"10:42 am", "abc-defg-hij", "(3)", "ABC-DEFG-HIJ", "\u2014", "Mute", "Your camera is off"})
      EXPECT_TRUE(p->isChrome(text)) << text;
    EXPECT_FALSE(p->isChrome("Dana Cole"));
  }
  EXPECT_TRUE(zoom().isChrome("Speaker View"));
  EXPECT_TRUE(zoom().isChrome("Sam - Zoom Meeting"));  // suffix
  EXPECT_TRUE(meet().isChrome("Turn off the lights"));   // prefix
  EXPECT_TRUE(teams().isChrome("Organizer"));             // a role line
}

TEST(VideoLayoutRulesTest, FuzzyChromeOnlyForLongKeysOfTheApp) {
  // "waiting to be admittd": one edit from a 22-character Meet string.
  EXPECT_TRUE(meet().isChrome("waiting to be admittd"));
  EXPECT_FALSE(zoom().isChrome("waiting to be admittd"));
  // Nine characters are never compared fuzzily; common chrome matches exactly only.
  EXPECT_FALSE(meet().isChrome("leave cal"));
  EXPECT_FALSE(meet().isChrome("share screan"));
}

TEST(VideoLayoutRulesTest, OutOfCall) {
  VideoLayoutProfile p = bare();
  p.outOfCallStrings = {"join now"};
  p.outOfCallMinHits = 0;
  EXPECT_FALSE(p.isOutOfCall({line("Dana Cole", 0.1, 0.1)}));
  EXPECT_TRUE(p.isOutOfCall({line("Join now", 0.1, 0.1)}));
  // Zoom needs two different keys; the same key on three lines counts once.
  EXPECT_FALSE(zoom().isOutOfCall({line("Schedule", 0, 0), line("Schedule", 0, 0.2), line("schedule", 0, 0.4)}));
  EXPECT_TRUE(zoom().isOutOfCall({line("Schedule", 0, 0), line("New meeting", 0, 0.2)}));
  EXPECT_TRUE(zoom().isOutOfCall({line("Search (Ctrl+F)", 0, 0)}));
  EXPECT_TRUE(meet().isOutOfCall({line("Ask to join", 0, 0)}));
}

TEST(VideoLayoutRulesTest, LooksLikeName) {
  const VideoLayoutProfile p = bare();
  const std::pair<std::string, bool> cases[] = {
      {"A", false},
      {"Sample (Guest", false},
      {"Sample Person: hi", false},
      {"Sample Person.", false},
      {"Sample Person (Guest)", true},
      {std::string(49, 'a'), false},
      {"sam@example.com", false},
      {"Sample Person", true},
      {"1 Sample", false},
      {"Seven Words In This Name Is Long", false},
      {"A|B", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(p.looksLikeName(text), expected) << text;
  EXPECT_TRUE(zoom().looksLikeName("Room 1"));
  EXPECT_FALSE(meet().looksLikeName("Room 1"));  // number words rejected
  EXPECT_FALSE(meet().looksLikeName("sample person"));  // not capitalized
}

TEST(VideoLayoutRulesTest, CapitalizedNames) {
  const std::pair<const char*, bool> cases[] = {{"van der Sample", true}, {"sample person", false}, {"JD", false},
                                               {"ABC", false},          {"AB C", true},           {"J D", false},
                                               {"SaMPle Person", false}, {"Al Bo", true}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(VideoLayoutProfile::isCapitalizedName(text), expected) << text;
}

TEST(VideoLayoutRulesTest, LabelCleaning) {
  EXPECT_EQ(VideoLayoutProfile::strippingSpeakingBars("lll Sample Person"), "Sample Person");
  EXPECT_EQ(VideoLayoutProfile::strippingSpeakingBars("Il Sample Person"), "Sample Person");
  EXPECT_EQ(VideoLayoutProfile::strippingSpeakingBars("Il Sample"), "Il Sample");
  EXPECT_EQ(VideoLayoutProfile::strippingAttachedBars("lllSample Person"), "Sample Person");
  EXPECT_EQ(VideoLayoutProfile::strippingAttachedBars("lllSAMPLE"), "lllSAMPLE");
  EXPECT_EQ(VideoLayoutProfile::strippingInitialsBadge("SP Sample Person"), "Sample Person");
  EXPECT_EQ(VideoLayoutProfile::strippingInitialsBadge("SP Sample Pat Person"), "Sample Pat Person");
  EXPECT_EQ(VideoLayoutProfile::strippingInitialsBadge("SP Sample"), "SP Sample");
  EXPECT_EQ(VideoLayoutProfile::strippingInitialsBadge("XY Sample Person"), "XY Sample Person");
  EXPECT_EQ(VideoLayoutProfile::withoutLeadingMarkPiece("SP Sample"), "Sample");
  EXPECT_EQ(VideoLayoutProfile::withoutLeadingMarkPiece("SP Sample Person"), "Sample Person");
  EXPECT_EQ(VideoLayoutProfile::withoutLeadingMarkPiece("Sam Person"), "Sam Person");
  EXPECT_EQ(zoom().tileLabelText("\u25CF Sample Person"), "Sample Person");  // icon glyph
  EXPECT_EQ(zoom().tileLabelText("\u25CF Sample"), "\u25CF Sample");
}

TEST(VideoLayoutRulesTest, StrictLabelRules) {
  const std::pair<const char*, bool> cases[] = {
      {"Sample Person", true},  {"SP", false},           {"Sample\u2026", false}, {"Sample, Person", false},
      {"Message Sample", false}, {"Sam's Laptop", false}, {"Is this on? ok", false}, {"Hello there. Bye", false},
      {"Sample x Person", false}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(VideoLayoutProfile::passesStrictLabelRules(text), expected) << text;
}

TEST(VideoLayoutRulesTest, TileLabelsBySizePanelAndBackdrop) {
  const VideoLayoutProfile p = bare();
  const auto lines = std::vector{line("Dana Cole", 0.1, 0.5, 0.1, 0.011), line("Dana Cole", 0.1, 0.5, 0.1, 0.061),
                                 line("Dana Cole", 0.1, 0.5, 0.36, 0.02), line("Dana Cole", 0.1, 0.5, 0.1, 0.02),
                                 line("Ed Park", 0.49, 0.5, 0.1, 0.02)};
  const auto labels = p.tileLabels(lines, cv::Rect2d(0.5, 0, 0.5, 1), nullptr);
  ASSERT_EQ(labels.size(), 1u);  // minX 0.49 equals the region's minX - 0.01: excluded
  EXPECT_EQ(labels[0].rawName, "Dana Cole");
  EXPECT_TRUE(p.tileLabels({lines[3]}, std::nullopt, [](const cv::Rect2d&) { return 0.6; }).empty());
  // Meet wants isolated labels: a line just above removes it.
  EXPECT_TRUE(meet().tileLabels({line("Dana Cole", 0.1, 0.5), line("Presenting now", 0.1, 0.47)}, std::nullopt, nullptr)
                  .empty());
  EXPECT_EQ(meet().tileLabels({line("Dana Cole", 0.1, 0.5)}, std::nullopt, nullptr).size(), 1u);
  // Teams needs two words.
  EXPECT_TRUE(teams().tileLabels({line("Dana", 0.1, 0.5)}, std::nullopt, nullptr).empty());
}

TEST(VideoLayoutRulesTest, StripNameSelfNameAndCallArea) {
  const VideoLayoutProfile p = bare();
  EXPECT_EQ(p.speakerName({line("Left Name", 0.2, 0.5), line("Right Name", 0.1, 0.5)}), "Right Name");
  EXPECT_EQ(p.speakerName({line("Upper Name", 0.1, 0.44), line("Lower Name", 0.3, 0.5)}), "Lower Name");
  EXPECT_EQ(p.speakerName({line("Mute", 0.1, 0.5)}), std::nullopt);
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"You", true}, {"Sample (me)", true}, {"Sample (Host, me)", true}, {"Sample", false}, {"Young", false}})
    EXPECT_EQ(p.isSelfName(text), expected) << text;
  const auto call = std::vector{line("Body", 0.1, 0.5)};
  EXPECT_EQ(p.callAreaLines(call), call);
  auto browser = call;
  browser.push_back(line("meet.google.com/abc-defg-hij", 0.1, 0.06, 0.3, 0.02));
  for (int i = 0; i < 4; ++i) browser.push_back(line("Bookmark", 0.1 * i, 0.10, 0.05, 0.01));
  auto kept = p.callAreaLines(browser);
  EXPECT_EQ(kept.size(), 5u);  // cutoff 0.085: the four bookmarks stay
  browser.push_back(line("Bookmark", 0.5, 0.10, 0.05, 0.02));
  kept = p.callAreaLines(browser);
  ASSERT_EQ(kept.size(), 1u);  // five bookmarks ending at 0.12: cutoff 0.125
  EXPECT_EQ(kept[0].text, "Body");
}

TEST(VideoPanelReaderTest, HeaderCountCapsRowsAndColumnFilters) {
  const VideoLayoutProfile p = bare();
  std::vector<RecognizedTextLine> lines{line("Participants (3)", 0.7, 0.1)};
  const char* names[] = {"Ann Lee", "Bob Ray", "Cid Moe", "Dee Fox", "Eve Kim"};
  for (int i = 0; i < 5; ++i) lines.push_back(line(names[i], 0.7, 0.14 + 0.04 * i));
  lines.push_back(line("Fay Orr", 0.78, 0.14));  // off the name column
  auto panel = p.extractPanel(lines);
  ASSERT_TRUE(panel);
  ASSERT_EQ(panel->entries.size(), 3u);
  EXPECT_TRUE(panel->isComplete);
  EXPECT_EQ(panel->rowBoxes.size(), 3u);
  EXPECT_NEAR(panel->region.x + panel->region.width, 1.0, 1e-12);
  EXPECT_NEAR(panel->region.y, 0.1, 1e-12);
  EXPECT_NEAR(panel->region.y + panel->region.height, 0.24, 1e-12);
  EXPECT_FALSE(p.extractPanel({line("Participants", 0.3, 0.1), line("Ann Lee", 0.3, 0.14)}));
  EXPECT_FALSE(p.extractPanel({line("Participants", 0.7, 0.1), line("Mute", 0.7, 0.14)}));
}

TEST(VideoPanelReaderTest, SectionsCountsAndRoles) {
  VideoLayoutProfile p = bare();
  p.panelHeaders = {"participants", "in the meeting"};
  p.roleLines = {{"host", MeetingRosterTimeline::Role::host}};
  auto panel = p.extractPanel({line("In the meeting (2)", 0.7, 0.1), line("Host", 0.7, 0.13),
                               line("Ann Lee", 0.7, 0.14), line("Host", 0.7, 0.17), line("Bob Ray", 0.7, 0.20),
                               line("v Waiting room", 0.7, 0.24), line("Cid Moe", 0.7, 0.28),
                               line("Dee Fox", 0.7, 0.32)});
  ASSERT_TRUE(panel);
  ASSERT_EQ(panel->entries.size(), 2u);
  EXPECT_EQ(panel->entries[0].role, MeetingRosterTimeline::Role::host);
  EXPECT_EQ(panel->entries[1].role, std::nullopt);
  EXPECT_TRUE(panel->isComplete);
  // Counts announced by sections add; 4 rows of 5 is incomplete.
  panel = p.extractPanel({line("Participants", 0.7, 0.1), line("In the call 3", 0.7, 0.14), line("Ann Lee", 0.7, 0.18),
                          line("Bob Ray", 0.7, 0.22), line("Cid Moe", 0.7, 0.26), line("Contributors 2", 0.7, 0.30),
                          line("Dee Fox", 0.7, 0.34)});
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->entries.size(), 4u);
  EXPECT_FALSE(panel->isComplete);
  // Without any count: complete unless the app always counts.
  const auto uncounted = std::vector{line("Participants", 0.7, 0.1), line("Ann Lee", 0.7, 0.14)};
  EXPECT_TRUE(p.extractPanel(uncounted)->isComplete);
  p.panelAlwaysCounts = true;
  EXPECT_FALSE(p.extractPanel(uncounted)->isComplete);
}

TEST(VideoPanelReaderTest, AbsurdAndForeignCounts) {
  EXPECT_EQ(VideoLayoutProfile::trailingCount("Participants (12)"), 12);
  EXPECT_EQ(VideoLayoutProfile::trailingCount("Participants (\u0661\u0662)"), 12);  // Arabic-Indic digits
  EXPECT_EQ(VideoLayoutProfile::trailingCount("Participants (99999999999999999999)"), std::nullopt);
  VideoLayoutProfile p = bare();
  // Two sections announcing near the integer limit add without overflowing.
  const auto panel = p.extractPanel({line("Participants", 0.7, 0.1), line("In the call 2147483000", 0.7, 0.14),
                                     line("Ann Lee", 0.7, 0.18), line("Contributors 2147483000", 0.7, 0.22),
                                     line("Bob Ray", 0.7, 0.26)});
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->entries.size(), 2u);
  EXPECT_FALSE(panel->isComplete);
}

TEST(VideoPanelReaderTest, InCallHeaderRowsAndColumnRegion) {
  const auto lines = std::vector{line("People", 0.7, 0.1),        line("Ann Lee", 0.7, 0.14),
                                 line("In the meeting 1", 0.7, 0.18), line("Bob Ray", 0.7, 0.22),
                                 line("Cid Moe", 0.7, 0.26),       line("Guest", 0.7, 0.30)};
  const auto panel = teams().extractPanel(lines);
  ASSERT_TRUE(panel);
  ASSERT_EQ(panel->entries.size(), 1u);
  EXPECT_EQ(panel->entries[0].rawName, "Bob Ray");
  EXPECT_EQ(panel->entries[0].role, MeetingRosterTimeline::Role::guest);
  const auto column = teams().panelColumnRegion(lines);
  ASSERT_TRUE(column);
  EXPECT_NEAR(column->x, 0.64, 1e-12);
  EXPECT_NEAR(column->width, 0.36, 1e-12);
  EXPECT_EQ(column->height, 1);
  EXPECT_EQ(zoom().panelColumnRegion(lines), std::nullopt);
  EXPECT_EQ(VideoLayoutProfile::sectionKey("v waiting room"), "waiting room");
  EXPECT_EQ(VideoLayoutProfile::dominantColumn({0.7, 0.71, 0.9}), 0.7);
  EXPECT_EQ(VideoLayoutProfile::dominantColumn({}), std::nullopt);
}

TEST(MeetingVideoProfilesTest, TablesAndSwitches) {
  for (auto platform : allMeetingPlatforms) EXPECT_EQ(MeetingVideoProfiles::profile(platform).platform, platform);
  EXPECT_EQ(zoom().chromeStrings.size(), 75u);
  EXPECT_EQ(teams().chromeStrings.size(), 47u);
  EXPECT_EQ(meet().chromeStrings.size(), 84u);
  EXPECT_EQ(zoom().outOfCallStrings.size(), 10u);
  EXPECT_EQ(teams().outOfCallStrings.size(), 30u);
  EXPECT_EQ(meet().outOfCallStrings.size(), 22u);
  EXPECT_EQ(meet().speakerHighlightColors[1].saturationSteps, (std::vector<double>{0.12, 0.08}));
  ASSERT_NE(meet().panelSpeakingIcon(), nullptr);
  EXPECT_EQ(*meet().panelSpeakingIcon(), meet().panelSpeakingIcons.front());
  EXPECT_EQ(zoom().panelSpeakingIcon(), nullptr);
  EXPECT_EQ(teams().tileLabelMinWords, 2);
  EXPECT_EQ(MeetingVideoProfiles::meet("meet.example.org").meetingLinkHost, "meet.example.org");
}

TEST(MeetingVideoProfilesTest, ZoomStageNameAndMeter) {
  const auto small = line("Sample Person", 0.1, 0.9, 0.1, 0.02);
  for (const auto& [height, found] : std::vector<std::pair<double, bool>>{{0.02, false}, {0.13, false}, {0.03, true}, {0.12, true}}) {
    const auto stage = zoom().stageName({line("Sample Person", 0.3, 0.4, 0.3, height), small});
    EXPECT_EQ(stage.has_value(), found) << height;
    if (stage) {
      EXPECT_EQ(stage->boundingBox, cv::Rect2d(0.3, 0.4, 0.3, height));
    }
  }
  EXPECT_FALSE(zoom().stageName({line("Sample Person", 0.3, 0.4, 0.3, 0.05), line("Sample Person", 0.1, 0.9, 0.1, 0.026)}));
  EXPECT_FALSE(zoom().stageName({line("Sample Person", 0.3, 0.4, 0.3, 0.05), line("Sample Person", 0.28, 0.9, 0.1, 0.02)}));
  EXPECT_FALSE(zoom().stageName({line("Sample Person", 0.3, 0.4, 0.3, 0.05), line("Sample Person", 0.1, 0.44, 0.1, 0.02)}));
  EXPECT_FALSE(zoom().stageName({line("Speaker View", 0.3, 0.4, 0.3, 0.05), line("Speaker View", 0.1, 0.9, 0.1, 0.02)}));
  EXPECT_FALSE(zoom().stageName({line("One Two Three Four Five", 0.3, 0.4, 0.3, 0.05),
                                 line("One Two Three Four Five", 0.1, 0.9, 0.1, 0.02)}));
  const auto meter = zoom().microphoneMeterBox({line("Audio", 0.45, 0.95, 0.1, 0.02)});
  ASSERT_TRUE(meter);
  EXPECT_NEAR(meter->x, 0.491, 1e-12);
  EXPECT_NEAR(meter->y, 0.916, 1e-12);
  EXPECT_NEAR(meter->width, 0.018, 1e-12);
  EXPECT_FALSE(zoom().microphoneMeterBox({line("Audio", 0.45, 0.89, 0.1, 0.02)}));
  EXPECT_FALSE(zoom().microphoneMeterBox({line("Mute", 0.45, 0.95, 0.1, 0.02)}));
  EXPECT_FALSE(teams().microphoneMeterBox({line("Audio", 0.45, 0.95, 0.1, 0.02)}));
}

TEST(MeetingVideoProfilesTest, MeetEvidenceAndNotices) {
  const std::pair<const char*, bool> evidence[] = {{"10:32 AM", true}, {"abc-defg-hij", true},
                                                   {"ABC-DEFG-HIJ | 10:32", true}, {"Contributors", true},
                                                   {"meet", false}, {"10:32", false},
                                                   {"https://meet.google.com/x", true}};
  for (const auto& [text, expected] : evidence) EXPECT_EQ(meet().hasCallEvidence({line(text, 0, 0)}), expected) << text;
  EXPECT_FALSE(meet().hasCallEvidence({}));
  EXPECT_TRUE(zoom().hasCallEvidence({}));
  EXPECT_TRUE(teams().hasCallEvidence({}));
  using Kind = VideoRosterToast::Kind;
  const std::tuple<const char*, std::optional<VideoRosterToast>> notices[] = {
      {"Sample Person joined", VideoRosterToast{Kind::join, "Sample Person"}},
      {"Sample Person has left the meeting.", VideoRosterToast{Kind::leave, "Sample Person"}},
      {"Sample Person HAS JOINED THE CALL", VideoRosterToast{Kind::join, "Sample Person"}},
      {"Sample and Other joined", std::nullopt},
      {"joined", std::nullopt},
      {"Sample Person joined the call late", std::nullopt},
      {"Pinned joined", std::nullopt}};
  for (const auto& [text, expected] : notices) EXPECT_EQ(meet().parseToast(text), expected) << text;
  EXPECT_FALSE(zoom().parseToast("Sample Person joined"));
  EXPECT_EQ(videoRosterToastKindFromRawValue("Join"), std::nullopt);
  EXPECT_EQ(videoRosterToastKindFromRawValue("leave"), Kind::leave);
}

TEST(VideoLayoutRulesTest, SanitizedLinesAtEntry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto lines = sanitizedLines({{"\x01self", cv::Rect2d(0, 0, 0.1, 0.1), 1}, {"Bad", cv::Rect2d(nan, 0, 1, 1), 1},
                                     {"Flip", cv::Rect2d(0.5, 0.5, -0.1, -0.2), 1}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "self");
  EXPECT_EQ(lines[1].boundingBox, cv::Rect2d(0.4, 0.3, 0.1, 0.2));
}

}  // namespace
}  // namespace murmory::ai
