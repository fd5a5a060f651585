#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "App/ControlSocket.h"
#include "App/Commands/SearchRequests.h"
#include "App/SearchCommand.h"
#include "Database/MediaStoreTestSupport.h"
#include "Platform/Sqlite.h"
#include "support/MemoryStreams.h"

namespace murmory::app {
namespace {

namespace fs = std::filesystem;

using ai::MomentHit;
using ai::MomentSource;

MomentHit hit(MomentSource source, std::int64_t recording, double time, std::string marked,
              std::optional<std::string> speaker = std::nullopt) {
  return MomentHit(std::string(ai::rawValue(source)) + "-1", recording, source, time, time + 5,
                   ai::FrameTextSnippet::parse(marked), std::move(speaker), std::nullopt, 0.5, std::nullopt, {});
}

TEST(SearchCommandTest, PrintsEachMomentWithItsMatchesAndLinkButNoControlCharacters) {
  ai::UnifiedSearchResults results;
  results.contentIsEmpty = false;
  results.person = ai::PersonMatch{"ann", {"Ann\xE2\x80\xAE Lee"}};  // a right-to-left override
  results.groups = {{7,
                     {hit(MomentSource::frame, 7, 40.7, "Quarterly \xEE\x80\x80" "budget\xEE\x80\x81"),
                      hit(MomentSource::transcript, 7, 3, "say\x1b[31m \xEE\x80\x80" "hi\xEE\x80\x81\nthere", "Ann\tLee")},
                     0.5}};
  EXPECT_EQ(searchResultLines(results),
            (std::vector<std::string>{"person: Ann Lee", "t=40 frame recording 7: Quarterly [budget]  murmory://recording/7?t=40",
                                      "t=3 transcript recording 7 (Ann Lee): say[31m [hi] there  murmory://recording/7?t=3"}));
  const auto json = nlohmann::json::parse(searchResultJSON(results));
  ASSERT_EQ(json["moments"].size(), 2u);
  EXPECT_EQ(json["moments"][0]["snippet"], "Quarterly [budget]");
  EXPECT_EQ(json["moments"][0]["source"], "frame");
  EXPECT_EQ(json["moments"][0]["link"], "murmory://recording/7?t=40");
  EXPECT_EQ(json["moments"][1]["speaker"], "Ann Lee");
  EXPECT_EQ(json["person"], "Ann Lee");

  EXPECT_EQ(searchResultLines(ai::UnifiedSearchResults::empty()), std::vector<std::string>{"nothing to search for"});
  results.groups.clear();
  results.person.reset();
  EXPECT_EQ(searchResultLines(results), std::vector<std::string>{"no moments found"});
}

// The request carries the words as they were given, whatever their bytes, in one line.
TEST(SearchRequestLine, CarriesTheWordsAndTheFormInOneLine) {
  for (const auto& [words, json] : std::vector<std::pair<std::string, bool>>{
           {"quarterly budget", false}, {"budget", true}, {"a\nsearch-model remove\r\"}", false}}) {
    const auto line = ControlCommand::searchLine(words, json);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    const auto command = ControlCommand::parse(line);
    ASSERT_TRUE(command) << line;
    EXPECT_EQ(command->kind, ControlCommand::Kind::search);
    EXPECT_EQ(command->argument, words);
    EXPECT_EQ(command->asJSON, json);
  }
  // Invalid UTF-8 is replaced rather than losing the request.
  const auto replaced = ControlCommand::parse(ControlCommand::searchLine("bud\xFFget", false));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->argument, "bud\xEF\xBF\xBDget");
  for (const char* bad : {"search", "search budget", "search {}", "search []", R"(search {"query":"","json":false})",
                          R"(search {"query":"budget"})", R"(search {"query":7,"json":false})",
                          R"(search {"query":"budget","json":"yes"})"}) {
    EXPECT_FALSE(ControlCommand::parse(bad)) << bad;
  }
}

class SearchCommandLibraryTest : public db::testing::DatabaseTest {};

// With no application running a search reads the library in its own process, after a run that
// was killed as after any other: the log that run left and the marks of the library stay as they
// were, so that the next launch still tells a log that was lost.
TEST_F(SearchCommandLibraryTest, ASearchWithNoApplicationRunningLeavesTheLogAKilledRunLeft) {
  const auto id = addRecording("Review");
  db().saveTranscript(id, "text", std::nullopt, 1, {segment(12, "the quarterly budget review", "Ann")});
  const fs::path library = db::DatabaseManager::defaultPath();
  const struct {
    const char* name;
    bool logRemoved;
    db::LibraryLogFinding next;
  } cases[] = {
      {"log kept", false, db::LibraryLogFinding::whole},
      {"log removed", true, db::LibraryLogFinding::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library.parent_path());
    fs::create_directories(library.parent_path());
    // The files of a run killed now, copied while it runs.
    fs::copy_file(databaseFile(), library);
    if (!c.logRemoved) fs::copy_file(databaseFile().string() + "-wal", library.string() + "-wal");
    testing::MemoryStreams text;
    EXPECT_EQ(runSearchCommand({"budget"}, text.out(), text.err(), nullptr, {}), 0) << text.errText();
    // The command's process ends here. The pool's thread that answered its last read lets go of
    // the library a moment after the answer, which a busy machine stretches: till then the library
    // is open in this process, and an open beside it judges no log.
    db::DatabaseManager::resetSharedForTesting();
    for (int wait = 0; wait < 1000 && platform::sqlite::Connection::isOpenInThisProcess(library); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(platform::sqlite::Connection::isOpenInThisProcess(library));
    db::DatabaseManager next(library);
    EXPECT_EQ(next.logFinding(), c.next);
  }
}

TEST_F(SearchCommandLibraryTest, SearchesTheLibraryAndRefusesNoWords) {
  const auto id = addRecording("Review");
  db().saveTranscript(id, "text", std::nullopt, 1, {segment(12, "the quarterly budget review", "Ann")});
  auto database = std::shared_ptr<db::DatabaseManager>(std::shared_ptr<void>(), &db());
  testing::MemoryStreams text;
  EXPECT_EQ(runSearchCommand({"quarterly", "budget"}, text.out(), text.err(), database), 0);
  EXPECT_EQ(text.outText(), "t=12 transcript recording " + std::to_string(id) +
                                " (Ann): the [quarterly] [budget] review  murmory://recording/" + std::to_string(id) +
                                "?t=12\n");
  testing::MemoryStreams json;
  EXPECT_EQ(runSearchCommand({"--json", "budget"}, json.out(), json.err(), database), 0);
  EXPECT_EQ(nlohmann::json::parse(json.outText())["moments"][0]["time"], 12.0);
  testing::MemoryStreams none;
  EXPECT_EQ(runSearchCommand({"--json"}, none.out(), none.err(), database), 1);
  EXPECT_NE(none.errText().find("usage: murmory search"), std::string::npos);
}

// A search stopped at the library readers' limit has not found "no moments": the source is named
// as having taken too long, beside what the others found, and the verb exits 1, whether this
// process searched or the running application did.
TEST_F(SearchCommandLibraryTest, ASourceStoppedAtTheReadersLimitIsToldAndFailsTheVerb) {
  const auto id = addRecording("Review");
  auto limits = db::LibraryMaintenanceConfiguration::standard;
  limits.longestRead = std::chrono::milliseconds(0);  // any statement of some thousand steps is stopped
  auto stopping = std::make_shared<db::DatabaseManager>(databaseFile(), limits);
  // Index rows alone: the search ranks them all, while the people and the other sources have nothing to read.
  for (int i = 0; i < 300; ++i) stopping->insertSegmentSearchEntry(1000 + i, id, "budget talk " + std::to_string(i));

  testing::MemoryStreams text;
  EXPECT_EQ(runSearchCommand({"budget"}, text.out(), text.err(), stopping), 1);
  EXPECT_EQ(text.outText(), "transcript: the search took too long\n");
  testing::MemoryStreams json;
  EXPECT_EQ(runSearchCommand({"--json", "budget"}, json.out(), json.err(), stopping), 1);
  EXPECT_EQ(nlohmann::json::parse(json.outText())["tookTooLong"], nlohmann::json::array({"transcript"}));

  const std::vector<std::string> lines{"t=3 slide recording 7: [budget]  murmory://recording/7?t=3",
                                       "transcript: the search took too long"};
  const struct {
    std::vector<std::string> stopped;
    int status;
  } replies[] = {{{"transcript"}, 1}, {{}, 0}};
  for (const auto& reply : replies) {
    const ControlRequest application = [&](const std::string&) {
      return std::optional<std::string>("ok " + searchLinesReply(lines, reply.stopped));
    };
    testing::MemoryStreams asked;
    EXPECT_EQ(runSearchCommand({"budget"}, asked.out(), asked.err(), stopping, application), reply.status);
    EXPECT_EQ(asked.outText(), lines[0] + "\n" + lines[1] + "\n");
  }
  // With no application, the library's own reads (the people it knows) stopped at the limit are
  // the search that took too long: once "The library cannot be read.", exit 2.
  std::vector<db::DatabaseManager::TranscriptSegment> spoken;
  for (int i = 0; i < 3000; ++i) spoken.push_back(segment(i, "line " + std::to_string(i), "Speaker " + std::to_string(i)));
  db().saveTranscript(id, "text", std::nullopt, 1, spoken);
  testing::MemoryStreams slow;
  EXPECT_EQ(runSearchCommand({"budget"}, slow.out(), slow.err(), stopping), 1);
  EXPECT_EQ(slow.errText(), "The search took too long.\n");

  ai::UnifiedSearchResults results;
  results.contentIsEmpty = false;
  results.tookTooLong = {MomentSource::transcript, MomentSource::frame};
  EXPECT_EQ(searchResultLines(results), (std::vector<std::string>{"transcript: the search took too long",
                                                                  "frame: the search took too long"}));
  // A source whose search failed is no "no moments" either, and a damaged index is said so.
  ai::UnifiedSearchResults failed;
  failed.contentIsEmpty = false;
  failed.failed = {MomentSource::transcript};
  failed.damagedIndex = failed.damagedIndexNoted = true;
  EXPECT_EQ(searchResultLines(failed),
            (std::vector<std::string>{"transcript: the search failed",
                                      "A search index of the library is damaged: Murmory rebuilds it when it next starts."}));
  const ControlRequest failing = [&](const std::string&) {
    return std::optional<std::string>("ok " + searchLinesReply(searchResultLines(failed), {}, {"transcript"}));
  };
  testing::MemoryStreams told;
  EXPECT_EQ(runSearchCommand({"budget"}, told.out(), told.err(), stopping, failing), 1);
}

}  // namespace
}  // namespace murmory::app
