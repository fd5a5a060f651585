// The user's identity: cleaning, its stored form, the names it answers to and its prompt line.
#include "Intelligence/RAG/UserIdentity.h"

#include <gtest/gtest.h>

#include "Platform/UserDefaults.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

TEST(UserIdentityTest, CleaningTable) {
  EXPECT_EQ(UserIdentity("Ana\nLopez", {}, "").name, "Ana Lopez");
  EXPECT_EQ(UserIdentity("   ", {}, "").name, "");
  std::string seventy = "Anastasia Lopez-Fernandez de la Vega y Montenegro of Castile and Leon";
  auto cut = UserIdentity(seventy, {}, "").name;
  EXPECT_LE(cut.size(), 60u);
  EXPECT_NE(cut.back(), ' ');
  auto nicknames = UserIdentity::withNicknamesText("Ana", "Annie, ,annie, A. L., Nan, Bea, Cat, Dee", "").nicknames;
  EXPECT_EQ(nicknames, (std::vector<std::string>{"Annie", "A. L.", "Nan", "Bea", "Cat"}));
  EXPECT_EQ(UserIdentity("Ana", {std::string(40, 'n')}, "").nicknames.front().size(), 30u);
  EXPECT_EQ(UserIdentity("Ana", {}, std::string(100, 'r')).role.size(), 80u);
}

TEST(UserIdentityTest, NamesMatchingAndPromptLine) {
  UserIdentity ana("Ana Lopez", {"Annie", "ana"}, "");
  EXPECT_EQ(ana.allNames(), (std::vector<std::string>{"Ana Lopez", "Ana", "Annie"}));
  for (const char* yes : {" YOU ", "you", "Ana", "ANNIE", "ana lopez"}) EXPECT_TRUE(ana.matches(yes)) << yes;
  for (const char* no : {"", "  ", "Ana L.", "Lopez"}) EXPECT_FALSE(ana.matches(no)) << no;
  EXPECT_EQ(UserIdentity("Ana Lopez", {"Annie"}, "product manager").promptLine(),
            "The user (labelled \"You\" in transcripts) is Ana Lopez (also called Ana, Annie), product manager.");
  EXPECT_EQ(UserIdentity("Ana", {}, "").promptLine(), "The user (labelled \"You\" in transcripts) is Ana.");
}

TEST(UserIdentityTest, StoredFormRoundTrips) {
  murmory::testing::TempFolder folder;
  platform::UserDefaults defaults(folder / "settings.json");
  EXPECT_FALSE(UserIdentity::load(defaults));
  UserIdentity identity("Ana Lopez", {"Annie", "A. L."}, "designer");
  identity.save(defaults);
  EXPECT_EQ(UserIdentity::load(defaults), identity);
  UserIdentity{"Ana", {"Smith, Jr"}, ""}.save(defaults);
  EXPECT_EQ(UserIdentity::load(defaults)->nicknames, (std::vector<std::string>{"Smith", "Jr"}));
  defaults.setText(UserIdentity::nameKey, " \n ");
  EXPECT_FALSE(UserIdentity::load(defaults));
}

}  // namespace
}  // namespace murmory::ai
