// Key-screen drafts from read shared-screen states: chrome, meeting screens, merging of repeated
// showings, scrolling, the draft cap; titles and reading order.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureBuilder.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

const ScreenCaptureConfiguration kStandard = ScreenCaptureConfiguration::standard();

RecognizedTextLine at(std::string text, double y, double height = 0.03, double x = 0.3, double width = 0.4) {
  return {std::move(text), {x, y, width, height}, 1.0f};
}

// Distinct lettered words: "wordaa", "wordab", ... from a running index.
std::string word(int i) {
  std::string w = "word";
  w += static_cast<char>('a' + (i / 26) % 26);
  w += static_cast<char>('a' + i % 26);
  return "w" + std::to_string(i / 676) + w;
}

// Lines of `perLine` words each, numbered from `first`, stacked in the middle of the area.
std::vector<RecognizedTextLine> wordLines(int first, std::vector<int> perLine, double y = 0.3) {
  std::vector<RecognizedTextLine> lines;
  int next = first;
  for (int count : perLine) {
    std::string text;
    for (int k = 0; k < count; ++k) text += (k ? " " : "") + word(next++);
    lines.push_back(at(text, y));
    y += 0.04;
  }
  return lines;
}

ScreenCaptureCandidate state(std::int64_t run, std::int64_t startMs, std::int64_t endMs,
                             std::vector<RecognizedTextLine> lines, std::uint64_t hash = 0, bool scrolling = false) {
  ScreenCaptureCandidate c;
  c.run = run;
  c.area = {0, 0, 1, 1};
  c.startMs = startMs;
  c.endMs = endMs;
  c.sampleMs = startMs;
  c.lines = std::move(lines);
  c.hash = hash;
  c.scrolling = scrolling;
  return c;
}

std::vector<RecognizedTextLine> plus(std::vector<RecognizedTextLine> a, const std::vector<RecognizedTextLine>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const ScreenCaptureBuilder kBuilder{kStandard};

TEST(ScreenCaptureBuilder, OneDraftFromEightKeptWordsNoneFromSeven) {
  EXPECT_TRUE(kBuilder.captures({}).empty());
  EXPECT_TRUE(kBuilder.captures({state(1, 0, 1000, wordLines(0, {4, 3}))}).empty());
  const auto drafts = kBuilder.captures({state(1, 500, 1500, wordLines(0, {4, 4}))});
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].candidates, std::vector<std::size_t>{0});
  EXPECT_EQ(drafts[0].appearances, (std::vector<ScreenCaptureDraft::Appearance>{{500, 1500}}));
  EXPECT_EQ(drafts[0].newLines.size(), 2u);
  EXPECT_EQ(drafts[0].firstTimeMs(), 500);
  EXPECT_EQ(drafts[0].kind, ScreenCaptureKind::window);
}

TEST(ScreenCaptureBuilder, ChromeLinesGoOnlyInsideTheEdgeBands) {
  struct Case {
    RecognizedTextLine toolbar;
    bool kept;
  };
  const std::vector<Case> cases = {
      {at("Mute Video Share Leave", 0.02), false},
      {at("Mute Video Share Leave", 0.5), true},
      {at("Mute Video Share Leave", 0.1, 0.1), false},   // ends at the top band's edge, 0.2
      {at("Mute Video Share Leave", 0.11, 0.1), true},   // ends below it
      {at("Mute Video Share Leave", 0.92), false},       // starts at the bottom band's edge
      {at("Mute Video Share Leave", 0.91), true},
      {at("Mute Video Share Leave", 0.5, 0.03, 0.0, 0.2), false},  // within the left band
      {at("Mute Video Share Leave", 0.5, 0.03, 0.8, 0.2), false},  // within the right band
      {at("Mute Video Quarterly Budget Review", 0.02), true},       // under 80 % chrome
  };
  for (const auto& c : cases) {
    const auto drafts = kBuilder.captures({state(1, 0, 1000, plus(wordLines(0, {4, 4}), {c.toolbar}))});
    ASSERT_EQ(drafts.size(), 1u);
    const auto& lines = drafts[0].newLines;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), c.toolbar.text) != lines.end(), c.kept)
        << c.toolbar.text << " at " << c.toolbar.boundingBox.y;
    EXPECT_EQ(drafts[0].lines.size(), 3u);  // the capture's text keeps its chrome
  }
}

TEST(ScreenCaptureBuilder, MeetingScreensAreSkippedButNotByAPhraseSplitOverTwoLines) {
  EXPECT_TRUE(kBuilder.captures({state(1, 0, 1000, plus(wordLines(0, {5, 5}), {at("Choose what to share", 0.6)}))})
                  .empty());
  EXPECT_TRUE(kBuilder.isMeetingScreen({at("CHOOSE  what-to share!", 0.6)}));
  EXPECT_FALSE(kBuilder.isMeetingScreen({at("Choose what", 0.6), at("to share", 0.64)}));
  EXPECT_EQ(kBuilder.captures({state(1, 0, 1000, plus(wordLines(0, {5, 5}), {at("Choose what", 0.6), at("to share", 0.64)}))})
                .size(),
            1u);
  EXPECT_EQ(ScreenCaptureBuilder::key("  Join, NOW: 2x "), "join now 2x");
}

TEST(ScreenCaptureBuilder, TrivialChanges) {
  const std::set<std::string> seen = {"total", "budget"};
  struct Case {
    std::vector<RecognizedTextLine> lines;
    bool trivial;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{at("total 12 13 14", 0.3), at("total 15 16 17", 0.4), at("total 18 19 20", 0.5)}, true},  // numbers only
      {{at("alpha beta", 0.3), at("budget", 0.4)}, true},                   // two new words
      {{at("alpha beta gamma", 0.3), at("delta epsilon zeta", 0.4)}, true},  // two short lines
      {{at("alpha beta gamma", 0.3), at("delta epsilon zeta eta", 0.4)}, false},  // a line of four words
      {{at("alpha beta", 0.3), at("gamma delta", 0.4), at("epsilon", 0.5)}, false},  // three lines
  };
  for (const auto& c : cases) EXPECT_EQ(kBuilder.isTrivial(c.lines, seen), c.trivial) << c.lines.size();
}

// A draft of run 1, then a draft of run 2 that holds all of run 1's words and more, then a state of
// run 1 with two new lines of three words: by the same-run test it joins run 1's draft, otherwise
// it builds on the later, larger draft.
std::size_t draftJoined(int baseWords, std::uint64_t hashOfLater) {
  std::vector<int> base(static_cast<std::size_t>(baseWords / 4), 4);
  if (baseWords % 4) base.push_back(baseWords % 4);
  const auto baseLines = wordLines(0, base);
  const auto first = state(1, 0, 1000, baseLines, 0);
  const auto other = state(2, 2000, 3000, plus(baseLines, wordLines(500, {3, 3, 3}, 0.7)), 0xFFFF);
  const auto later = state(1, 10000, 11000, plus(baseLines, wordLines(600, {3, 3}, 0.7)), hashOfLater);
  const auto drafts = kBuilder.captures({first, other, later});
  EXPECT_EQ(drafts.size(), 2u);
  for (std::size_t d = 0; d < drafts.size(); ++d) {
    if (drafts[d].candidates.size() == 2) return drafts[d].candidates.front();
  }
  return 99;
}

TEST(ScreenCaptureBuilder, SameRunMergeNeedsSixBitsAndJaccardPointEight) {
  EXPECT_EQ(draftJoined(24, 0b111111), 0u);   // 6 bits, Jaccard 24/30 = 0.8
  EXPECT_EQ(draftJoined(24, 0b1111111), 1u);  // 7 bits
  EXPECT_EQ(draftJoined(23, 0b111111), 1u);   // Jaccard 23/29
}

TEST(ScreenCaptureBuilder, AGapOfFourSecondsExtendsTheAppearanceOneMoreMillisecondOpensAnother) {
  const auto lines = wordLines(0, {4, 4});
  const auto extended = kBuilder.captures({state(1, 0, 1000, lines), state(1, 5000, 6000, lines)});
  ASSERT_EQ(extended.size(), 1u);
  EXPECT_EQ(extended[0].appearances, (std::vector<ScreenCaptureDraft::Appearance>{{0, 6000}}));
  const auto split = kBuilder.captures({state(1, 0, 1000, lines), state(1, 5001, 6000, lines)});
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].appearances, (std::vector<ScreenCaptureDraft::Appearance>{{0, 1000}, {5001, 6000}}));
  // A revisit from another run, after another capture, joins the first capture again.
  const auto revisit = kBuilder.captures(
      {state(1, 0, 1000, lines), state(2, 2000, 3000, wordLines(100, {4, 4})), state(3, 9000, 9500, lines)});
  ASSERT_EQ(revisit.size(), 2u);
  EXPECT_EQ(revisit[0].candidates, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(revisit[0].appearances.size(), 2u);
}

TEST(ScreenCaptureBuilder, AScrollStopsTheCaptureAtEightNewWords) {
  const auto page = wordLines(0, {4, 4, 4, 4, 4});
  const std::vector<RecognizedTextLine> kept(page.begin(), page.begin() + 3);
  const auto joined = kBuilder.captures(
      {state(1, 0, 1000, page), state(1, 2000, 3000, plus(kept, wordLines(100, {3, 2, 2}, 0.7)), 0xFFFF, true)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].candidates.size(), 2u);
  const auto scrolled = kBuilder.captures(
      {state(1, 0, 1000, page), state(1, 2000, 3000, plus(kept, wordLines(100, {3, 3, 2}, 0.7)), 0xFFFF, true)});
  ASSERT_EQ(scrolled.size(), 2u);
  EXPECT_EQ(scrolled[1].newLines.size(), 3u);  // only the lines the first capture did not show
  EXPECT_EQ(scrolled[1].kind, ScreenCaptureKind::document);
}

TEST(ScreenCaptureBuilder, TheDraftAfterTheCapEndsTheBuild) {
  std::vector<ScreenCaptureCandidate> candidates;
  for (int i = 0; i < 301; ++i) candidates.push_back(state(i, i * 10000, i * 10000 + 1000, wordLines(i * 8, {4, 4})));
  candidates.push_back(state(999, 4000000, 4001000, wordLines(0, {4, 4})));  // would join the first
  const auto drafts = kBuilder.captures(candidates);
  ASSERT_EQ(drafts.size(), 300u);
  EXPECT_EQ(drafts[0].candidates.size(), 1u);
}

TEST(ScreenCaptureBuilder, KindsOfCaptures) {
  const auto words = wordLines(0, {4, 4});
  EXPECT_EQ(kBuilder.kind(state(1, 0, 1, {}), plus(words, {at("int x = f();", 0.5)})), ScreenCaptureKind::code);
  EXPECT_EQ(kBuilder.kind(state(1, 0, 1, {}), plus(words, {at("https://portal.example.com/home", 0.1)})),
            ScreenCaptureKind::web);
  EXPECT_EQ(kBuilder.kind(state(1, 0, 1, {}), plus(words, {at("https://portal.example.com/home", 0.5)})),
            ScreenCaptureKind::window);
  EXPECT_EQ(kBuilder.kind(state(1, 0, 1, {}, 0, true), words), ScreenCaptureKind::document);
}

TEST(ScreenCaptureTitles, ChoiceAmongBreadcrumbHeadingTitleBarAndFirstLine) {
  const auto body = at("quarterly numbers shown here", 0.5, 0.0625);
  struct Case {
    std::vector<RecognizedTextLine> lines;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{at("ab cd 12", 0.1)}, std::nullopt},  // no two words of three letters
      {{at("Home \u203A Billing \u203A Invoices", 0.3), at("Invoice Overview", 0.1, 0.2), body, body},
       "Home \u203A Billing \u203A Invoices"},
      {{at("Home \u203A Billing \u203A Invoices", 0.45), at("Invoice Overview", 0.1, 0.2), body, body},
       "Invoice Overview"},  // a breadcrumb below the top 40 %
      {{at("one two three four five six seven eight nine \u00BB ten", 0.3), at("Invoice Overview", 0.1, 0.2), body},
       "Invoice Overview"},  // nine words or more
      {{at("Small Caption Bar", 0.02, 0.0625), at("Invoice Overview", 0.2, 0.075), body, body}, "Invoice Overview"},
      {{at("Small Caption Bar", 0.02, 0.0625), at("Invoice Overview", 0.2, 0.0749), body, body}, "Small Caption Bar"},
      {{at("Right Side Bar", 0.02, 0.0625, 0.5), at("Left Side Bar", 0.021, 0.0625, 0.1), body}, "Left Side Bar"},
      {{at("First Heading Here", 0.1, 0.2), at("Second Heading Here", 0.2, 0.2), body}, "First Heading Here"},
      {{at("Client 3f2504e0-4f89-11d3-9a0c-0305e82c3301 value", 0.1, 0.2), body}, "quarterly numbers shown here"},
      {{at("Visit https://example.com today please", 0.1, 0.2), body}, "quarterly numbers shown here"},
      {{at("Mail admin@example.com for access", 0.1, 0.2), body}, "quarterly numbers shown here"},
      {{at("  \tPadded Title Text \n", 0.1, 0.2), body}, "Padded Title Text"},
  };
  for (const auto& c : cases) EXPECT_EQ(kBuilder.title(c.lines), c.title) << c.lines.size();
}

TEST(ScreenCaptureTitles, LongTitlesEndInAnEllipsisWithinEightyCharacters) {
  const std::string eighty = "Title " + std::string(74, 'x');
  EXPECT_EQ(kBuilder.title({at(eighty, 0.1)}), eighty);
  const std::string words = "Alpha beta " + std::string(67, 'y') + " zz";  // 81 characters, a space at 79
  ASSERT_EQ(words.size(), 81u);
  const auto title = kBuilder.title({at(words, 0.1)});
  EXPECT_EQ(title, "Alpha beta " + std::string(67, 'y') + "\u2026");
  const std::string accents = "\u00C9t\u00E9 " + std::string(40, 'e') + std::string(37, 'e') + "\u00E9\u00E9";
  const auto cut = kBuilder.title({at(accents, 0.1)});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ends_with("\u2026"));
}

TEST(ScreenCaptureTitles, AStaggeredTripleSortsWithoutFault) {
  // a before b (same row), b before c (same row), but c before a (higher by more than half a
  // line's height): no order satisfies all three; the insertion still ends.
  const auto a = at("a", 0.1, 0.008, 0.1);
  const auto b = at("b", 0.0965, 0.008, 0.2);
  const auto c = at("c", 0.093, 0.008, 0.3);
  ASSERT_TRUE(ScreenCaptureBuilder::readsBefore(a, b));
  ASSERT_TRUE(ScreenCaptureBuilder::readsBefore(b, c));
  ASSERT_TRUE(ScreenCaptureBuilder::readsBefore(c, a));
  const auto sorted = ScreenCaptureBuilder::inReadingOrder({a, b, c});
  EXPECT_EQ(sorted.size(), 3u);
  const auto rows = ScreenCaptureBuilder::inReadingOrder({at("2", 0.5), at("1b", 0.1, 0.03, 0.5), at("1a", 0.1)});
  EXPECT_EQ(rows[0].text, "1a");
  EXPECT_EQ(rows[1].text, "1b");
  EXPECT_EQ(rows[2].text, "2");
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

TEST(KeyTextCharacters, MixedTextSplitsAsTheBreakIteratorSplitsIt) {
  const std::vector<std::string> texts = {
      "plain ascii", "a\u0301b", "x\r\n\u00E9\r\ny", "\r\u0301", "\u00E9\r", "\u00E9\r\nz", "ab\u200Dcd",
      "#\uFE0F\u20E3 1", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA!", "\u0600" "12", "a\U0001F468\u200D\U0001F469b",
      "Portal \u203A Admin \u203A Page 3", "\U0001F44D\U0001F3FDx", "e\u0301\u0301e", "\u00E9a\u00E9", "q\r\n"};
  for (const auto& text : texts) {
    std::vector<std::string> fast;
    for (auto c : keytext::characters(text)) fast.emplace_back(c);
    EXPECT_EQ(fast, platform::unicode::characters(text)) << text;
    EXPECT_EQ(keytext::length(text), fast.size()) << text;
  }
}

}  // namespace
}  // namespace murmory::ai
