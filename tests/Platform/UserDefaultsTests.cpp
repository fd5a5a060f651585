#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/Eventually.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

using namespace murmory::platform;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  murmory::testing::TempFolder temp_{fs::temp_directory_path(), "murmory-defaults-"};

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // An outside edit the way editors save: a temporary renamed over the file.
  void replaceFromOutside(const std::string& text) {
    fs::path temporary = folder_ / ".settings.json.edit";
    std::ofstream(temporary) << text;
    fs::rename(temporary, file_);
  }

  const fs::path& folder_ = temp_.path();
  fs::path file_ = folder_ / "settings.json";
};

// Collects keys reported by a UserDefaults observer, from whichever thread.
class KeyLog {
 public:
  void add(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
    changed_.notify_all();
  }
  // Waits until `count` keys arrived (or a generous limit passed), then returns them sorted.
  std::multiset<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return keys_.size() >= count; });
    return {keys_.begin(), keys_.end()};
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> keys_;
};

TEST_F(UserDefaultsTest, TypedValuesSurviveReopening) {
  {
    UserDefaults defaults(file_);
    defaults.setBoolean("aiEnabled", false);
    defaults.setInteger("retentionDays", 30);
    defaults.setNumber("silenceThreshold", 0.25);
    defaults.setText("transcriptionProvider", "local");
    defaults.setTextList("ignoredApps", {"us.zoom.xos", "com.microsoft.teams2"});
    defaults.setValue("window", json{{"w", 800}});
    defaults.setText("gone", "x");
    defaults.remove("gone");
  }
  UserDefaults reopened(file_);
  EXPECT_FALSE(reopened.boolean("aiEnabled", true));
  EXPECT_EQ(reopened.integer("retentionDays"), 30);
  EXPECT_DOUBLE_EQ(reopened.number("silenceThreshold"), 0.25);
  EXPECT_EQ(reopened.text("transcriptionProvider"), "local");
  EXPECT_EQ(reopened.optionalText("transcriptionProvider"), "local");
  EXPECT_EQ(reopened.textList("ignoredApps"), (std::vector<std::string>{"us.zoom.xos", "com.microsoft.teams2"}));
  EXPECT_EQ(reopened.value("window"), (json{{"w", 800}}));
  EXPECT_FALSE(reopened.contains("gone"));
  EXPECT_EQ(reopened.optionalText("gone"), std::nullopt);
  EXPECT_TRUE(json::parse(contents(file_)).is_object());
}

TEST_F(UserDefaultsTest, StoredValueOfAnotherTypeReadsAsTheDefaultUnlessItsTextReadsAsTheType) {
  std::ofstream(file_) << R"({"flag": "yes", "count": 3.5, "big": 18446744073709551615, "ratio": "0.5",
                             "name": true, "list": ["a", 1], "notList": "a", "whole": 7})";
  UserDefaults defaults(file_);
  EXPECT_TRUE(defaults.boolean("flag", false));  // the word reads (AValueOfAnotherTypeReadsAsItsText)
  EXPECT_EQ(defaults.integer("count", -1), -1);
  EXPECT_EQ(defaults.integer("big", -1), -1);
  EXPECT_DOUBLE_EQ(defaults.number("ratio", 9), 0.5);
  EXPECT_EQ(defaults.text("name", "fallback"), "fallback");
  EXPECT_EQ(defaults.optionalText("name"), std::nullopt);
  EXPECT_TRUE(defaults.textList("list").empty());
  EXPECT_TRUE(defaults.textList("notList").empty());
  EXPECT_DOUBLE_EQ(defaults.number("whole"), 7);  // integers read as numbers
  EXPECT_TRUE(defaults.contains("flag"));
}

TEST_F(UserDefaultsTest, NonFiniteNumbersAreRefused) {
  UserDefaults defaults(file_);
  defaults.setNumber("gain", 1.5);
  defaults.setNumber("gain", std::numeric_limits<double>::quiet_NaN());
  defaults.setNumber("gain", std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(defaults.number("gain"), 1.5);
}

TEST_F(UserDefaultsTest, ObserversHearEverySetAndRemoveButNotOurOwnFileWrites) {
  UserDefaults defaults(file_);
  KeyLog log;
  auto token = defaults.observe([&](const std::string& key) { log.add(key); });
  defaults.setBoolean("a", true);
  defaults.setBoolean("a", true);  // same value: still a set
  defaults.remove("a");
  EXPECT_EQ(log.size(), 3u);
  // The watcher sees our own renames; they must not come back as outside edits. An outside edit
  // made afterwards is reported after anything those renames could have caused.
  replaceFromOutside(R"({"outside": 1})");
  EXPECT_EQ(log.waitFor(4), (std::multiset<std::string>{"a", "a", "a", "outside"}));
  EXPECT_EQ(log.size(), 4u);
  token.reset();
  defaults.setBoolean("b", true);
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(UserDefaultsTest, OutsideEditsNotifyExactlyTheChangedKeys) {
  std::ofstream(file_) << R"({"kept": 1, "changed": "old", "removed": true})";
  UserDefaults defaults(file_);
  KeyLog log;
  auto token = defaults.observe([&](const std::string& key) { log.add(key); });

  replaceFromOutside(R"({"kept": 1, "changed": "new", "added": [1]})");
  EXPECT_EQ(log.waitFor(3), (std::multiset<std::string>{"added", "changed", "removed"}));
  EXPECT_EQ(defaults.text("changed"), "new");
  EXPECT_FALSE(defaults.contains("removed"));

  // Written in place (IN_CLOSE_WRITE) rather than renamed.
  std::ofstream(file_) << R"({"kept": 2, "changed": "new", "added": [1]})";
  EXPECT_EQ(log.waitFor(4).count("kept"), 1u);
  EXPECT_EQ(defaults.integer("kept"), 2);
}

TEST_F(UserDefaultsTest, DamagedFileIsKeptUntilTheNextSetWhichWritesWhatCouldBeRead) {
  const std::string damaged = "{\"aiEnabled\": fal";
  std::ofstream(file_) << damaged;
  ::chmod(file_.c_str(), 0644);  // as an older build left it: the copy of what it held is private
  murmory::testing::LogCapture logged;
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.contains("aiEnabled"));
  EXPECT_TRUE(defaults.boolean("aiEnabled", true));
  EXPECT_EQ(contents(file_), damaged);
  ASSERT_TRUE(defaults.damagedAtLoad());
  ASSERT_TRUE(defaults.damagedAtLoad()->copyName);
  const std::string copy = *defaults.damagedAtLoad()->copyName;
  EXPECT_TRUE(copy.starts_with("settings.json.corrupt-")) << copy;
  EXPECT_EQ(contents(folder_ / copy), damaged);
  EXPECT_EQ(murmory::testing::modeOf(folder_ / copy), 0600u);
  EXPECT_EQ(defaults.damagedAtLoad()->lostKeys, std::vector<std::string>{"aiEnabled"});
  EXPECT_TRUE(defaults.damagedAtLoad()->lostText);  // cut short
  // The log names the copy, not the folder in the user's home.
  EXPECT_TRUE(logged.mentions(copy));
  EXPECT_FALSE(logged.mentions(fs::path(folder_).string()));

  // What was lost stays recorded in the settings, for every later reader, until it is answered.
  defaults.setInteger("retentionDays", 7);
  const json written = json::parse(contents(file_));
  EXPECT_EQ(written["retentionDays"], 7);
  EXPECT_EQ(written[UserDefaults::damageKey], (json{{"copy", copy}, {"lost", {"aiEnabled"}}, {"lostText", true}}));
  {
    UserDefaults later(file_);
    EXPECT_FALSE(later.damagedAtLoad()) << "the file itself is sound now";
    ASSERT_TRUE(later.unansweredDamage());
    EXPECT_EQ(later.unansweredDamage()->copyName, copy);
    EXPECT_EQ(later.unansweredDamage()->lostKeys, std::vector<std::string>{"aiEnabled"});
  }
  EXPECT_TRUE(defaults.answerDamage());
  EXPECT_FALSE(defaults.unansweredDamage());
  EXPECT_EQ(json::parse(contents(file_)), (json{{"retentionDays", 7}}));
}

// A file with one comma missing once read as all defaults: a user who had switched a setting off
// had it on. Every value still readable is kept, and a damage that lost nothing is no lasting one.
TEST_F(UserDefaultsTest, DamagedFileKeepsEveryValueStillReadable) {
  std::ofstream(file_) << "{\n  \"autoRecordEnabled\": false\n  \"retentionDays\": 7,\n  \"whisperModel\": \"base.en\"\n}\n";
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.boolean("autoRecordEnabled", true));
  EXPECT_EQ(defaults.integer("retentionDays"), 7);
  EXPECT_EQ(defaults.text("whisperModel"), "base.en");
  ASSERT_TRUE(defaults.damagedAtLoad());
  EXPECT_FALSE(defaults.damagedAtLoad()->lostSomething());
  // Still told, as one that lost nothing.
  ASSERT_TRUE(defaults.unansweredDamage());
  EXPECT_FALSE(defaults.unansweredDamage()->lostSomething());
  defaults.setBoolean("recordVideoEnabled", true);
  json written = json::parse(contents(file_));
  EXPECT_EQ(written[UserDefaults::damageKey]["lost"], json::array());
  EXPECT_EQ(written[UserDefaults::damageKey]["lostText"], false);
  written.erase(UserDefaults::damageKey);
  EXPECT_EQ(written,
            (json{{"autoRecordEnabled", false}, {"retentionDays", 7}, {"whisperModel", "base.en"}, {"recordVideoEnabled", true}}));
}

// Values of another type written by hand read as their text reads: `0` once read as the default
// true where `settings set autoRecordEnabled 0` means false.
TEST_F(UserDefaultsTest, AValueOfAnotherTypeReadsAsItsText) {
  std::ofstream(file_) << R"({"zero": 0, "one": 1, "two": 2, "no": "no", "yes": "on", "five": "5", "half": "0.5",
                              "word": "many", "list": [1], "big": 18446744073709551615})";
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.boolean("zero", true));
  EXPECT_TRUE(defaults.boolean("one", false));
  EXPECT_TRUE(defaults.boolean("two", true));  // no such word: the default
  EXPECT_FALSE(defaults.boolean("two", false));
  EXPECT_FALSE(defaults.boolean("no", true));
  EXPECT_TRUE(defaults.boolean("yes", false));
  EXPECT_EQ(defaults.integer("five", 1), 5);
  EXPECT_EQ(defaults.integer("half", 1), 1);
  EXPECT_DOUBLE_EQ(defaults.number("half", 1), 0.5);
  EXPECT_EQ(defaults.integer("word", 3), 3);
  EXPECT_FALSE(defaults.boolean("list", false));
  EXPECT_EQ(defaults.integer("big", 4), 4);
  EXPECT_EQ(defaults.text("five"), "5");
}

// A settings file kept among dotfiles is a link: a set once replaced the link with a plain file,
// and the file it led to kept the old values, no longer read.
TEST_F(UserDefaultsTest, ASetWritesThroughALinkAndAnEditAtItsTargetIsHeard) {
  const fs::path dotfiles = folder_ / "dotfiles";
  fs::create_directories(dotfiles);
  std::ofstream(dotfiles / "murmory.json") << R"({"kept": 1})";
  fs::create_symlink("dotfiles/murmory.json", file_);
  UserDefaults defaults(file_);
  EXPECT_EQ(defaults.integer("kept"), 1);
  defaults.setInteger("added", 2);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(json::parse(contents(dotfiles / "murmory.json")), (json{{"kept", 1}, {"added", 2}}));

  KeyLog log;
  auto token = defaults.observe([&](const std::string& key) { log.add(key); });
  const fs::path temporary = dotfiles / ".murmory.json.edit";
  std::ofstream(temporary) << R"({"kept": 3, "added": 2})";
  fs::rename(temporary, dotfiles / "murmory.json");
  EXPECT_EQ(log.waitFor(1).count("kept"), 1u);
  EXPECT_EQ(defaults.integer("kept"), 3);
}

TEST_F(UserDefaultsTest, DamagedOutsideEditKeepsTheCurrentValuesOfWhatItLost) {
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.damagedAtLoad());  // no file at all is no damage
  defaults.setText("provider", "local");
  defaults.setInteger("retentionDays", 7);
  KeyLog log;
  auto token = defaults.observe([&](const std::string& key) { log.add(key); });
  replaceFromOutside("{\n  \"retentionDays\": 9\n  \"provider\": loc\n}");
  // What could be read of it counts; what could not keeps its value, and the damage is recorded.
  EXPECT_EQ(log.waitFor(2), (std::multiset<std::string>{"retentionDays", UserDefaults::damageKey}));
  EXPECT_EQ(defaults.integer("retentionDays"), 9);
  EXPECT_EQ(defaults.text("provider"), "local");
  ASSERT_TRUE(defaults.unansweredDamage());
  EXPECT_EQ(defaults.unansweredDamage()->lostKeys, std::vector<std::string>{"provider"});
  // Read again, the same damage keeps no second copy.
  replaceFromOutside("{\n  \"retentionDays\": 9\n  \"provider\": loc\n}");
  defaults.setInteger("other", 1);
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(folder_))
    copies += entry.path().filename().string().starts_with("settings.json.corrupt") ? 1 : 0;
  EXPECT_EQ(copies, 1u);
}

// A file that is there and cannot be read (here a folder at its place; a file of another user
// is the same to the reader) once read as all defaults and was replaced by the next set. It is
// said why, never written, each change kept in memory and named unsaved; once it reads again, its
// values count and the next change carries the unsaved ones to it.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenAndReadsAgainWhenItCan) {
  fs::create_directories(file_);
  UserDefaults defaults(file_);
  ASSERT_TRUE(defaults.unreadable());
  EXPECT_EQ(defaults.unreadable()->error, EISDIR);
  EXPECT_FALSE(defaults.unreadable()->cause.empty());
  EXPECT_FALSE(defaults.unreadable()->owner) << "the user's own";
  EXPECT_FALSE(defaults.damagedAtLoad()) << "unreadable is not damaged";
  EXPECT_FALSE(defaults.store("recordVideoEnabled", json(true)));
  EXPECT_TRUE(defaults.boolean("recordVideoEnabled")) << "kept for this run";
  EXPECT_EQ(defaults.unsavedKeys(), std::vector<std::string>{"recordVideoEnabled"});
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_TRUE(fs::is_empty(file_)) << "nothing written into its place";

  KeyLog log;
  auto token = defaults.observe([&](const std::string& key) { log.add(key); });
  fs::remove(file_);
  replaceFromOutside(R"({"autoRecordEnabled": false})");
  EXPECT_EQ(log.waitFor(2), (std::multiset<std::string>{"autoRecordEnabled", UserDefaults::damageKey}));
  EXPECT_FALSE(defaults.unreadable());
  EXPECT_FALSE(defaults.boolean("autoRecordEnabled", true));
  EXPECT_TRUE(defaults.boolean("recordVideoEnabled"));
  EXPECT_TRUE(defaults.store("whisperModel", json("base.en")));
  EXPECT_TRUE(defaults.unsavedKeys().empty());
  EXPECT_EQ(json::parse(contents(file_)),
            (json{{"autoRecordEnabled", false}, {"recordVideoEnabled", true}, {"whisperModel", "base.en"}}));
}

TEST(UserDefaultsKeys, OneEditApartIsOneLetterAddedTakenOutChangedOrSwapped) {
  const struct {
    const char* a;
    const char* b;
    bool apart;
  } cases[] = {
      {"autoRecordEnable", "autoRecordEnabled", true},   {"autoRecordEnabledd", "autoRecordEnabled", true},
      {"autoRecordEnabler", "autoRecordEnabled", true},  {"autoRecrodEnabled", "autoRecordEnabled", true},
      {"autorecordenabled", "autoRecordEnabled", false}, {"autoRecordEnabled", "autoRecordEnabled", false},
      {"autoRecord", "autoRecordEnabled", false},        {"", "a", true},
      {"ab", "ba", true},                                {"abc", "cba", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserDefaults::oneEditApart(c.a, c.b), c.apart) << c.a << " / " << c.b;
    EXPECT_EQ(UserDefaults::oneEditApart(c.b, c.a), c.apart) << c.b << " / " << c.a;
  }
}

TEST_F(UserDefaultsTest, SetsFromManyThreadsAllReachTheFile) {
  {
    UserDefaults defaults(file_);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) defaults.setInteger("k" + std::to_string(t) + "_" + std::to_string(i), i);
      });
    }
    for (auto& w : writers) w.join();
  }
  json stored = json::parse(contents(file_));
  EXPECT_EQ(stored.size(), 8u * 20u);
}

}  // namespace

TEST_F(UserDefaultsTest, ExecutorObserversHearChangesOnTheConsumersStrandInOrder) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  UserDefaults defaults(file_);
  std::vector<std::pair<std::string, bool>> heard;
  auto token = defaults.observe(strand, [&](const std::string& key) {
    heard.emplace_back(key, strand.running_in_this_thread());
  });
  defaults.setBoolean("a", true);
  defaults.setInteger("b", 2);
  EXPECT_TRUE(heard.empty());  // never on the setter's thread
  context.run();
  context.restart();
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
  defaults.setBoolean("c", true);
  token.reset();  // removed before its queued delivery ran
  context.run();
  EXPECT_EQ(heard.size(), 2u);
}
