#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/FrameSearchServing.h"

namespace murmory::ai {
namespace {

using Part = FrameTextSnippet::Part;
const std::string S(FrameTextSnippet::matchStart);
const std::string E(FrameTextSnippet::matchEnd);

TEST(FrameTextSnippetTest, ParsesMarkedTextIntoParts) {
  struct Case {
    std::string marked;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"", {}},
      {"plain text", {{"plain text", false}}},
      {"a" + S + "b" + E + "c", {{"a", false}, {"b", true}, {"c", false}}},
      {S + "x" + E + S + "y" + E, {{"x", true}, {"y", true}}},
      // The empty match is skipped and the plain runs either side merge.
      {"a" + S + E + "b", {{"ab", false}}},
      // An opening marker without its end, markers in the wrong order: nothing matches.
      {"a" + S + "b", {{"ab", false}}},
      {"a" + E + "b" + S + "c", {{"abc", false}}},
      {S + E, {}},
      // Invalid UTF-8 reads as U+FFFD and never breaks the markers.
      {std::string("q\xff") + S + "r" + E, {{"q\xEF\xBF\xBD", false}, {"r", true}}},
  };
  for (const auto& c : cases) {
    const auto snippet = FrameTextSnippet::parse(c.marked);
    EXPECT_EQ(snippet.parts, c.parts) << c.marked;
  }
  EXPECT_EQ(FrameTextSnippet::parse("a" + S + "b" + E + "c").plainText(), "abc");
}

TEST(FrameSearchResultTest, SpokenTimeDropsZeroUnitsAndCountsNegativeAsZero) {
  struct Case {
    std::int64_t timeMs;
    const char* text;
  };
  const Case cases[] = {
      {3723456, "1 hour, 2 minutes, 3 seconds"}, {3600000, "1 hour"},       {7260999, "2 hours, 1 minute"},
      {61000, "1 minute, 1 second"},             {999, "0 seconds"},        {-500, "0 seconds"},
      {0, "0 seconds"},
  };
  for (const auto& c : cases) {
    FrameSearchResult result;
    result.timeMs = c.timeMs;
    EXPECT_EQ(result.spokenTime(), c.text) << c.timeMs;
  }
}

TEST(FrameSearchResultTest, IdentityIsTheTimeAlone) {
  FrameSearchResult a, b;
  a.timeMs = b.timeMs = 42000;
  a.score = 0.5;
  b.score = 0.25;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id(), b.id());
  EXPECT_DOUBLE_EQ(a.time(), 42.0);
}

TEST(FrameSearchModelStateTest, FractionIsClampedAndOnlyForTransfers) {
  using State = FrameSearchModelState;
  struct Case {
    State state;
    std::optional<double> fraction;
  };
  const Case cases[] = {
      {State::downloading(50, 0), std::nullopt},
      {State::downloading(150, 100), 1.0},
      {State::downloading(25, 100), 0.25},
      {State::failed("x", -5, 10), 0.0},
      {State::paused(5, 10, FrameModelDownloadPause::offline), 0.5},
      {State::installed(10), std::nullopt},
      {State::notInstalled(10), std::nullopt},
      {State::unavailable(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.fraction(), c.fraction) << c.state.word();
}

TEST(FrameSearchModelStateTest, ComparesTheCaseAndItsOwnFields) {
  using State = FrameSearchModelState;
  EXPECT_EQ(State::installed(10), State::installed(10));
  EXPECT_NE(State::installed(10), State::installed(11));
  EXPECT_NE(State::installed(10), State::notInstalled(10));
  EXPECT_NE(State::paused(1, 10, FrameModelDownloadPause::offline), State::paused(1, 10, FrameModelDownloadPause::cancelled));
  EXPECT_NE(State::failed("a", 1, 10), State::failed("b", 1, 10));
  EXPECT_EQ(State::downloading(42, 100).word(), "downloading-42%");
  EXPECT_EQ(State::paused(1, 3, FrameModelDownloadPause::meteredNetwork).word(), "paused-meteredNetwork-33%");
  EXPECT_EQ(State::notInstalled(3).word(), "not-installed");
}

}  // namespace
}  // namespace murmory::ai
