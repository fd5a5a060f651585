#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "ContentStoreFixture.h"
#include "Database/TopicStore.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"

namespace murmory::db::storetests {
namespace {

using Draft = DatabaseManager::TopicDraft;

class TopicStoreTest : public ContentStoreTest {};

TEST_F(TopicStoreTest, ReplaceKeepsValidEntriesInOrderWithoutGaps) {
  const auto rec = addRecording();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(db->replaceTopics(rec, {{"Budget review", 10, 20},
                                      {"Negative start", -5, 30},
                                      {"**Launch plan**", 40, 60},
                                      {"Backwards", 70, 65},
                                      {"Not a number", nan, 80},
                                      {"Endless", 90, inf},
                                      {" \n\t ", 100, 110},
                                      {"Topic title", 0, 330}}));
  const auto topics = db->topics(rec);
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[0].title, "Budget review");
  EXPECT_EQ(topics[0].ordinal, 0);
  EXPECT_EQ(topics[1].title, "Launch plan");
  EXPECT_EQ(topics[1].ordinal, 1);
  EXPECT_EQ(topics[1].startTime, 40);
  EXPECT_EQ(topics[2].title, "0:00-5:30");
  EXPECT_EQ(topics[2].recordingId, rec);
}

TEST_F(TopicStoreTest, ReplaceWithOnlyInvalidEntriesClearsAndStillReportsSaved) {
  const auto rec = addRecording();
  testing::LogCapture log;
  ASSERT_TRUE(db->replaceTopics(rec, {{"Keep me", 0, 10}}));
  ASSERT_TRUE(db->replaceTopics(rec, {{"Bad", 5, 1}}));
  EXPECT_TRUE(db->topics(rec).empty());
  EXPECT_TRUE(logged(log, fmt::format("Topics saved for recording {}: 0 topics", rec)));
}

TEST_F(TopicStoreTest, SavedReplacementsPostTopicsDidChange) {
  std::vector<std::int64_t> ids;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "Murmory.topicsDidChange", [&](const platform::Notification& n) { ids.push_back(n.integer("recordingId").value_or(-1)); });
  const auto rec = addRecording();
  db->replaceTopics(rec, {{"Budget review", 0, 10}});
  db->replaceTopics(4321, {{"Budget review", 0, 10}});
  db->deleteTopics(rec);
  platform::mainContext().restart();
  platform::mainContext().poll();
  EXPECT_EQ(ids, std::vector<std::int64_t>{rec});
}

TEST_F(TopicStoreTest, ReplaceForMissingRecordingChangesNothing) {
  testing::LogCapture log;
  EXPECT_FALSE(db->replaceTopics(999, {{"Budget review", 0, 10}}));
  EXPECT_TRUE(db->topics(999).empty());
  EXPECT_TRUE(logged(log, "Topics not saved: recording 999 is gone"));
}

TEST_F(TopicStoreTest, StoredTitlesThatAreNoNamesReadAsTheirTimeRange) {
  const auto rec = addRecording();
  exec(fmt::format(
      "INSERT INTO recording_topics (recording_id, ordinal, title, start_time, end_time) VALUES"
      " ({0}, 0, 'Okay so um', 0, 90), ({0}, 1, 'Part 2', 90, 3725), ({0}, 2.0, 'Roadmap', 3725, 4000),"
      " ({0}, 3, X'41', 4000, 4100), ({0}, 4, 'Text time', 'later', 4200)",
      rec));
  const auto topics = db->topics(rec);
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[0].title, "0:00-1:30");
  EXPECT_EQ(topics[1].title, "1:30-1:02:05");
  EXPECT_EQ(topics[2].title, "Roadmap");
  EXPECT_EQ(topics[2].ordinal, 2);
}

TEST_F(TopicStoreTest, BackfillParsesTheSummaryTimelineOnce) {
  const auto rec = addRecording();
  db->saveSummary(rec,
                  "## Overview\n\nThings happened.\n\n**0:00-1:00 · Not in the timeline**\n\n"
                  "## Timeline\n\n**0:00-5:30 · Budget review**\nBody text\n\n  **5:30-12:00**  \n"
                  "Left out: 12:00-15:00\n**12:00-15:00 · After the note**\n",
                  std::nullopt);
  const auto topics = db->backfillTopicsIfNeeded(rec);
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].title, "Budget review");
  EXPECT_EQ(topics[0].endTime, 330);
  EXPECT_EQ(topics[1].title, "5:30-12:00");
  EXPECT_EQ(topics[1].startTime, 330);

  // Stored topics win over the summary from now on.
  db->saveSummary(rec, "## Timeline\n**0:00-1:00 · Replaced**", std::nullopt);
  EXPECT_EQ(db->backfillTopicsIfNeeded(rec), topics);

  const auto bare = addRecording("No summary");
  EXPECT_TRUE(db->backfillTopicsIfNeeded(bare).empty());
  try {
    db->backfillTopicsIfNeeded(5555);
    ADD_FAILURE() << "missing recording accepted";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), DatabaseErrorCode::notFound);
  }
}

TEST_F(TopicStoreTest, DeleteTopicsAndClosedConnection) {
  const auto rec = addRecording();
  db->replaceTopics(rec, {{"Budget review", 0, 10}});
  db->deleteTopics(rec);
  EXPECT_TRUE(db->topics(rec).empty());
  db->closeForTesting();
  EXPECT_THROW(db->topics(rec), DatabaseError);
  EXPECT_THROW(db->replaceTopics(rec, {}), DatabaseError);
  EXPECT_THROW(db->deleteTopics(rec), DatabaseError);
  EXPECT_THROW(db->backfillTopicsIfNeeded(rec), DatabaseError);
}

TEST(TopicTimelineParserTest, HeadingsAndClockTexts) {
  struct Case {
    std::string heading;
    std::optional<std::pair<double, double>> times;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"**5:30-0:00 · Wrap-up**", std::nullopt, ""},
      {"**0:75-1:00 · Wrap-up**", std::nullopt, ""},
      {"**1:02:03-1:10:00 · Wrap-up**", std::pair{3723.0, 4200.0}, "Wrap-up"},
      {"**75:30 – 80:00 · Long one**", std::pair{4530.0, 4800.0}, "Long one"},
      {"**1:00:60-1:10:00 · Bad**", std::nullopt, ""},
      {"**0:10—0:20 · Topic title**", std::pair{10.0, 20.0}, "0:10-0:20"},
      {"**99999999999999999999:00-1:00**", std::nullopt, ""},
      {"**not a time · x**", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto drafts = TopicTimelineParser::parse("## Timeline\n" + c.heading);
    if (!c.times) {
      EXPECT_TRUE(drafts.empty()) << c.heading;
      continue;
    }
    ASSERT_EQ(drafts.size(), 1u) << c.heading;
    EXPECT_EQ(drafts[0].startTime, c.times->first) << c.heading;
    EXPECT_EQ(drafts[0].endTime, c.times->second) << c.heading;
    EXPECT_EQ(drafts[0].title, c.title) << c.heading;
  }
  EXPECT_EQ(TopicTimelineParser::fallbackTitle(0), "Part 1");
  EXPECT_EQ(TopicTimelineParser::fallbackTitle(4), "Part 5");
}

}  // namespace
}  // namespace murmory::db::storetests
