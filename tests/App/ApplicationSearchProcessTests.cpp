// `murmory search` on the real binary, as a user types it, over a library whose segments say the
// query's words in other forms: every word of three characters or more matches the longer forms
// of its word, whether it is typed first or last.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"

namespace murmory::testing {
namespace {

class ApplicationProcessSearch : public ApplicationProcess {
 protected:
  // One recording per line, each with that line as its only segment; their ids in order.
  std::vector<std::int64_t> makeLibrary(const std::vector<std::string>& lines) {
    fs::create_directories(folder_ / "data" / "Murmory");
    db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    std::vector<std::int64_t> ids;
    for (const auto& line : lines) {
      const auto id = library.saveRecording("Meeting", std::chrono::system_clock::now(), 60.0,
                                            folder_ / ("r" + std::to_string(ids.size()) + ".m4a"), 1000,
                                            std::string("zoom.us"), std::nullopt, std::nullopt, false);
      db::DatabaseManager::TranscriptSegment segment;
      segment.startTime = 5;
      segment.endTime = 9;
      segment.text = line;
      segment.speaker = "Ann";
      library.saveTranscript(id, line, std::string("en"), 1, {segment});
      ids.push_back(id);
    }
    return ids;
  }

  // The recordings whose transcripts `murmory search <words>` names.
  std::set<std::int64_t> found(const std::vector<std::string>& words) {
    std::vector<std::string> args{"search"};
    args.insert(args.end(), words.begin(), words.end());
    const auto answer = verb(args);
    EXPECT_EQ(answer.status, 0) << answer.err;
    std::set<std::int64_t> ids;
    static const std::regex moment("transcript recording ([0-9]+)");
    for (std::sregex_iterator at(answer.out.begin(), answer.out.end(), moment), end; at != end; ++at) {
      ids.insert(std::stoll((*at)[1].str()));
    }
    return ids;
  }
};

TEST_F(ApplicationProcessSearch, EveryWordOfTheQueryMatchesItsLongerForms) {
  // Five segments say both words of both queries as typed, so that requiring every word already
  // finds enough and no search falls back to any word; the other two say them in other forms.
  std::vector<std::string> lines(5, "invoice review and budget approved today");
  lines.push_back("the invoices were reviewed on Monday");
  lines.push_back("the budgets were approved last week");
  lines.push_back("nothing of the kind");
  const auto ids = makeLibrary(lines);
  const std::set<std::int64_t> exact(ids.begin(), ids.begin() + 5);
  auto with = [&](std::int64_t id) {
    auto set = exact;
    set.insert(id);
    return set;
  };
  EXPECT_EQ(found({"invoice", "review"}), with(ids[5]));
  EXPECT_EQ(found({"budget", "approved"}), with(ids[6]));
  EXPECT_EQ(found({"approved", "budget"}), with(ids[6]));
}

// A library written while the application was down, with the sqlite3 shell as a repair or a copy
// writes it: the next launch indexes what it added, and the search finds it.
TEST_F(ApplicationProcessSearch, RowsTheShellWroteWhileTheApplicationWasDownAreFoundAfterTheNextLaunch) {
  makeLibrary({"the budget review"});
  // A launch and a quit before: the application has looked at this library already.
  const pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(first), 0);
  const std::string wrote = query(
      "INSERT INTO recordings (title, date, duration, file_url, file_size) "
      "VALUES ('Launch', '2026-01-01T00:00:00.000', 60, '/nowhere/launch.m4a', 1);"
      "INSERT INTO transcripts (recording_id, full_text, processing_time, created_at) "
      "VALUES (last_insert_rowid(), '', 1, '2026-01-01T00:00:00.000');"
      "INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence) "
      "VALUES (last_insert_rowid(), 3, 8, 'The Heron launch is on the ninth of May', 'Ann', 1);"
      "SELECT max(id) FROM recordings;");
  ASSERT_FALSE(wrote.empty());
  const std::int64_t added = std::stoll(wrote);
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(query("SELECT count(*) FROM segment_search WHERE recording_id = " + std::to_string(added)), "1\n");
  EXPECT_EQ(found({"heron", "launch"}), std::set<std::int64_t>{added});
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
}  // namespace murmory::testing
