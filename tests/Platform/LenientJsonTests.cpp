#include "Platform/LenientJson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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
      {"two copies that differ", "{\n  \"a\": true,\n  \"a\": false,\n  \"a\": true\n}", json::object(), {"a"}, false},
      {"two copies the same", "{\n  \"a\": true,\n  \"a\": true\n}", {{"a", true}}, {}, false},
      {"a key without a value", "{\n  \"a\"\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, true},
      {"a text with a raw line break", "{\n  \"a\": \"x\n  \",\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, false},
      {"not UTF-8", "{\n  \"a\": \"\xff\",\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, false},
      {"a list", "[1, 2]", json::object(), {}, true},
      {"empty", "", json::object(), {}, true},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", {{"a", 1}}, {}, false},
      // Each of these once kept the reader turning on one byte for ever.
      {"cut inside a key", "{\n  \"autoRecordEnabled\": true,\n  \"wh", {{"autoRecordEnabled", true}}, {}, true},
      {"a key's closing quote missing", "{\n  \"autoRecordEnabled\": false,\n  \"videoExpiryDays: 30\n}\n",
       {{"autoRecordEnabled", false}}, {}, true},
      {"a key's closing quote missing on the first line", "{\"a: 1}", json::object(), {}, true},
      // A record's members are never the file's own, whatever ends it early.
      {"a stray bracket in a record",
       "{\n  \"AIService.config\": { ]\n    \"provider\": \"localMLX\",\n    \"autoIndexTranscripts\": false\n  },\n"
       "  \"autoIndexTranscripts\": true\n}\n",
       {{"autoIndexTranscripts", true}}, {"AIService.config"}, true},
      {"a record closed too early",
       "{\n  \"AIService.config\": {\n    \"provider\": \"localMLX\"},\n    \"autoIndexTranscripts\": false\n  },\n"
       "  \"autoIndexTranscripts\": true\n}\n",
       {{"AIService.config", {{"provider", "localMLX"}}}, {"autoIndexTranscripts", true}}, {}, true},
      {"a record closed too early on its line",
       "{\n  \"AIService.config\": {\n    \"provider\": \"localMLX\"}, \"autoIndexTranscripts\": false\n  },\n"
       "  \"autoIndexTranscripts\": true, \"a\": 1\n}\n",
       {{"AIService.config", {{"provider", "localMLX"}}}, {"autoIndexTranscripts", true}, {"a", 1}}, {}, true},
      {"a record's opening brace lost",
       "{\n  \"AIService.config\":\n    \"provider\": \"localMLX\",\n    \"autoIndexTranscripts\": false\n  },\n"
       "  \"autoIndexTranscripts\": true\n}\n",
       {{"autoIndexTranscripts", true}}, {"AIService.config"}, true},
      // Two faults together: a record's close lost and a stray one after a later member of the
      // file's, a stray bracket among lines set further left, the first member on the brace's
      // line, or a record whose members stand no further right than its own key.
      {"a record's close lost and a stray close after a later member",
       "{\n  \"a\": {\n    \"x\": 1\n  ,\n  \"b\": 2,\n  \"c\": 3}0,\n  \"d\": 4\n}\n", {{"b", 2}, {"c", 3}, {"d", 4}},
       {"a"}, true},
      {"a record's close lost and a stray close before the file's",
       "{\n  \"a\": {\n    \"x\": 1\n  ,\n  \"b\": 2,\n  \"c\": 3}}0,\n  \"d\": 4\n}\n", {{"b", 2}, {"c", 3}, {"d", 4}},
       {"a"}, true},
      {"a record's close lost and a stray close ending a later member's line",
       "{\n  \"a\": {\n    \"x\": 1\n  ,\n  \"b\": 2,\n  \"c\": 3}\n  \"d\": 4\n}\n", {{"b", 2}, {"c", 3}, {"d", 4}},
       {"a"}, true},
      {"a record's close lost and a stray close at the end",
       "{\n  \"a\": {\n    \"x\": 1\n  ,\n  \"b\": 2,\n  \"c\": 3\n}:\n", {{"b", 2}, {"c", 3}}, {"a"}, true},
      {"a stray bracket among lines set further left",
       "{\n  \"a\": true,\n \"b\": false,\n \"c\": .]r,\n  \"d\": 1,\n  \"e\": 2\n}\n",
       {{"a", true}, {"b", false}, {"d", 1}, {"e", 2}}, {"c"}, true},
      {"the first member on the brace's line and a record closed too early",
       "{  \"a\": true,\n  \"r\": {\n    \"l\": {\n      \"x\": 1}    },\n    \"b\": false\n  },\n  \"b\": true,\n"
       "  \"c\": 1\n}\n",
       {{"a", true}, {"r", {{"l", {{"x", 1}}}}}, {"b", true}, {"c", 1}}, {}, true},
      {"more members on the brace's line", "{\"a\": 1, \"b\": 2,\n  \"c\": 3,\n  \"d\": 4\n}", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
       {}, false},
      {"a record cut short whose members stand at its key's column",
       "{\n    \"r\": {\n    \"x\": false,\n    \"y\": true,\n    \"z", json::object(), {"r"}, true},
      {"a broken record whose members stand at its key's column",
       "{\n    \"r\": {\n    \"x\": false,\n    \"y\": tru\n    },\n    \"b\": 1\n}\n", {{"b", 1}}, {"r"}, true},
      {"a record opening on a line of its own swallowing the file's end",
       "{\n  \"a\": 1,\n  \"b\":\n{\n  \"c\": 2,\n  \"d\": 3\n}\n", {{"a", 1}, {"c", 2}, {"d", 3}}, {"b"}, true},
      {"the first member on the brace's line and a record's opening broken",
       "{  \"r\": {\n    \"x\"][: false,\n    \"y\n]0}rue,\n    \"z\": 2,\n    \"w\": 3,\n    \"v", json::object(), {"r"}, true},
      {"a stray opening bracket in place of a value, before lines at the file's column",
       "{\n  \"a\": 1,\n  \"b\": {\n  \"c\": 2,\n  \"d\": 3,\n  \"e\": \"x\n}\n", {{"a", 1}, {"c", 2}, {"d", 3}}, {"b", "e"},
       true},
      {"the first key broken", "{\n  a\"autoIndexTranscripts\": true,\n  \"b\": 1,\n \"c\": 2,\n  \"d\": 3\n}\n",
       {{"b", 1}, {"c", 2}, {"d", 3}}, {}, true},
      {"the first key broken and its record's members after it",
       "{\n  IService.config\": {\n    \"x\": false,\n    \"y\": true,\n    \"z", json::object(), {}, true},
      // A text whose closing quote went takes the next line's key as its end; that member is whole.
      {"a text's closing quote missing", "{\n  \"a\": \"x,\n  \"b\": 2\n}", {{"b", 2}}, {"a"}, true},
      // The last word of a file cut short may be cut too: 30 is not 3.
      {"cut inside a number", "{\n  \"a\": true,\n  \"videoExpiryDays\": 3", {{"a", true}}, {"videoExpiryDays"}, true},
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

namespace {

// Settings files as the application writes them (two-space indentation), with records whose
// members share names with the file's own at other values, so that a member read from inside a
// record shows.
std::vector<json> settingsShapes() {
  const json flat = {{"autoRecordEnabled", false},       {"recordVideoEnabled", true},
                     {"whisperModel", "small.en"},        {"videoExpiryDays", 30},
                     {"enabledMeetingApps", "zoom,teams"}, {"autoIndexTranscripts", true},
                     {"whatsNew.lastVersion", "0.1.0"},   {"transcriptionLanguage", "en"}};
  json ai = flat;
  ai["autoUnloadMinutes"] = 9;
  ai["AIService.config"] = {{"provider", "localMLX"},       {"selectedModelId", "mlx-community/LFM2.5-1.2B-Instruct-4bit"},
                            {"openAIBaseURL", ""},          {"openAIModel", "gpt-4o-mini"},
                            {"openAITemperature", 1.0},     {"geminiAIModel", "gemini-2.5-flash-lite"},
                            {"geminiTemperature", 0.3},     {"autoIndexTranscripts", false},
                            {"autoUnloadEnabled", true},    {"autoUnloadMinutes", 2}};
  json lists = ai;
  lists["customMeetingApps"] = json::array({{{"bundleId", "com.example.Call"}, {"name", "Call"}, {"autoRecordEnabled", true}},
                                            {{"bundleId", "org.example.Talk"}, {"name", "Talk"}}});
  lists["settingsDamage"] = {{"copy", "settings.json.corrupt-20260101T000000Z"}, {"lost", {"whisperModel"}}, {"lostText", false}};
  json deep = flat;
  deep["connect.query"] = {{"limits", {{"videoExpiryDays", 1}, {"whisperModel", "tiny"}}}, {"recordVideoEnabled", false}};
  return {flat, ai, lists, deep};
}

// One member of the file as written: its key, its value and the bytes from its line's start to
// the end of its last line.
struct Member {
  std::string key;
  json value;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<Member> membersOf(const json& object, const std::string& text) {
  std::vector<Member> members;
  std::size_t at = 0;
  for (const auto& item : object.items()) {
    const std::size_t begin = text.find("\n  " + json(item.key()).dump() + ":", at) + 1;
    members.push_back({item.key(), item.value(), begin, 0});
    at = begin;
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    members[i].end = i + 1 < members.size() ? members[i + 1].begin : text.rfind('}');
  return members;
}

// Keys named only inside the shapes' records.
bool onlyInRecords(const std::string& key) {
  for (const char* name : {"provider", "selectedModelId", "openAIBaseURL", "openAIModel", "openAITemperature", "geminiAIModel",
                           "geminiTemperature", "autoUnloadEnabled", "bundleId", "name", "copy", "lost", "lostText", "limits"})
    if (key == name) return true;
  return false;
}

// Lines of `text` that start with a key at the file's own member column or left of it and hold
// `"key"`: where a record's member moved there, the reader cannot tell it from the file's own.
std::size_t memberLines(const std::string& text, const std::string& key) {
  const std::string quoted = json(key).dump();
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
    std::size_t i = at;
    while (i < lineEnd && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i - at <= 2 && i < lineEnd && text[i] == '"' && text.substr(i, lineEnd - i).find(quoted) != std::string::npos) ++count;
    at = lineEnd + 1;
  }
  return count;
}

struct Edit {
  std::size_t at;       // in the file as written
  std::size_t removed;  // bytes taken out there
  std::string added;
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::uint64_t number = fallback;
  std::from_chars(text, text + std::strlen(text), number);
  return number;
}

// Random edits and cuts of real settings files: the reader always comes back, never reads a value
// from inside a record as one of the file's own, and every member the edits left whole (from the
// line before it to its end) is read with its value. The seed is fixed; a longer run by hand:
// MURMORY_LENIENT_JSON_FUZZ_CASES=2000000 MURMORY_LENIENT_JSON_FUZZ_SEED=7.
TEST(LenientJson, RandomEditsAndCutsOfSettingsFilesReadOnlyWhatTheFileHolds) {
  const std::uint64_t cases = envNumber("MURMORY_LENIENT_JSON_FUZZ_CASES", 40000);
  const std::uint64_t seed = envNumber("MURMORY_LENIENT_JSON_FUZZ_SEED", 88);
  const auto shapes = settingsShapes();
  std::vector<std::string> texts;
  for (const auto& shape : shapes) texts.push_back(shape.dump(2) + "\n");

  // A read that never comes back stops the run with its text: a hang cannot fail a test otherwise.
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> finished{false};
  std::mutex reading;
  std::string current;
  std::jthread watchdog([&](std::stop_token stop) {
    std::uint64_t seen = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (!stop.stop_requested() && !finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const std::uint64_t now = done; now != seen) {
        seen = now;
        lastProgress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(30)) {
        std::lock_guard lock(reading);
        std::fprintf(stderr, "A read of this text did not come back in 30 s:\n%s\n", json(current).dump().c_str());
        std::_Exit(1);
      }
    }
  });

  std::mt19937_64 random(seed);
  const std::string alphabet = "{}[]\",: \n\t\\aeflnrstu019-.";
  std::uint64_t failures = 0;
  for (std::uint64_t n = 0; n < cases && failures < 10; ++n) {
    const std::size_t which = random() % shapes.size();
    const std::string& original = texts[which];
    const json& object = shapes[which];
    // One to three edits of one to four bytes, about a third of the files also cut short.
    std::vector<Edit> edits(1 + random() % 3);
    for (auto& edit : edits) {
      edit.at = random() % original.size();
      const int kind = static_cast<int>(random() % 3);  // take out, put in, replace
      const std::size_t length = 1 + random() % 4;
      edit.removed = kind == 1 ? 0 : std::min(length, original.size() - edit.at);
      if (kind != 0) {
        for (std::size_t i = 0; i < length; ++i)
          edit.added += random() % 8 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
      }
    }
    const std::size_t cut = random() % 3 == 0 ? random() % original.size() : original.size();
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    std::string text = original.substr(0, cut);
    for (std::size_t i = 0; i < edits.size(); ++i) {
      const Edit& edit = edits[i];
      // Overlapping edits are one edit of their union.
      if (i > 0 && edit.at + edit.removed > edits[i - 1].at) continue;
      if (edit.at >= text.size()) continue;
      text.replace(edit.at, std::min(edit.removed, text.size() - edit.at), edit.added);
    }
    {
      std::lock_guard lock(reading);
      current = text;
    }
    const auto found = recoverObject(text);
    ++done;

    auto touched = [&](std::size_t begin, std::size_t end) {
      // The line break before the member belongs to it: without it the member starts no line.
      const std::size_t from = begin == 0 ? 0 : begin - 1;
      if (cut <= end) return true;
      return std::any_of(edits.begin(), edits.end(), [&](const Edit& e) { return e.at <= end && e.at + e.removed >= from; });
    };
    const auto members = membersOf(object, original);
    std::string fault;
    for (const auto& item : found.values.items()) {
      const std::string& key = item.key();
      auto member = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
      const bool reindented = memberLines(text, key) > memberLines(original, key);
      if (member == members.end()) {
        if (onlyInRecords(key) && !reindented) fault = "a record's member " + key + " was read as the file's own";
      } else if (item.value() != member->value && !touched(member->begin, member->end) && !reindented) {
        fault = key + " reads " + item.value().dump() + " where the file holds " + member->value.dump();
      }
    }
    // Members are kept whole only where the first one's key, whose place on its line sets their
    // column, is (with the brace and the line break before it); an edit of its value costs no
    // other.
    const Member& first = members.front();
    if (!touched(0, first.begin + 2 + json(first.key).dump().size() + 1)) {
      for (const auto& member : members) {
        // A record's member moved left to the file's column is one of the file's too, and the
        // reader cannot tell which of the two is the user's.
        if (touched(member.begin, member.end) || memberLines(text, member.key) > memberLines(original, member.key)) continue;
        auto read = found.values.find(member.key);
        if (read == found.values.end() || *read != member.value) fault = member.key + ", left whole, was not read";
      }
    }
    if (!fault.empty()) {
      ++failures;
      ADD_FAILURE() << fault << " in case " << n << ":\n" << text << "\nread: " << found.values.dump();
    }
  }
  finished = true;
}

}  // namespace
