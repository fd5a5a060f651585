#include "Platform/GenerationSchemaGrammar.h"

#include <gtest/gtest.h>

namespace murmory::platform {
namespace {

using Kind = GenerationSchema::Property::Kind;
using nlohmann::json;

std::shared_ptr<const GenerationSchema> itemSchema() {
  static const auto item = std::make_shared<const GenerationSchema>(GenerationSchema{
      "Item",
      std::nullopt,
      {{"task", "what", Kind::string, false, std::nullopt, nullptr}, {"owner", "who", Kind::string, true, std::nullopt, nullptr}}});
  return item;
}

const GenerationSchema& itemsSchema() {
  static const GenerationSchema schema{
      "Items", std::string("the answer"), {{"items", "the tasks", Kind::array, false, 2, itemSchema()}, {"tags", "", Kind::array, true, std::nullopt, nullptr}}};
  return schema;
}

TEST(GenerationSchemaGrammarTest, ValuesConformOnlyWithTheirRequiredPropertiesOfTheRightKindsAndCounts) {
  const struct {
    const char* what;
    json value;
    bool conforms;
  } cases[] = {
      {"required only", json::parse(R"({"items":[]})"), true},
      {"nested with optional owner", json::parse(R"({"items":[{"task":"a","owner":"b"},{"task":"c"}],"tags":["x"]})"), true},
      {"not an object", json::parse(R"(["items"])"), false},
      {"required missing", json::parse(R"({"tags":[]})"), false},
      {"a property the schema lacks", json::parse(R"({"items":[],"extra":"x"})"), false},
      {"more than the maximum", json::parse(R"({"items":[{"task":"a"},{"task":"b"},{"task":"c"}]})"), false},
      {"a nested required missing", json::parse(R"({"items":[{"owner":"b"}]})"), false},
      {"a number for a string", json::parse(R"({"items":[{"task":7}]})"), false},
      {"a null for an optional string", json::parse(R"({"items":[{"task":"a","owner":null}]})"), false},
      {"strings where strings belong", json::parse(R"({"items":[],"tags":[1]})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_grammar::conforms(c.value, itemsSchema()), c.conforms) << c.what;
}

TEST(GenerationSchemaGrammarTest, ThePromptsSchemaNamesEveryPropertyWithItsGuides) {
  const auto document = json::parse(schema_grammar::jsonSchema(itemsSchema()));
  EXPECT_EQ(document["title"], "Items");
  EXPECT_EQ(document["description"], "the answer");
  EXPECT_EQ(document["required"], json::array({"items"}));
  EXPECT_EQ(document["properties"]["items"]["maxItems"], 2);
  EXPECT_EQ(document["properties"]["items"]["description"], "the tasks");
  EXPECT_EQ(document["properties"]["items"]["items"]["required"], json::array({"task"}));
  EXPECT_EQ(document["properties"]["tags"]["items"]["type"], "string");
  EXPECT_FALSE(document["properties"]["tags"].contains("maxItems"));
  EXPECT_EQ(document["additionalProperties"], false);
}

TEST(GenerationSchemaGrammarTest, TheGrammarKeepsTheSchemasOrderBoundsAndNames) {
  const auto grammar = schema_grammar::gbnf(itemsSchema());
  EXPECT_EQ(grammar.rfind("root ::= object0\n", 0), 0u) << grammar;
  // At most two items: the first and one more.
  EXPECT_NE(grammar.find("(\",\" object1){0,1}"), std::string::npos) << grammar;
  // Property names are JSON strings inside grammar literals.
  EXPECT_NE(grammar.find("\"\\\"task\\\"\""), std::string::npos) << grammar;
  // The optional owner may be left out after the task.
  EXPECT_NE(grammar.find("object1-rest-1 ::= (\",\" \"\\\"owner\\\"\""), std::string::npos) << grammar;
}

TEST(GenerationSchemaGrammarTest, SchemasThatCannotGuideAreRefused) {
  auto deep = std::make_shared<const GenerationSchema>(GenerationSchema{"Leaf", std::nullopt, {}});
  for (int i = 0; i < schema_grammar::kMaximumDepth; ++i)
    deep = std::make_shared<const GenerationSchema>(
        GenerationSchema{"Level", std::nullopt, {{"next", "", Kind::array, false, 1, deep}}});
  const GenerationSchema negative{"Bad", std::nullopt, {{"list", "", Kind::array, false, -1, nullptr}}};
  for (const GenerationSchema* schema : {deep.get(), &negative}) {
    try {
      schema_grammar::gbnf(*schema);
      ADD_FAILURE() << schema->typeName << " was accepted";
    } catch (const SystemLanguageModelError& e) {
      EXPECT_EQ(e.code(), SystemLanguageModelErrorCode::unsupportedGuide);
    }
  }
}

}  // namespace
}  // namespace murmory::platform
