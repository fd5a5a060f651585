// The desktop intents over a small real library: what each answers, the sentences it shows, and how
// the reader's failures reach the user.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "Database/ActionItemStore.h"
#include "App/Intents/RecordingIntents.h"
#include "Intelligence/ConnectTestSupport.h"

namespace murmory::app {
namespace {

using ai::testing::LibraryTest;

class RecordingIntentsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    environment = std::make_unique<ConnectIntentsEnvironment>([this] {
      ++opens;
      if (failOpen) throw std::runtime_error("the library is locked");
      return database;
    });
  }
  void TearDown() override {
    environment.reset();
    LibraryTest::TearDown();
  }

  void addActionItems(std::int64_t recordingId, int count, const std::string& status = "open") {
    database->reconcileActionItems(recordingId, "h" + std::to_string(count), 1,
                                   [&](const std::vector<db::DatabaseManager::ActionItemRow>&) {
                                     std::vector<db::DatabaseManager::ActionItemRow> rows;
                                     for (int i = 0; i < count; ++i) {
                                       db::DatabaseManager::ActionItemRow row;
                                       row.text = "Task " + std::to_string(i + 1);
                                       row.status = status;
                                       rows.push_back(row);
                                     }
                                     return rows;
                                   });
  }

  IntentResult<std::vector<RecordingEntity>> find(const std::string& query, int limit) {
    return FindRecordingsIntent{query, limit}.perform(*environment);
  }

  template <class Fn>
  std::string intentError(Fn fn) {
    try {
      fn();
    } catch (const RecordingIntentError& e) {
      return e.message();
    }
    return "(no error)";
  }

  std::atomic<int> opens{0};
  bool failOpen = false;
  std::unique_ptr<ConnectIntentsEnvironment> environment;
};

TEST_F(RecordingIntentsTest, TheServiceIsBuiltOnceAndAFailedOpenIsTriedAgain) {
  failOpen = true;
  EXPECT_THROW(
      {
        try {
          GetLatestRecordingIntent{}.perform(*environment);
        } catch (const RecordingIntentError&) {
          ADD_FAILURE() << "a database failure is not one of the intent sentences";
        }
      },
      std::runtime_error);
  failOpen = false;
  addRecording("Weekly sync");
  EXPECT_EQ(GetLatestRecordingIntent{}.perform(*environment).value.title, "Weekly sync");
  find("weekly", 10);
  EXPECT_EQ(opens.load(), 2);
}

TEST_F(RecordingIntentsTest, FindSaysHowManyMatchedAndTheBest) {
  EXPECT_EQ(find("budget", 10).dialog, "No recordings match.");
  addRecording("Budget review", 1'700'000'000);
  auto one = find("budget", 10);
  ASSERT_EQ(one.value.size(), 1u);
  EXPECT_EQ(one.dialog, "Found \u201CBudget review\u201D.");
  addRecording("Budget planning", 1'700'000'100);
  addRecording("Budget wrap-up", 1'700'000'200);
  auto three = find("budget", 10);
  ASSERT_EQ(three.value.size(), 3u);
  EXPECT_EQ(three.dialog, "Found 3 recordings. The best match is \u201C" + three.value.front().title + "\u201D.");
  // Whatever limit arrives, at least one and at most fifty are asked for.
  EXPECT_EQ(find("budget", 0).value.size(), 1u);
  EXPECT_EQ(find("budget", -5).value.size(), 1u);
}

TEST_F(RecordingIntentsTest, LatestSummaryAndTranscriptOrTheirSentences) {
  EXPECT_EQ(intentError([&] { GetLatestRecordingIntent{}.perform(*environment); }), "There are no recordings in Murmory yet.");
  EXPECT_EQ(intentError([&] { GetSummaryIntent{}.perform(*environment); }), "There are no recordings in Murmory yet.");
  auto first = addRecording("First", 1'700'000'000);
  auto latest = addRecording("Latest", 1'700'000'100);
  database->saveSummary(latest, "We agreed on the plan.", std::nullopt);
  auto answer = GetLatestRecordingIntent{}.perform(*environment);
  EXPECT_EQ(answer.value.id, latest);
  EXPECT_EQ(answer.dialog, "Your latest recording is \u201CLatest\u201D.");
  auto summary = GetSummaryIntent{}.perform(*environment);
  EXPECT_NE(summary.value.find("We agreed on the plan."), std::string::npos) << summary.value;
  EXPECT_EQ(summary.dialog, summary.value);
  addTranscript(first, {{0, 1}});
  auto transcript = GetTranscriptIntent{first}.perform(*environment);
  EXPECT_EQ(transcript.value, "[00:00] Speaker 1: line 0");
  EXPECT_EQ(transcript.dialog, std::nullopt);
  EXPECT_EQ(intentError([&] { GetTranscriptIntent{999999}.perform(*environment); }), "That recording isn't in Murmory anymore.");
  EXPECT_EQ(intentError([&] { GetSummaryIntent{999999}.perform(*environment); }), "That recording isn't in Murmory anymore.");
}

TEST_F(RecordingIntentsTest, ActionItemDialogsShowTenAndCountTheRest) {
  auto id = addRecording("Planning");
  struct Case {
    ActionItemStatusOption status;
    const char* sentence;
  };
  for (const auto& c : {Case{ActionItemStatusOption::open, "You have no open action items."},
                        Case{ActionItemStatusOption::done, "You have no done action items."},
                        Case{ActionItemStatusOption::all, "You have no action items."}}) {
    auto none = GetActionItemsIntent{std::nullopt, c.status}.perform(*environment);
    EXPECT_TRUE(none.value.empty());
    EXPECT_EQ(none.dialog, c.sentence);
  }
  addActionItems(id, 10);
  auto ten = GetActionItemsIntent{id}.perform(*environment);
  EXPECT_EQ(ten.value.size(), 10u);
  EXPECT_EQ(std::count(ten.dialog->begin(), ten.dialog->end(), '\n'), 9);
  EXPECT_EQ(ten.dialog->rfind("\u2022 Task 1\n", 0), 0u);
  EXPECT_EQ(ten.dialog->find("\u2026"), std::string::npos);
  addActionItems(id, 11);
  auto eleven = GetActionItemsIntent{id}.perform(*environment);
  EXPECT_EQ(eleven.value.size(), 11u);
  const std::string tail = "\n\u2022 Task 10\n\u2026 and 1 more.";
  ASSERT_GE(eleven.dialog->size(), tail.size());
  EXPECT_EQ(eleven.dialog->substr(eleven.dialog->size() - tail.size()), tail);
  EXPECT_EQ(intentError([&] { GetActionItemsIntent{999999}.perform(*environment); }), "That recording isn't in Murmory anymore.");
}

TEST_F(RecordingIntentsTest, EntitiesFromSummariesAndItems) {
  ai::ConnectRecordingSummary summary;
  summary.id = 7;
  summary.title = "Standup";
  summary.date = "not a date";
  summary.durationSeconds = 90;
  summary.appName = "zoom.us";
  RecordingEntity fromSummary(summary);
  EXPECT_EQ(fromSummary.platform, "zoom.us");
  EXPECT_EQ(fromSummary.date, platform::Date{});
  EXPECT_EQ(fromSummary.subtitle("en_US", "UTC"), "Jan 1, 1970, 12:00\u202FAM");
  summary.platform = "zoom";
  EXPECT_EQ(RecordingEntity(summary).platform, "zoom");

  ai::ConnectSpotlightItem item;
  item.id = 8;
  item.title = "Review";
  item.durationSeconds = 90;
  RecordingEntity fromItem(item);
  EXPECT_EQ(fromItem.platform, std::nullopt);
  auto set = fromItem.attributeSet("en_US", "UTC");
  EXPECT_EQ(set.keywords, (std::vector<std::string>{"meeting", "recording"}));
  EXPECT_EQ(set.duration, 90.0);
  EXPECT_EQ(set.contentDescription, fromItem.subtitle("en_US", "UTC"));
  fromItem.platform = "";
  EXPECT_EQ(fromItem.attributeSet().keywords.size(), 2u);
  fromItem.platform = "teams";
  const auto keywords = fromItem.attributeSet().keywords;
  ASSERT_FALSE(keywords.empty());
  EXPECT_EQ(keywords.back(), "teams");
}

TEST_F(RecordingIntentsTest, TheEntityQueryAsksForTwentyMatchesAndTenSuggestions) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(addRecording("Sync " + std::to_string(i), 1'700'000'000 + i));
  RecordingEntityQuery query{*environment};
  EXPECT_EQ(query.entities(std::string("sync")).size(), 20u);
  EXPECT_EQ(query.suggestedEntities().size(), 10u);
  auto listed = query.entities(std::vector<std::int64_t>{ids[3], 999999, ids[1]});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, ids[3]);
  EXPECT_EQ(listed[1].id, ids[1]);
  EXPECT_TRUE(query.entities(std::vector<std::int64_t>{}).empty());
}

TEST(RecordingIntentsValues, StatusOptionsAndShortcuts) {
  EXPECT_EQ(actionItemStatusOption("done"), ActionItemStatusOption::done);
  EXPECT_EQ(actionItemStatusOption("Done"), std::nullopt);
  const auto& shortcuts = MurmoryShortcuts::appShortcuts();
  ASSERT_EQ(shortcuts.size(), 3u);
  EXPECT_EQ(shortcuts[0].phrases.size(), 3u);
  EXPECT_EQ(shortcuts[1].phrases.size(), 3u);
  EXPECT_EQ(shortcuts[2].phrases.size(), 2u);
  // The first two are the desktop file's actions, running their verb.
  std::ifstream file(std::string(MURMORY_SOURCE_DIR) + "/App/com.larkwell.Murmory.desktop");
  std::stringstream text;
  text << file.rdbuf();
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string expected = "Name=" + std::string(shortcuts[i].shortTitle) + "\nExec=murmory intent " +
                                 std::string(shortcuts[i].verb) + " --notify\n";
    EXPECT_NE(text.str().find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace murmory::app
