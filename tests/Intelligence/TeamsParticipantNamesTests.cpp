// The rules that cut people's names out of Teams' labels and repair names stored from them.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Accessibility/TeamsParticipantNames.h"

namespace murmory::ai {
namespace {

using Names = TeamsParticipantNames;
using List = std::vector<std::string>;

const List kChips{"Muted", "Unmuted", "Speaking", "Video on", "Organizer", "Guest"};

TEST(TeamsParticipantNamesTest, ParticipantNameComesFromTheTextsThatTheLabelShows) {
  struct Case {
    const char* label;
    List texts;
    bool requireLabel;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"Ana Lima, Muted", {"Ana", "Ana Lima, Muted", "Ana Lima"}, true, "Ana Lima, Muted"},  // longest
      {"Ana Lima, Muted", {"Ana Lima", "Muted"}, true, "Ana Lima"},
      {"O\u2019Neil Ray, Muted", {"O'Neil Ray"}, true, "O'Neil Ray"},  // typographic and plain apostrophes
      {"Muted", {"Ana Lima"}, true, std::nullopt},
      {"Muted", {"", "Ana Lima"}, false, "Ana Lima"},
      {" Ana Lima , Muted", {}, false, "Ana Lima"},
      {"", {}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Names::participantName(c.label, c.texts, c.requireLabel), c.name) << c.label;
}

TEST(TeamsParticipantNamesTest, ChipsBadgesAndCommaItems) {
  EXPECT_EQ(Names::chips("Ana Lima, Muted, Speaking", "Ana Lima"), (List{"Muted", "Speaking"}));
  EXPECT_EQ(Names::chips("Video on, Ana Lima, Muted", "Ana Lima"), (List{"Muted"}));
  EXPECT_EQ(Names::chips("Video on, Ana Lima", "Ana Lima"), List{});
  EXPECT_EQ(Names::chips("Bo Chen, Muted", "Ana Lima"), List{});

  const List badges{"(Guest)", "(External)"};
  EXPECT_EQ(Names::separatingBadges("Ana Lima (guest), Muted", badges), "Ana Lima, (Guest), Muted");
  EXPECT_EQ(Names::separatingBadges(" (Guest), Muted", badges), " (Guest), Muted") << "a badge alone is left";
  EXPECT_EQ(Names::separatingBadges("Ana Lima, Muted", badges), "Ana Lima, Muted");

  EXPECT_TRUE(Names::labelStartsWith("Video on, Ana Lima, Muted", "Ana Lima"));
  EXPECT_TRUE(Names::labelStartsWith("Video on, Ana Lima", "Ana Lima"));
  EXPECT_TRUE(Names::labelStartsWith("Ana Lima", "Ana Lima"));
  EXPECT_FALSE(Names::labelStartsWith("Video on, Ana Lima Ray, Muted", "Ana Lima"));
}

TEST(TeamsParticipantNamesTest, TitleCaseNamesAllowOnlyParticlesInLowerCase) {
  struct Case {
    const char* text;
    bool titleCase;
  };
  const Case cases[] = {
      {"Ana Lima", true},          {"Ludwig van Beethoven", true}, {"Maria de la Cruz", true},
      {"Ludwig and Beethoven", false}, {"A B C D E F", false},    {"Agent 007", false},
      {"[Bot] Ana", false},        {"", false},                     {"\xC3\x89lodie Brun", true},
      {"\xE5\xBC\xA0\xE4\xBC\x9F", true},  // uncased letters pass
  };
  for (const auto& c : cases) EXPECT_EQ(Names::isTitleCaseName(c.text), c.titleCase) << c.text;
}

TEST(TeamsParticipantNamesTest, NamesAreCutFromLabelsWithoutTheirChips) {
  EXPECT_EQ(Names::strippingChips("Ana Lima, Muted, speaking", kChips), "Ana Lima");
  EXPECT_EQ(Names::strippingChips("Muted, MUTED, Spéaking", kChips), std::nullopt) << "chips ignore case and accents";
  EXPECT_EQ(Names::nameFromLabel("Video on, Ana Lima, Muted", kChips), "Ana Lima");
  EXPECT_EQ(Names::nameFromLabel("Lima, Ana, Ray, Muted", kChips), "Lima, Ana");
  EXPECT_EQ(Names::nameFromLabel("ana lima, Muted", kChips), "ana lima") << "no title-case item: chips stripped";
  EXPECT_EQ(Names::innerName("Ana Lima, Muted", {" Ana Lima "}, kChips), "Ana Lima");
  EXPECT_EQ(Names::innerName("Ana Lima, Muted", {"Ana"}, kChips), std::nullopt);
}

TEST(TeamsParticipantNamesTest, HeadCountsAreReadFromParenthesesThenTotals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> count;
  };
  const Case cases[] = {
      {"In this meeting (12)", 12},
      {"12 total, In this meeting (7)", 7},
      {"In this meeting 9 total", 9},
      {"In this meeting", std::nullopt},
      {"In this meeting (\xD9\xA3)", std::nullopt},  // Arabic-Indic three: ASCII digits only
      {"(99999999999999999999) or 4 total", 4},       // beyond 64 bits: the next pattern
  };
  for (const auto& c : cases) EXPECT_EQ(Names::headCount(c.text), c.count) << c.text;
}

TEST(TeamsParticipantNamesTest, StoredNamesLoseChipsAndPhrasesButNeverPartOfAName) {
  struct Case {
    const char* stored;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Ana Lima, Muted, Speaking", "Ana Lima"},
      {"Ana Lima, joined from a phone", "Ana Lima"},
      {"Lima, Ana", "Lima, Ana"},
      {"Ana Lima", "Ana Lima"},
      {"Muted, Video on", ""},
      {"Raised Hand [Waiting] Now, Muted", ""},     // capitalised status phrases only
      {"Ana Lima, Rio", "Ana Lima, Rio"},            // two title-case items: both kept, unchanged
      {"Ana Lima, Ray Bo Sun Lee Kim Ho", "Ana Lima, Ray Bo Sun Lee Kim Ho"},  // could be a name: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(Names::cleanedStoredName(c.stored, kChips), c.cleaned) << c.stored;
}

}  // namespace
}  // namespace murmory::ai
