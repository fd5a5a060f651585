#include "Database/TopicTitle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace murmory::db {
namespace {

struct CleanCase {
  std::string input;
  std::optional<std::string> expected;
};

TEST(TopicTitleTest, CleanStripsMarkupAndRefusesNonTitles) {
  const std::vector<CleanCase> cases = {
      {"**Budget review**", "Budget review"},
      {"1. Budget review", "Budget review"},
      {"[00:05-03:10] Budget review", "Budget review"},
      {"<Budget review>", "Budget review"},
      {"- Budget review", "Budget review"},
      {"\"Budget review\"", "Budget review"},
      {"\u201CBudget review\u201D.", "Budget review"},
      {"(Budget review)", "Budget review"},
      {"(Q3) planning (beta)", "(Q3) planning (beta)"},
      {"(Budget review", "Budget review"},
      {"Budget review)", "Budget review"},
      {"Budget (beta", "Budget (beta"},
      {"  Budget \t  review  ", "Budget review"},
      {"Topic title", std::nullopt},
      {"TOPIC TITLE", std::nullopt},
      {"...", std::nullopt},
      {"     ", std::nullopt},
      {"", std::nullopt},
      {"*** --- !!!", std::nullopt},
      {"N/A", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicTitle::clean(c.input, 60), c.expected) << "input: " << c.input;
  }
}

TEST(TopicTitleTest, TruncationCutsAtWordBoundaryWhenReasonable) {
  // 61st character is not a space: cut at the last space of the first 60 (at position >= 30).
  const std::string words = "Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu";  // 67 chars
  ASSERT_GT(words.size(), 60u);
  EXPECT_EQ(TopicTitle::clean(words, 60), "Alpha beta gamma delta epsilon zeta eta theta iota kappa");

  // No space among the first 60: cut at exactly 60 characters.
  const std::string solid(70, 'x');
  EXPECT_EQ(TopicTitle::clean(solid, 60), std::string(60, 'x'));

  // The 61st character is a space: the first 60 remain.
  const std::string exact = std::string(60, 'y') + " and more words";
  EXPECT_EQ(TopicTitle::clean(exact, 60), std::string(60, 'y'));

  // The only space stands before half the limit: the whole prefix is kept.
  const std::string early = "ab " + std::string(67, 'z');
  EXPECT_EQ(TopicTitle::clean(early, 60), "ab " + std::string(57, 'z'));

  // Edge noise left at the cut is trimmed.
  const std::string comma = std::string(40, 'a') + ", " + std::string(30, 'b');
  EXPECT_EQ(TopicTitle::clean(comma, 60), std::string(40, 'a'));

  // Characters are user-perceived: a family emoji counts once.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string many;
  for (int i = 0; i < 5; ++i) many += family;
  EXPECT_EQ(TopicTitle::clean(many + " plan", 3), family + family + family);
  EXPECT_EQ(TopicTitle::clean(many, 3), std::nullopt);  // no letter or number
  EXPECT_EQ(TopicTitle::clean("a" + many, 3), "a" + family + family);
}

TEST(TopicTitleTest, MeaningfulRules) {
  struct Case {
    std::string title;
    int minimumWords;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Budget review", 2, true},  {"Budget", 2, false},           {"Budget", 1, true},
      {"Okay so um", 1, false},    {"Part 3", 1, false},           {"one two three four five six seven eight", 1, true},
      {"one two three four five six seven eight nine", 1, false},  {std::string(61, 'q'), 1, false},
      {"Should we ship", 1, false}, {"US expansion plan", 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicTitle::isMeaningful(c.title, c.minimumWords), c.expected) << c.title;
}

TEST(TopicTitleTest, SpeechDetection) {
  struct Case {
    std::string title;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Should we ship", true},      {"What I said", true},        {"Plans for the", true},
      {"US expansion plan", false},  {"Help us plan", true},       {"Let\u2019s go", true},
      {"Budget", false},             {"Release schedule", false},  {"Is", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicTitle::isSpeech(c.title), c.expected) << c.title;
}

TEST(TopicTitleTest, CopiedFromWhatWasSaid) {
  const std::vector<std::string> said = {"So budget review for Q3 is next", "Other line"};
  EXPECT_TRUE(TopicTitle::isCopied("Budget review for Q3", said));
  EXPECT_FALSE(TopicTitle::isCopied("Budget review", said));  // two words never count
  EXPECT_FALSE(TopicTitle::isCopied("Review of budget items", said));
  EXPECT_TRUE(TopicTitle::isCopied("budget, review for", {"Um, okay: budget review for everyone"}));
}

TEST(TopicTitleTest, NamedAndFromNotes) {
  EXPECT_EQ(TopicTitle::named(std::string("**Hiring plan**"), {}), "Hiring plan");
  EXPECT_EQ(TopicTitle::named(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(TopicTitle::named(std::string("Topic title"), {}), std::nullopt);
  EXPECT_EQ(TopicTitle::named(std::string("Budget review for Q3"), {"so budget review for Q3 now"}), std::nullopt);

  EXPECT_EQ(TopicTitle::fromNotes({"- **Budget review** numbers are in"}, {}), "Budget review");
  EXPECT_EQ(TopicTitle::fromNotes({"plain line\n* **Launch timing** soon"}, {}), "Launch timing");
  EXPECT_EQ(TopicTitle::fromNotes({"no bold here", "**Okay**"}, {}), std::nullopt);
}

TEST(TopicTitleTest, CleanHeadingCleansOnlyTheTitlePart) {
  EXPECT_EQ(TopicTitle::cleanHeading("12:30-18:00 \u00B7 **Budget review**"), "12:30-18:00 \u00B7 Budget review");
  EXPECT_EQ(TopicTitle::cleanHeading("Overview \u00B7 notes"), "Overview \u00B7 notes");
  EXPECT_EQ(TopicTitle::cleanHeading("1:00-2:00 \u00B7 Topic title"), "1:00-2:00");
  EXPECT_EQ(TopicTitle::cleanHeading("No separator"), "No separator");
}

TEST(TopicTitleTest, TimeRangeClockText) {
  EXPECT_EQ(TopicTitle::timeRange(75, 3725), "1:15-1:02:05");
  EXPECT_EQ(TopicTitle::timeRange(90, 30), "1:30-1:30");
  EXPECT_EQ(TopicTitle::timeRange(-5, std::nan("")), "0:00-0:00");
  EXPECT_EQ(TopicTitle::timeRange(0, std::numeric_limits<double>::infinity()), "0:00-0:00");
  EXPECT_EQ(TopicTitle::timeRange(0, 1e300).substr(0, 5), "0:00-");
}

TEST(TopicTitleTest, CleanWithFallbackAndMeaningful) {
  EXPECT_EQ(TopicTitle::clean("...", "Part 1"), "Part 1");
  EXPECT_EQ(TopicTitle::clean("## Roadmap", "Part 1"), "Roadmap");
  EXPECT_EQ(TopicTitle::meaningful("**Roadmap for Q4**", 2, 60), "Roadmap for Q4");
  EXPECT_EQ(TopicTitle::meaningful("**so um**", 1, 60), std::nullopt);
}

}  // namespace
}  // namespace murmory::db
