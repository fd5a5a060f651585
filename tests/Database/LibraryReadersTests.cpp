// Reads beside saves: whoever reads the library (a search's own connection, a backup, the user's
// sqlite3) keeps the view its read began with, and no save waits for that read to end.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseTestSupport.h"
#include "Database/SearchStore.h"

namespace murmory::db::testing {
namespace {

using LibraryReadersTest = DatabaseTest;

TEST_F(LibraryReadersTest, SavesDuringAnOpenReadCompleteAndTheReadKeepsItsView) {
  const auto id = addRecording("Budget review");
  db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "the budget", "Speaker 1")});
  const struct {
    const char* name;
    std::function<void()> write;
  } writes[] = {
      {"speaker rename", [&] { db().updateSpeakerName(id, "Speaker 1", "Ana"); }},
      {"recording save", [&] { addRecording("Planning"); }},
      {"transcript save", [&] { db().replaceTranscript(id, "", std::nullopt, 1, {segment(0, "the plan", "Ana")}); }},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    const auto recordingsBefore = scalar("SELECT count(*) FROM recordings");
    // A read left open in the middle of its rows, as a long search's statement is.
    auto reader = platform::sqlite::Connection::open(databaseFile());
    auto read = reader.prepare("SELECT count(*) FROM recordings UNION ALL SELECT count(*) FROM recordings");
    ASSERT_TRUE(read.step());
    EXPECT_NO_THROW(c.write());
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.columnInt64(0), recordingsBefore);  // the view the read began with
  }
  EXPECT_EQ(db().getSegments(db().getTranscript(id)->id).at(0).speaker, "Ana");
  EXPECT_EQ(db().getAllRecordings().size(), 2u);
}

// Each of these reads may take long on a large library; held open, it must not hold up a save.
TEST_F(LibraryReadersTest, ASaveNeverWaitsForASearchOrAListingOfTheLibrary) {
  using namespace std::chrono_literals;
  const auto id = addRecording("Budget review");
  db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "the budget", "Alma")});
  const struct {
    const char* name;
    std::function<void()> read;
  } reads[] = {
      {"substring search", [&] { db().searchTranscripts("budget"); }},
      {"keyword search", [&] { db().keywordSearchRecordings("budget", 5); }},
      {"segment search", [&] { db().searchTranscriptSegments("budget", std::nullopt, 5); }},
      {"unindexed search", [&] { db().searchTranscriptSegmentsUnindexed("budget", std::nullopt, 5); }},
      {"metadata search", [&] { db().searchRecordingsMetadata("budget", 5); }},
      {"moment search", [&] { db().searchSegmentMoments("\"budget\"", 5, 5); }},
      {"known people", [&] { db().knownPersonNames(); }},
      {"where people spoke", [&] { db().speechSpans({"Alma"}, {id}); }},
      {"every recording", [&] { db().getAllRecordings(); }},
      {"recordings to transcribe", [&] { db().getRecordingsNeedingTranscription(); }},
      {"recording ids", [&] { db().existingRecordingIds(); }},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    std::promise<void> reading;
    std::promise<void> saved;
    std::shared_future<void> savedSignal = saved.get_future().share();
    std::atomic<bool> first{true};
    db().setReadHookForTesting([&] {
      if (!first.exchange(false)) return;
      reading.set_value();
      savedSignal.wait();
    });
    std::thread read(c.read);
    const bool readStarted = reading.get_future().wait_for(10s) == std::future_status::ready;
    auto save = std::async(std::launch::async, [&] { return db().toggleFavorite(id); });
    const bool saveDone = save.wait_for(10s) == std::future_status::ready;
    saved.set_value();
    read.join();
    db().setReadHookForTesting({});
    EXPECT_TRUE(readStarted);
    EXPECT_TRUE(saveDone);
    save.get();
  }
}

// Another program may cut the library file short while the application runs (a backup copied
// over it in place, say). A reader that read the file through a memory map would be killed by the
// system as it touched a page past the new end; read through the file, it fails the read.
TEST_F(LibraryReadersTest, ALibraryCutShortByAnotherProgramFailsTheReadsNotTheApplication) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto id = addRecording("Budget review");
        std::vector<Manager::TranscriptSegment> segments;
        for (int i = 0; i < 400; ++i) segments.push_back(segment(i, "the budget line " + std::to_string(i), "Alma"));
        db().saveTranscript(id, "", std::nullopt, 1, segments);
        exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the rows in the library file itself
        db().searchTranscripts("budget");         // a reader that has read the file
        if (::truncate(databaseFile().c_str(), 0) != 0) std::_Exit(2);
        for (int i = 0; i < 3; ++i) {
          try {
            db().searchTranscripts("budget");
            db().getAllRecordings();
          } catch (const std::exception&) {
            // The library is gone: a read may fail, as it does for a damaged library.
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryReadersTest, TheLogBesideTheLibraryIsTheUsersAlone) {
  addRecording("Budget review");
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat info {};
    const std::string file = databaseFile().string() + suffix;
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

}  // namespace
}  // namespace murmory::db::testing
