// `murmory search` on the real binary, as a user types it, over a library whose segments say the
// query's words in other forms: every word of three characters or more matches the longer forms
// of its word, whether it is typed first or last. Long searches by the hundred never hold a
// recording's start up.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "App/Commands/ControlClient.h"
#include "App/Commands/ControlCommand.h"
#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "support/CaptureServices.h"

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

  // Sends `line` on a connection of its own, whose answer is left to read: the request is with the
  // application once this returns. The connection, or -1.
  int sent(const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_un address = app::controlSocketAddress(socketPath());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    app::sendAll(fd, line + "\n");
    return fd;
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

// A damaged transcript index (the blocks of its data, while its row counts still agree) once
// answered "no moments found", exit 0, and no launch repaired it. The failed source is named and
// fails the verb, in this process and in the running application alike, and the next launch
// rebuilds the index, which finds the moments again.
TEST_F(ApplicationProcessSearch, ADamagedTranscriptIndexIsToldAndRebuiltAtTheNextLaunch) {
  const auto ids = makeLibrary({"the friday budget review", "friday planning", "nothing of the kind"});
  const std::string damage = "UPDATE segment_search_data SET block = x'FFFFFFFFFFFFFFFF' || substr(block, 9) WHERE id > 10;";
  auto searched = [&](const std::string& how) {
    SCOPED_TRACE(how);
    const VerbAnswer lines = verb({"search", "friday"});
    EXPECT_EQ(lines.status, 1) << lines.out << lines.err;
    EXPECT_NE(lines.out.find("transcript: the search failed\n"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("A search index of the library is damaged: Murmory rebuilds it when it next starts.\n"),
              std::string::npos)
        << lines.out;
    EXPECT_EQ(lines.out.find("no moments found"), std::string::npos) << lines.out;
    const VerbAnswer json = verb({"search", "--json", "friday"});
    EXPECT_EQ(json.status, 1);
    const auto document = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << json.out;
    EXPECT_EQ(document["failed"], nlohmann::json::array({"transcript"}));
    EXPECT_EQ(document["damagedIndex"], true);
  };
  auto launchedAndRebuilt = [&]() -> pid_t {
    appLog_ = folder_ / "murmory.log";
    std::error_code ignored;
    fs::remove(appLog_, ignored);
    const pid_t app = start();
    EXPECT_GT(app, 0);
    EXPECT_TRUE(waitUntilComposed());
    EXPECT_TRUE(logShows("Search indexes rebuilt", 10s)) << fileText(appLog_);
    EXPECT_EQ(found({"friday"}), (std::set<std::int64_t>{ids[0], ids[1]}));
    return app;
  };

  ASSERT_EQ(query(damage), "");
  searched("with no application running");
  pid_t app = launchedAndRebuilt();
  ASSERT_GT(app, 0);

  ASSERT_EQ(query(damage), "");
  searched("by the running application");
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
  app = launchedAndRebuilt();
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// Searches that each read most of a library, more at once than the machine has processors: a
// recording asked for meanwhile starts as fast as without them, and its capture with it. (A
// library ten times larger needs only 20 such searches; this one is quicker to make.)
TEST_F(ApplicationProcessSearch, ARecordingStartsAtOnceWhileLongSearchesRun) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  ASSERT_EQ(pulse.run({"pactl", "set-default-source", "mic"}), 0);
  fs::create_directories(folder_ / "data" / "Murmory");
  { db::DatabaseManager schema(folder_ / "data" / "Murmory" / "larkwell.db"); }
  // 100,000 segments of twelve words each, every one drawn from the ten words the query repeats.
  std::string word = "(CASE abs(random()) % 10";
  const char* common[] = {"the", "meeting", "budget", "review", "roadmap", "customer", "release", "deadline", "design",
                          "invoice"};
  for (int i = 0; i < 10; ++i) word += std::string(" WHEN ") + std::to_string(i) + " THEN '" + common[i] + "'";
  word += " END)";
  std::string text = word;
  for (int i = 1; i < 12; ++i) text += " || ' ' || " + word;
  query("BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO recordings (id, title, date, duration, file_url, file_size, has_transcript) "
        "SELECT i, 'Meeting', '2026-01-01T00:00:00.000', 3600, '/nowhere/' || i || '.m4a', 1, 1 FROM n;"
        "INSERT INTO transcripts (id, recording_id, full_text, processing_time, created_at) "
        "SELECT id, id, '', 1, '2026-01-01T00:00:00.000' FROM recordings;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence) "
        "SELECT i / 100 + 1, i % 100 * 5, i % 100 * 5 + 4, " + text + ", 'Ann', 1 FROM n;"
        "INSERT INTO segment_search (text, recording_id, segment_id) "
        "SELECT text, transcript_id, id FROM transcript_segments;"
        "COMMIT;");
  ASSERT_EQ(query("SELECT count(*) FROM segment_search"), "100000\n");
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false})";
  extraEnvironment_ = {"PULSE_SERVER=" + pulse.server()};
  appLog_ = folder_ / "app.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);

  std::string words;
  while (words.size() < 3900) words += "the meeting budget review roadmap customer release deadline design invoice ";
  const std::string line = app::ControlCommand::searchLine(words.substr(0, 3900), false);
  // Below the socket's limit of open connections, which would hold the recording's request back too.
  const unsigned searches = std::min(200u, 6 * std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> answers;
  for (unsigned i = 0; i < searches; ++i) {
    answers.push_back(sent(line));
    ASSERT_GE(answers.back(), 0);
  }

  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  const auto started = command({"record", "start"});
  const auto answered = Clock::now();
  ASSERT_EQ(started.first, 0) << started.second;
  // Some of the call, as the movie's first fragments show.
  auto fragments = [&] {
    std::size_t found = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(recordings(), error))
      if (entry.path().extension() == ".mov") found += occurrences(fileText(entry.path()), "moof");
    return found;
  };
  ASSERT_TRUE(eventually([&] { return fragments() >= 2; }, 30s)) << fileText(appLog_);
  const auto stopAsked = Clock::now();
  const auto stopped = command({"record", "stop"});
  ASSERT_EQ(stopped.first, 0) << stopped.second;
  // A generous bound: it answers in tens of milliseconds, and took seconds behind the searches.
  EXPECT_LT(answered - asked, 1500ms);
  ASSERT_TRUE(eventually([&] { return query("SELECT count(*) FROM recordings WHERE id > 1000") == "1\n"; }, 30s));
  // What was asked for was recorded: the capture began with the start's answer, not seconds later.
  const double recorded = std::stod("0" + query("SELECT duration FROM recordings WHERE id > 1000"));
  EXPECT_GT(recorded, std::chrono::duration<double>(stopAsked - asked).count() - 1.5) << fileText(appLog_);

  for (const int answer : answers) {
    const std::string reply = readAll(answer);
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  }
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
}  // namespace murmory::testing
