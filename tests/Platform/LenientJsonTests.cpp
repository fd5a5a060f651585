#include "Platform/LenientJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using murmory::platform::recoverObject;
using nlohmann::json;

namespace {

// What a damaged settings file still gives: each member whose value reads whole, the members named
// whose values do not, and whether text that may have held others was lost. Nothing is ever read
// under a wrong key (a nested record's member is never taken for one of the file's own).
TEST(LenientJson, ReadsEveryMemberThatReadsWholeAndNamesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    json values;
    std::vector<std::string> lostKeys;
    bool lostText;
  };
  const std::vector<Case> cases = {
      {"missing comma", "{\n  \"autoRecordEnabled\": false\n  \"recordVideoEnabled\": true\n}",
       {{"autoRecordEnabled", false}, {"recordVideoEnabled", true}}, {}, false},
      {"missing comma on one line", R"({"a": 1 "b": [2, 3] "c": "x"})", {{"a", 1}, {"b", {2, 3}}, {"c", "x"}}, {}, false},
      {"commas too many", "{\n  \"a\": 1,,\n  \"b\": 2,\n}", {{"a", 1}, {"b", 2}}, {}, false},
      {"a broken value", "{\n  \"a\": fals,\n  \"b\": 1\n}", {{"b", 1}}, {"a"}, false},
      {"a broken record", "{\n  \"ai\": {\n    \"provider\": \"x\",\n    \"model\" \"y\"\n  },\n  \"b\": 2\n}", {{"b", 2}},
       {"ai"}, false},
      {"a record left open", "{\n  \"ai\": {\"x\": 1,\n  \"autoRecordEnabled\": false\n}", {{"autoRecordEnabled", false}},
       {"ai"}, true},
      {"a stray word", "{\n  \"a\": 1,\n  oops\n  \"b\": 2\n}", {{"a", 1}, {"b", 2}}, {}, true},
      {"a stray word on one line", R"({"a": 1, oops "b": 2})", {{"a", 1}}, {}, true},
      {"cut short", "{\n  \"a\": 1,\n  \"b\": tr", {{"a", 1}}, {"b"}, true},
      {"no closing brace", "{\n  \"a\": 1\n", {{"a", 1}}, {}, true},
      {"a later copy broken", "{\n  \"a\": true,\n  \"a\": tru\n}", json::object(), {"a"}, false},
      {"a later copy whole", "{\n  \"a\": tru,\n  \"a\": false\n}", {{"a", false}}, {}, false},
      {"a key without a value", "{\n  \"a\"\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, true},
      {"a text with a raw line break", "{\n  \"a\": \"x\n  \",\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, false},
      {"not UTF-8", "{\n  \"a\": \"\xff\",\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, false},
      {"a list", "[1, 2]", json::object(), {}, true},
      {"empty", "", json::object(), {}, true},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", {{"a", 1}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = recoverObject(c.text);
    EXPECT_EQ(found.values, c.values);
    EXPECT_EQ(found.lostKeys, c.lostKeys);
    EXPECT_EQ(found.lostText, c.lostText);
  }
}

}  // namespace
