// The roster's label rules: cleaning, normalizing labels into names with role, self and phone
// flags, name keys, and whether two spellings are one person.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/RosterNameNormalizer.h"

namespace murmory::ai {
namespace {

using Role = MeetingRosterTimeline::Role;
using N = RosterNameNormalizer;

TEST(RosterNameNormalizerTest, CleanTidiesWhiteSpaceInvisiblesAndEllipses) {
  const std::pair<std::string, std::string> cases[] = {
      {"Jane Doe...", "Jane Doe\u2026"},
      {"Jane ...", "Jane\u2026"},
      {"Jane \u2026", "Jane\u2026"},
      {"...", "\u2026"},
      {"Ja\u200Bne", "Jane"},
      {"\tJane\n\n Doe  ", "Jane Doe"},
      {"\u202AJane\u202C", "Jane"},
      {"Jose\u0301", "Jos\u00e9"},  // names enter composed
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(N::clean(raw), cleaned) << raw;
}

TEST(RosterNameNormalizerTest, NormalizeReadsTagsChipsAndRejectsWhatIsNoName) {
  struct Case {
    std::string raw;
    std::optional<N::Normalized> expected;
  };
  auto name = [](std::string n, std::optional<Role> role = std::nullopt, bool self = false, bool phone = false) {
    return std::optional<N::Normalized>(N::Normalized{std::move(n), role, self, phone});
  };
  const Case cases[] = {
      {"Jane Doe (Host)", name("Jane Doe", Role::host)},
      {"Jane Doe (External)", name("Jane Doe", Role::guest)},
      {"Jane Doe (Guest, Me)", name("Jane Doe", Role::guest, true)},
      {"Jane Doe (she/her)", name("Jane Doe")},
      {"Jane Doe (she)", name("Jane Doe (she)")},
      {"Jane Doe, Host", name("Jane Doe", Role::host)},
      {"Jane Doe, Audio muted", name("Jane Doe")},
      {"Doe, Jane", name("Doe, Jane")},
      {"Jane Doe (Co-host) (Host)", name("Jane Doe", Role::cohost)},
      {"Jane Doe, Host (Guest)", name("Jane Doe", Role::host)},
      {"Jane Doe | ", name("Jane Doe")},
      {"Jane Doe \u2014 presenting", name("Jane Doe \u2014 presenting")},
      {"you", name("You", std::nullopt, true)},
      {"(You)", std::nullopt},
      {"Participants (12)", std::nullopt},
      {"+3 more", std::nullopt},
      {"Mute all", std::nullopt},
      {"Unknown User", std::nullopt},
      {"Guest", std::nullopt},
      {"Fathom", std::nullopt},
      {"Otter.ai", std::nullopt},
      {"Jane's Notetaker", std::nullopt},
      {"Jane's presentation", std::nullopt},
      {"+1 (555) 010-2030", name("+1 (555) 010-2030", std::nullopt, false, true)},
      {"+1 ***-***-1234", name("+1 ***-***-1234", std::nullopt, false, true)},
      {"12345", std::nullopt},
      {"5550102030", name("5550102030", std::nullopt, false, true)},
      {"10:30 AM", std::nullopt},
      {"a1b2-c3d4-e5f6", std::nullopt},
      {"userName42", std::nullopt},
      {"spaces/abc/devices/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = N::normalize(c.raw, false);
    EXPECT_EQ(got, c.expected) << c.raw << " -> " << (got ? got->name : "none");
  }
}

TEST(RosterNameNormalizerTest, KeptPlaceholdersBecomeTheUnnamedParticipantWithTheirRole) {
  EXPECT_EQ(N::normalize("Unknown User", true), (N::Normalized{"Unknown participant", std::nullopt, false, false}));
  EXPECT_EQ(N::normalize("Guest (Host)", true), (N::Normalized{"Unknown participant", Role::host, false, false}));
  EXPECT_EQ(N::normalize("Jane Doe (Host)", true), N::normalize("Jane Doe (Host)", false));
  EXPECT_FALSE(N::normalize("Mute all", true));
}

TEST(RosterNameNormalizerTest, NameKeysFoldTheNormalizedNameOrTheLabelItself) {
  EXPECT_EQ(N::nameKey("Jane Doe (Host)"), "jane doe");
  EXPECT_EQ(N::nameKey("jane   DOE"), "jane doe");
  EXPECT_EQ(N::nameKey("Mute all"), "mute all");
  EXPECT_EQ(N::nameKey("Stra\u00dfe"), "strasse");
  EXPECT_FALSE(N::nameKey("--- !"));
  EXPECT_TRUE(N::isPlaceholder("  unknown   USER "));
  EXPECT_FALSE(N::isPlaceholder("Jane"));
}

TEST(RosterNameNormalizerTest, SamePersonAllowsOrderTruncationRecognitionAndFewEditsInLongNames) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Jane Doe", "jane doe", true},
      {"Doe Jane", "Jane Doe", true},
      {"Jose Garcia", "Jos\u00e9 Garc\u00eda", true},
      {"Jane Doe", "Jane", false},
      {"Jonathan Smi\u2026", "Jonathan Smith", true},
      {"Jonathan Smi...", "Jonathan Smith", true},
      {"Jo\u2026", "John", false},
      {"Wi11iam Brown", "William Brown", true},
      {"Christopher Johnson", "Christopher Jonson", true},
      {"Maria Gonzalez", "Maria Gonzales", true},
      {"Ann Lee", "Anne Lee", false},
      {"Catherine Lee", "Katherine Lee", false},
      {"Sam Mo rn", "Sam Mo m", true},  // the pair r n read as m
      {"12345", "12345", true},
      {"12345", "12346", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N::isSamePerson(c.a, c.b, MeetingRosterConfiguration::standard), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(N::isSamePerson(c.b, c.a, MeetingRosterConfiguration::standard), c.same) << c.b << " / " << c.a;
  }
}

TEST(RosterNameNormalizerTest, PhoneNumbersAndMachineLabelsAtTheirEdges) {
  EXPECT_FALSE(N::looksLikePhoneNumber(""));
  EXPECT_FALSE(N::looksLikePhoneNumber("555 010 2030 x"));
  EXPECT_TRUE(N::looksLikePhoneNumber("\u2022\u2022\u2022 12"));
  EXPECT_TRUE(N::isMachineLabel(""));
  EXPECT_TRUE(N::isMachineLabel("Google Participant (abc)"));
  EXPECT_FALSE(N::isMachineLabel("Jane Doe"));
}

}  // namespace
}  // namespace murmory::ai
