#include "Platform/IcuRegex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murmory::platform {
namespace {

TEST(IcuRegexTest, FindsEveryMatchWithGroupsAsUtf8ByteOffsets) {
  const IcuRegex regex(R"((\d+)-(x)?)");
  const std::string text = "é12-x 3- 44";
  const auto matches = regex.findAll(text);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(text.substr(matches[0].whole.begin, matches[0].whole.end - matches[0].whole.begin), "12-x");
  ASSERT_TRUE(matches[0].groups[0].has_value());
  EXPECT_EQ(matches[0].groups[0]->begin, 2u);  // after the two bytes of "é"
  EXPECT_TRUE(matches[0].groups[1].has_value());
  EXPECT_FALSE(matches[1].groups[1].has_value());  // the optional group took no part
}

TEST(IcuRegexTest, OffsetsStayUtf8BytesAroundAstralAndIllFormedCharacters) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Case cases[] = {
      {"ab", "\xF0\x9F\x99\x82" "ab\xF0\x9F\x99\x82" "ab", {{4, 6}, {10, 12}}},  // four-byte characters first
      {".", "\xC3\xA9\xF0\x9F\x99\x82", {{0, 2}, {2, 6}}},
      {"\\uFFFD(b+)", "a\xFF" "bb", {{1, 4}}},        // an ill-formed byte is one U+FFFD
      {"\\uFFFD+", "\xE2\x82" "a\xED\xA0\x80", {{0, 2}, {3, 6}}},  // a cut sequence, an encoded surrogate
      {"x*", "\xC3\xA9", {{0, 0}, {2, 2}}},             // empty matches step over whole characters
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& m : IcuRegex(c.pattern).findAll(c.text)) spans.emplace_back(m.whole.begin, m.whole.end);
    EXPECT_EQ(spans, c.spans) << c.pattern;
  }
  // One object searched again on shorter text keeps nothing of the longer one.
  const IcuRegex word("[a-z]+");
  EXPECT_EQ(word.findAll("\xC3\xA9" "abcdef ghijkl").size(), 2u);
  const auto again = word.firstMatch("\xC3\xA9" "ab");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->whole.begin, 2u);
  EXPECT_EQ(again->whole.end, 4u);
}

TEST(IcuRegexTest, ReplacesWithGroupTemplatesAndHonoursOptions) {
  EXPECT_EQ(IcuRegex(R"(([0-9]+)\.([a-z]))").replaceAll("1.a 2.b", "$1. $2"), "1. a 2. b");
  IcuRegex::Options insensitive;
  insensitive.caseInsensitive = true;
  EXPECT_EQ(IcuRegex("think", insensitive).replaceAll("THINK Think", "x"), "x x");
  IcuRegex::Options multiline;
  multiline.multiline = true;
  EXPECT_EQ(IcuRegex("^a", multiline).replaceAll("a\na", "b"), "b\nb");
  EXPECT_EQ(IcuRegex("^a").replaceAll("a\na", "b"), "b\na");
  EXPECT_EQ(IcuRegex("b").firstMatch("abab", 2)->whole.begin, 3u);
}

TEST(IcuRegexTest, APatternThatDoesNotCompileMatchesNothing) {
  const IcuRegex broken("(unclosed");
  EXPECT_FALSE(broken.valid());
  EXPECT_FALSE(broken.search("(unclosed"));
  EXPECT_EQ(broken.replaceAll("(unclosed", "x"), "(unclosed");
}

TEST(IcuRegexTest, ARunPastTheMatchLimitCountsAsNoMatch) {
  // Catastrophic backtracking: without a limit this would run for ages.
  IcuRegex::Options limited;
  limited.matchLimit = 5;
  const IcuRegex regex("^(a+)+$", limited);
  const std::string text = std::string(40, 'a') + "b";
  EXPECT_FALSE(regex.search(text));
  EXPECT_TRUE(regex.findAll(text).empty());
  EXPECT_EQ(regex.replaceAll(text, "x"), text);
  // The overrun leaves the pattern as good as new for the next text.
  EXPECT_TRUE(regex.search("aaa"));
  EXPECT_EQ(regex.findAll("aaaa").size(), 1u);
}

TEST(IcuRegexTest, OneCompiledPatternServesManyThreadsAtOnce) {
  static const IcuRegex regex(R"(\b(\w+)@(\w+)\b)");
  std::vector<std::thread> threads;
  std::vector<int> counts(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &counts] {
      for (int i = 0; i < 200; ++i) counts[t] += static_cast<int>(regex.findAll("a@b c@d e@f").size());
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : counts) EXPECT_EQ(count, 600);
}

}  // namespace
}  // namespace murmory::platform
