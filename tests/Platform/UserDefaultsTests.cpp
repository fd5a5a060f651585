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

TEST_F(UserDefaultsTest, StoredValueOfAnotherTypeReadsAsTheDefault) {
  std::ofstream(file_) << R"({"flag": "yes", "count": 3.5, "big": 18446744073709551615, "ratio": "0.5",
                             "name": true, "list": ["a", 1], "notList": "a", "whole": 7})";
  UserDefaults defaults(file_);
  EXPECT_TRUE(defaults.boolean("flag", true));
  EXPECT_FALSE(defaults.boolean("flag", false));
  EXPECT_EQ(defaults.integer("count", -1), -1);
  EXPECT_EQ(defaults.integer("big", -1), -1);
  EXPECT_DOUBLE_EQ(defaults.number("ratio", 9), 9);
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

TEST_F(UserDefaultsTest, DamagedFileReadsAsEmptyAndIsKeptUntilTheNextSet) {
  const std::string damaged = "{\"aiEnabled\": fal";
  std::ofstream(file_) << damaged;
  ::chmod(file_.c_str(), 0644);  // as an older build left it: the copy of what it held is private
  murmory::testing::LogCapture logged;
  UserDefaults defaults(file_);
  EXPECT_FALSE(defaults.contains("aiEnabled"));
  EXPECT_TRUE(defaults.boolean("aiEnabled", true));
  EXPECT_EQ(contents(file_), damaged);
  EXPECT_EQ(contents(folder_ / "settings.json.corrupt"), damaged);
  EXPECT_EQ(murmory::testing::modeOf(folder_ / "settings.json.corrupt"), 0600u);
  // The log names the copy, not the folder in the user's home.
  EXPECT_TRUE(logged.mentions("settings.json.corrupt"));
  EXPECT_FALSE(logged.mentions(fs::path(folder_).string()));

  defaults.setInteger("retentionDays", 7);
  EXPECT_EQ(json::parse(contents(file_)), (json{{"retentionDays", 7}}));
}

TEST_F(UserDefaultsTest, DamagedOutsideEditKeepsTheCurrentValues) {
  UserDefaults defaults(file_);
  defaults.setText("provider", "local");
  KeyLog log;
  auto token = defaults.observe([&](const std::string& key) { log.add(key); });
  replaceFromOutside("not json");
  // The copy appears once the watcher has handled the edit (copied in place: wait for all of it).
  EXPECT_TRUE(murmory::testing::eventually([&] { return contents(folder_ / "settings.json.corrupt") == "not json"; }));
  EXPECT_EQ(defaults.text("provider"), "local");
  EXPECT_EQ(log.size(), 0u);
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
