#include <gtest/gtest.h>

#include "Intelligence/ActionItems/ActionItemParser.h"
#include "Intelligence/RAG/AppleGeneratedActionItems.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "support/TempFolder.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {
namespace {

using Kind = platform::GenerationSchema::Property::Kind;

TEST(GuidedSchemaTest, TitleSchemaWordForWord) {
  const auto& schema = AppleGeneratedMeetingTitle::generationSchema();
  EXPECT_EQ(schema.typeName, "AppleGeneratedMeetingTitle");
  EXPECT_EQ(schema.description, std::nullopt);
  ASSERT_EQ(schema.properties.size(), 1u);
  EXPECT_EQ(schema.properties[0].name, "title");
  EXPECT_EQ(schema.properties[0].description, "A specific meeting title containing three to eight words");
  EXPECT_FALSE(schema.properties[0].isOptional);
}

TEST(GuidedSchemaTest, ActionItemSchemasWordForWord) {
  const auto& items = AppleGeneratedActionItems::generationSchema();
  ASSERT_EQ(items.properties.size(), 1u);
  const auto& list = items.properties[0];
  EXPECT_EQ(list.name, "items");
  EXPECT_EQ(list.description,
            "Tasks someone explicitly promised, asked for or agreed to do after the meeting. Leave the list empty when "
            "there are none; most parts of a meeting have none. Never list past work, hypothetical answers, general "
            "practices or things that were only discussed");
  EXPECT_EQ(list.kind, Kind::array);
  EXPECT_EQ(list.maximumCount, 5);
  EXPECT_FALSE(list.isOptional);
  ASSERT_TRUE(list.elementSchema);
  EXPECT_EQ(*list.elementSchema, AppleGeneratedActionItem::generationSchema());
  const auto& item = AppleGeneratedActionItem::generationSchema();
  ASSERT_EQ(item.properties.size(), 3u);
  const std::tuple<std::string, std::string, bool> rows[] = {
      {"task", "A specific future task that a person explicitly promised, was asked or agreed to do", false},
      {"owner", "Who will do it: You for the user's own commitments, else the person's name, or nil when nobody was named",
       true},
      {"deadline", "A date or time that was said, such as Friday or next week, or nil", true}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(item.properties[i].name, std::get<0>(rows[i]));
    EXPECT_EQ(item.properties[i].description, std::get<1>(rows[i]));
    EXPECT_EQ(item.properties[i].isOptional, std::get<2>(rows[i]));
  }
}

TEST(GuidedSchemaTest, GeneratedContentRoundTripsAndRequiresItsRequiredProperties) {
  const AppleGeneratedActionItems items{{{"a", "Bea", std::nullopt}, {"b", std::nullopt, "Friday"}}};
  const auto content = items.generatedContent();
  EXPECT_FALSE(content["items"][0].contains("deadline"));
  const auto back = AppleGeneratedActionItems::fromGeneratedContent(content);
  ASSERT_EQ(back.items.size(), 2u);
  EXPECT_EQ(back.items[1].deadline, "Friday");
  EXPECT_EQ(back.items[1].owner, std::nullopt);
  EXPECT_THROW(AppleGeneratedActionItems::fromGeneratedContent({{"things", 1}}), platform::SystemLanguageModelError);
  EXPECT_THROW(AppleGeneratedActionItem::fromGeneratedContent({{"owner", "x"}}), platform::SystemLanguageModelError);
  EXPECT_THROW(AppleGeneratedMeetingTitle::fromGeneratedContent(nlohmann::json::array()), platform::SystemLanguageModelError);
}

TEST(AppleActionItemFormatterTest, OneCanonicalLinePerUsableItem) {
  struct Row {
    const char* name;
    std::vector<AppleGeneratedActionItem> items;
    std::string lines;
  };
  const Row rows[] = {
      {"Whole", {{"Send the deck", "Bea", "Friday"}}, "- Bea: Send the deck (Due: Friday)"},
      {"NoOwnerNoDate", {{"Send the deck", std::nullopt, std::nullopt}}, "- Unassigned: Send the deck"},
      {"BlankTaskSkipped", {{"a", "A", std::nullopt}, {" \n ", "B", std::nullopt}, {"c", "C", std::nullopt}},
       "- A: a\n- C: c"},
      {"Three", {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}, {"c", "C", std::nullopt}}, "- A: a\n- B: b\n- C: c"},
      {"None", {}, ""},
      {"Placeholders", {{"- call\tback;", "\"TBD\"", "n/a"}, {"ship", "Speaker", "  next week. "}},
       "- Unassigned: call back\n- Unassigned: ship (Due: next week)"},
      {"CleanedOwner", {{"ship", " 'Ana López', ", "“Monday”"}}, "- Ana López: ship (Due: Monday)"},
  };
  for (const auto& row : rows) EXPECT_EQ(AppleActionItemFormatter::lines(row.items), row.lines) << row.name;
}

TEST(ActionItemParserTest, FoldTidyAndCleanedValues) {
  EXPECT_EQ(ActionItemParser::fold("  N/A "), "n a");
  EXPECT_EQ(ActionItemParser::fold("Ünïcode—Name!"), "unicode name");
  EXPECT_EQ(ActionItemParser::tidy(" \u2014 send   the\n deck. "), "send the deck");
  EXPECT_EQ(ActionItemParser::cleanedValue(std::nullopt), std::nullopt);
  EXPECT_EQ(ActionItemParser::cleanedValue("  `Not specified`  "), std::nullopt);
  EXPECT_EQ(ActionItemParser::cleanedValue(" \"Friday\". "), "Friday");
  EXPECT_EQ(ActionItemParser::cleanedValue("...."), std::nullopt);
}

TEST(UserIdentityTest, CleaningNamesAndThePromptLine) {
  const UserIdentity full("Ana   Lopez", {"Annie", " ", "annie", "A. L.", "Nan", "Bea", "Cat", "Dee"}, "product manager");
  EXPECT_EQ(full.name, "Ana Lopez");
  EXPECT_EQ(full.nicknames, (std::vector<std::string>{"Annie", "A. L.", "Nan", "Bea", "Cat"}));
  const UserIdentity ana("Ana Lopez", {"Annie"}, "product manager");
  EXPECT_EQ(ana.promptLine(),
            "The user (labelled \"You\" in transcripts) is Ana Lopez (also called Ana, Annie), product manager.");
  EXPECT_EQ(UserIdentity("Ana", {}, "").promptLine(), "The user (labelled \"You\" in transcripts) is Ana.");
  for (const char* label : {" YOU ", "you", "Ana", "ANNIE"}) EXPECT_TRUE(ana.matches(label)) << label;
  for (const char* label : {"", "Ana L.", "Lopez"}) EXPECT_FALSE(ana.matches(label)) << label;
  EXPECT_EQ(UserIdentity(std::string(70, 'a'), {}, "").name.size(), 60u);
  EXPECT_EQ(UserIdentity(std::string(59, 'a') + " bcd", {}, "").name, std::string(59, 'a'));
}

TEST(UserIdentityTest, StoredIdentityLoadsBack) {
  murmory::testing::TempFolder folder;
  platform::UserDefaults settings(folder / "settings.json");
  EXPECT_EQ(UserIdentity::load(settings), std::nullopt);
  settings.setText(UserIdentity::nameKey, "   ");
  EXPECT_EQ(UserIdentity::load(settings), std::nullopt);
  const UserIdentity identity("Ana\nLopez", {"Annie", "A. L."}, "lead");
  identity.save(settings);
  EXPECT_EQ(UserIdentity::load(settings), identity);
  EXPECT_EQ(UserIdentity::load(settings)->name, "Ana Lopez");
}

}  // namespace
}  // namespace murmory::ai
