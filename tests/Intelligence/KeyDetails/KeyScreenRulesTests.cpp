// The key-screen rules the key details read with: folding, labelled values, secret-looking tokens,
// one value read twice, screen words and tokens, the featured counts, and one-line titles.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Intelligence/RAG/RecordingNoteLines.h"

namespace murmory::ai {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
const ScreenCaptureConfiguration kStandard = ScreenCaptureConfiguration::standard();

TEST(ScreenKeyReveals, FoldMapsRecognitionLookAlikesAndKeepsTheLength) {
  EXPECT_EQ(ScreenKeyReveals::fold("OIl|"), "0111");
  EXPECT_EQ(ScreenKeyReveals::fold("Pass@Word"), "pass0w0rd");
  EXPECT_EQ(ScreenKeyReveals::fold("Hello"), "he110");
  EXPECT_EQ(ScreenKeyReveals::fold("\u00D3k"), "0k");
}

TEST(ScreenKeyReveals, LabelledPairsOnOneLineAcrossLinesAndInSpaceForm) {
  struct Case {
    std::string text;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"Client Secret: Xy7~Qm2.Lk9_Pz4-Rt", {{"Client Secret", "Xy7~Qm2.Lk9_Pz4-Rt"}}},
      {"Tenant ID = 3f2504e0-4f89-11d3-9a0c-0305e82c3301", {{"Tenant ID", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}}},
      {"\u2022 API key: Ab3dEf6hIj9kLm", {{"API key", "Ab3dEf6hIj9kLm"}}},
      {"Application (client) ID\n3f2504e0-4f89-11d3-9a0c-0305e82c3301",
       {{"Application (client) ID", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}}},
      {"Client ID 3f2504e0-4f89-11d3-9a0c-0305e82c3301", {{"Client ID", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}}},
      {"Tenant2 ID: 3f2504e0-4f89-11d3-9a0c-0305e82c3301", {}},  // a digit in the label
      {"Password: short1A", {}},                                  // under 10 characters
      {"Password: abcdefghijk", {}},                              // one character class
      {"Secret: https://example.com/Ab3", {}},                    // an address
      {"Secret: 3f2504e0-4f89", {}},                              // hex and dashes only
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenKeyReveals::labelledPairs(c.text, kStandard), c.pairs) << c.text;
}

TEST(ScreenKeyReveals, SecretTokensNeedLengthClassesSwitchesAndNoLongHexRun) {
  EXPECT_EQ(ScreenKeyReveals::secretTokens("use aB3dE5fG7hJ9kL2mN4pQ now", kStandard),
            std::vector<std::string>{"aB3dE5fG7hJ9kL2mN4pQ"});
  EXPECT_TRUE(ScreenKeyReveals::secretTokens("aB3dE5fG7hJ9kL2mN4p", kStandard).empty());         // 19 characters
  EXPECT_TRUE(ScreenKeyReveals::secretTokens("aB3dE5fG7hJ9abcdef123456", kStandard).empty());    // hex run of 12
  EXPECT_TRUE(ScreenKeyReveals::secretTokens("aBcDeFgHiJkLmNoPqRsTuV", kStandard).empty());      // no digit
  EXPECT_TRUE(ScreenKeyReveals::secretTokens("aB3dE5fG7hJ9kL2mN4p\u00E9Q", kStandard).empty());  // not ASCII
}

TEST(ScreenKeyReveals, SameToleratesMisreadsAndCutsWithinLimits) {
  EXPECT_TRUE(ScreenKeyReveals::same("abcdefgh", "abcdefgh", kStandard));
  EXPECT_TRUE(ScreenKeyReveals::same("abcdefg", "abcdefx", kStandard));           // 7 characters allow one edit
  EXPECT_FALSE(ScreenKeyReveals::same("abcdef", "abcdex", kStandard));            // 6 allow none
  EXPECT_TRUE(ScreenKeyReveals::same("bcdefghij", "abcdefghijk", kStandard));     // inside the longer
  EXPECT_FALSE(ScreenKeyReveals::same("abcde", "abcdefghijk", kStandard));        // under 60 %
  EXPECT_FALSE(ScreenKeyReveals::same("", "abc", kStandard));
  // A key read on the screen and as a free token is listed once, as labelled.
  const auto values = ScreenKeyReveals::values("Client Secret: aB3dE5fG7hJ9kL2mN4pQ\naB3dE5fG7hJ9kL2mN4pQ", kStandard);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].labelled);
}

TEST(ScreenTextTokens, WordsPatternsAndWebAddresses) {
  EXPECT_EQ(ScreenWords::tokens("Get-Mailbox -Identity C:\\x\\y -- ...", 2),
            (std::set<std::string>{"get-mailbox", "identity"}));
  EXPECT_EQ(ScreenTextTokens::matches(ScreenTextTokens::url(), "see https://a.io/x, and https://a.io/x"),
            (std::vector<std::string>{"https://a.io/x,", "https://a.io/x"}));
  const auto tokens = ScreenTextTokens::highValueTokens("mail bob@corp.io or visit corp.io; Error: x", kStandard.errorPhrases);
  EXPECT_EQ(tokens, (std::set<ScreenTextTokens::Token>{{ScreenTextTokens::Token::Kind::email, "bob@corp.io"},
                                                       {ScreenTextTokens::Token::Kind::error, "error"}}));
  EXPECT_TRUE(ScreenTextTokens::isWebAddress("portal.azure.com/#home"));
  EXPECT_FALSE(ScreenTextTokens::isWebAddress("portal.azure.com"));
  EXPECT_FALSE(ScreenTextTokens::isWebAddress("go to portal.azure.com/x now"));
}

TEST(ScreenCaptureConfiguration, FeaturedCountsFollowTheRecordingLength) {
  struct Case {
    std::int64_t minutes;
    std::int64_t count;
    std::int64_t limit;
  };
  for (const auto& c : std::vector<Case>{{0, 4, 5}, {7, 4, 5}, {9, 5, 7}, {20, 10, 13}, {29, 15, 15}}) {
    EXPECT_EQ(kStandard.featuredCount(c.minutes * 60000), c.count) << c.minutes;
    EXPECT_EQ(kStandard.featuredLimit(c.minutes * 60000), c.limit) << c.minutes;
  }
  EXPECT_EQ(kStandard.featuredCount(-5), 4);
  EXPECT_EQ(kStandard.meetingControlWords.size(), 41u);
  EXPECT_EQ(kStandard.keyRevealLabels.size(), 22u);
}

TEST(RecordingNoteLines, FlattenedJoinsTrimmedLines) {
  EXPECT_EQ(RecordingNoteLines::flattened("  Sprint review \n\n\tTeam B\r\n"), "Sprint review / Team B");
  EXPECT_EQ(RecordingNoteLines::flattened(" \n \t"), "");
}

}  // namespace
}  // namespace murmory::ai
