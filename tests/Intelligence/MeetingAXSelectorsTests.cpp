// The selector table: the shipped file is found beside the library and decodes; any missing key,
// null or wrongly typed value anywhere makes the whole table unusable; names are cut out of
// button texts by the table's patterns.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"
#include "Platform/FileUtil.h"
#include "Platform/Unicode.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace murmory::ai {
namespace {

using nlohmann::json;

json shippedTable() { return json::parse(platform::readFile(MeetingAXSelectors::bundledPath())); }

// Every key of every object in the table, as a JSON pointer.
void collectKeys(const json& value, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      out.push_back(at / key);
      collectKeys(item, at / key, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collectKeys(value[i], at / i, out);
  }
}

TEST(MeetingAXSelectorsTest, TheShippedTableIsFoundBesideTheLibraryAndRoundTrips) {
  const auto& table = MeetingAXSelectors::bundled();
  ASSERT_TRUE(table) << MeetingAXSelectors::bundledPath();
  EXPECT_EQ(&MeetingAXSelectors::bundled(), &table) << "read once";
  EXPECT_EQ(MeetingAXSelectors::fromJson(table->toJson().dump()), *table);
  EXPECT_EQ(table->toJson(), shippedTable()) << "every key is written back";
  // Matching rules the table's author must respect: Meet titles are compared lower-cased.
  for (const auto& entry : table->meet.windowTitlePrefixes) EXPECT_EQ(entry, platform::unicode::lowercased(entry));
  for (const auto& entry : table->meet.windowTitleMarkers) EXPECT_EQ(entry, platform::unicode::lowercased(entry));
}

TEST(MeetingAXSelectorsTest, AnyMissingNullOrMistypedValueMakesNoTable) {
  const json good = shippedTable();
  std::vector<json::json_pointer> keys;
  collectKeys(good, json::json_pointer(), keys);
  ASSERT_GT(keys.size(), 60u);
  for (const auto& key : keys) {
    json missing = good;
    missing[key.parent_pointer()].erase(key.back());
    EXPECT_THROW(MeetingAXSelectors::fromJson(missing.dump()), std::invalid_argument) << key.to_string() << " missing";
    json null = good;
    null[key] = nullptr;
    EXPECT_THROW(MeetingAXSelectors::fromJson(null.dump()), std::invalid_argument) << key.to_string() << " null";
  }
  struct Case {
    const char* pointer;
    json value;
  };
  const Case wrong[] = {
      {"/version", 2.5},                      // nlohmann alone would read 2
      {"/teams/speakingClassDepth", 2.5},
      {"/meet/maxNameLength", 80.0},          // written as a fraction, not an integer
      {"/version", 18446744073709551615u},    // beyond 64 signed bits
      {"/version", "1"},
      {"/meet/maxSpeakerLabelDistance", "120"},
      {"/zoom/panelRole", json::array({"AXOutline"})},
      {"/zoom/rowRoles", "AXRow"},
      {"/zoom/rowRoles", json::array({"AXRow", 3})},
      {"/meet/nameButtonPatterns", json::array({json{{"prefix", "Pin "}}})},
      {"/teams", json::array()},
  };
  for (const auto& c : wrong) {
    json bad = good;
    bad[json::json_pointer(c.pointer)] = c.value;
    EXPECT_THROW(MeetingAXSelectors::fromJson(bad.dump()), std::invalid_argument) << c.pointer << " = " << c.value;
  }
  for (const char* text : {"", "[]", "not json", "null"})
    EXPECT_THROW(MeetingAXSelectors::fromJson(text), std::invalid_argument) << text;
}

TEST(MeetingAXSelectorsTest, EmptyValuesUnknownKeysAndAnyVersionAreAccepted) {
  const json good = shippedTable();
  struct Case {
    const char* pointer;
    json value;
  };
  const Case accepted[] = {
      {"/version", 0}, {"/version", -7}, {"/version", 9223372036854775807}, {"/zoom/rowRoles", json::array()},
      {"/zoom/panelRole", ""}, {"/meet/maxSpeakerLabelDistance", 40}, {"/zoom/unknownKey", 5}, {"/extra", "x"},
  };
  for (const auto& c : accepted) {
    json changed = good;
    changed[json::json_pointer(c.pointer)] = c.value;
    EXPECT_NO_THROW(MeetingAXSelectors::fromJson(changed.dump())) << c.pointer;
  }
  json versioned = good;
  versioned["version"] = -7;
  EXPECT_EQ(MeetingAXSelectors::fromJson(versioned.dump()).version, -7);
}

TEST(MeetingAXSelectorsTest, AResourceThatIsMissingOrFaultyIsLoggedAndGivesNone) {
  murmory::testing::TempFolder folder;
  murmory::testing::LogCapture logs;
  EXPECT_FALSE(MeetingAXSelectors::readResource(folder / "MeetingAXSelectors.json"));
  EXPECT_TRUE(logs.contains("MeetingRoster", "[AX] MeetingAXSelectors.json missing from the Intelligence bundle"));

  json broken = shippedTable();
  broken["zoom"].erase("tileRole");
  platform::writeFileAtomically(folder / "MeetingAXSelectors.json", broken.dump());
  EXPECT_FALSE(MeetingAXSelectors::readResource(folder / "MeetingAXSelectors.json"));
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "[AX] MeetingAXSelectors.json unreadable: "), 1u);
  EXPECT_THROW(MeetingAXSelectors::load(folder / "absent.json"), platform::FileError);
}

TEST(MeetingAXSelectorsTest, NamePatternsCutTheNameBetweenPrefixAndSuffix) {
  using Pattern = MeetingAXSelectors::NamePattern;
  struct Case {
    Pattern pattern;
    const char* text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{"Pin ", " to your main screen"}, "Pin Ana Lima to your main screen", "Ana Lima"},
      {{"Pin ", " to your main screen"}, "PIN Ana Lima TO YOUR MAIN SCREEN", "Ana Lima"},  // suffix blind to case
      {{"pín ", ""}, "Pin Ana", "Ana"},                        // prefix blind to diacritics
      {{"Pin ", " to your main screen"}, "Pin  to your main screen", std::nullopt},  // prefix then suffix
      {{"Pin ", "x"}, "Pin x", std::nullopt},                  // nothing between prefix and suffix
      {{"Pin ", " to your main screen"}, "Ana: Pin Bo to your main screen", std::nullopt},  // not at the start
      {{"Pin ", " to yóur main screen"}, "Pin Bo to your main screen", std::nullopt},        // suffix keeps diacritics
      {{"More options for ", ""}, "More options for   Bo Chen  ", "Bo Chen"},
      {{"Pin ", "!"}, "Pin    !", ""},                         // only spaces between: empty, not none
      // Folding makes "ß" two letters: the name starts where the match ends, not at the prefix's length.
      {{"Strasse ", ""}, "Straße Ana", "Ana"},
      {{"Straße", ""}, "STRASSEAna", "Ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern.name(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace murmory::ai
