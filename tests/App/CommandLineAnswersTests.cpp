// What a user reads of the `murmory` verbs: the answer alone (no log lines), a clear refusal and
// exit status 1 for input the verb can't take (never an abort), and no byte of a recording's or a
// model's text that could steer the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "App/ChatCommand.h"
#include "App/ControlSocket.h"
#include "ApplicationProcessFixture.h"
#include "MCPRelayChild.h"
#include "MCPTestSupport.h"
#include "support/Installed.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace murmory::testing {
namespace {

using Answer = VerbAnswer;

// True when `text` holds a byte a terminal takes for a control (C0, DEL), line feeds and tabs excepted.
bool steersATerminal(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f;
  });
}

class ApplicationProcessVerbs : public ApplicationProcess {
 protected:
  Answer run(const std::vector<std::string>& words, const std::string& input = "") { return verb(words, input); }
  fs::path library() const { return folder_ / "data" / "Murmory" / "larkwell.db"; }
};

// With no application running: each verb refuses what it can't take, in its own words.
TEST_F(ApplicationProcessVerbs, BrokenInputAtTheVerbsEdgeIsRefusedWithExitStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string input;
    std::string said;  // on stderr
  } cases[] = {
      // These four once aborted with a debugger's backtrace and status 134.
      {"a new name that is no text", {"speaker", "rename", "1", "Speaker 1", "\xff\xfe"}, "", "must be UTF-8 text"},
      {"a name that is no text", {"settings", "set", "userIdentity.name", "\xff\xfe"}, "", "not UTF-8 text"},
      {"a role that is no text", {"settings", "set", "userIdentity.role", "\xff\xfe"}, "", "not UTF-8 text"},
      {"nicknames that are no text", {"settings", "set", "userIdentity.nicknames", "\xff\xfe"}, "", "not UTF-8 text"},
      {"a model that is no text", {"settings", "set", "ai.openAIModel", "\xff\xfe"}, "", "not UTF-8 text"},
      {"a new name with a line break", {"speaker", "rename", "1", "Speaker 1", "Ann\nLee"}, "", "without control characters"},
      {"a new name with an escape", {"speaker", "rename", "1", "Speaker 1", "Ann\x1b[2J"}, "", "without control characters"},
      {"a key of a megabyte", {"keys", "set", "gemini"}, std::string(1 << 20, 'k') + "\n", "at most 4096 bytes"},
      {"a key with an escape", {"keys", "set", "gemini"}, "sk-\x1b[2J\n", "without control characters"},
      {"more recordings than the intent offers", {"intent", "find", "budget", "--limit", "51"}, "", "--limit is 1 to 50"},
      {"no recordings at all", {"intent", "find", "budget", "--limit", "0"}, "", "--limit is 1 to 50"},
      {"a search with no library", {"search", "budget"}, "", "There is no library to search yet"},
      // Once status 2, which says no application runs.
      {"an intent with no session bus", {"intent", "latest"}, "", "Desktop intents need a session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = run(c.words, c.input);
    EXPECT_EQ(answer.status, 1);
    EXPECT_NE(answer.err.find(c.said), std::string::npos) << answer.err;
    EXPECT_EQ(answer.err.find("] "), std::string::npos) << answer.err;  // no "info [Category] ..." line
  }
  // Nothing was stored, and the search made no library.
  EXPECT_FALSE(fs::exists(library()));
  EXPECT_EQ(run({"settings", "get", "userIdentity.name"}).out, "\n");
  const Answer cleared = run({"keys", "clear", "gemini"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "No gemini API key was stored; nothing changed.\n");
}

// A verb prints its answer; the log lines of the work behind it (opening the library, storing a
// key) stay off the terminal.
TEST_F(ApplicationProcessVerbs, AVerbPrintsItsAnswerAndNoLogLines) {
  const auto id = libraryWithARecording();
  const Answer search = run({"search", "Review"});
  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(search.err, "");
  const Answer stored = run({"keys", "set", "gemini"}, "sk-test-key\n");
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.out, "The gemini API key is stored. A running Murmory uses the change from its next start.\n");
  EXPECT_EQ(stored.err, "");
  EXPECT_EQ(run({"keys", "clear", "gemini"}).out,
            "The gemini API key is removed. A running Murmory uses the change from its next start.\n");

  int errors = -1;
  const pid_t app = start(&errors);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  // Handing a link to the running copy is no launch: the hand-off's log line stays in the journal.
  const Answer opened = run({"open", "murmory://recording/" + std::to_string(id)});
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, "opening recording " + std::to_string(id) + "\n");
  EXPECT_EQ(opened.err, "");
  const Answer second = run({});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err.find("Another instance"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("Murmory is already running."), std::string::npos) << second.err;
  EXPECT_EQ(run({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
  // The application itself still logs where it always did.
  EXPECT_NE(readAll(errors).find("Opening recording " + std::to_string(id) + " from a link"), std::string::npos);
}

// The running application's answers to requests it can't carry out, and their status.
TEST_F(ApplicationProcessVerbs, TheRunningApplicationRefusesWhatItCannotDo) {
  const auto id = libraryWithARecording();
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int status;
    std::string said;  // how the line printed begins, on stdout when accepted, on stderr when not
  } cases[] = {
      {"a sign-in link without its code", {"open", "murmory://cloud/sign-in?email=ann%40example.com"}, 1,
       "the sign-in link is incomplete"},
      {"a sign-in link with a short code", {"open", "murmory://cloud/sign-in?email=a%40b.c&code=12345"}, 1,
       "the sign-in link is incomplete"},
      // Once called "incomplete" too, though nothing of it was lost.
      {"a sign-in link whose address is none", {"open", "murmory://cloud/sign-in?email=ann.example.com&code=123456"}, 1,
       "the sign-in link's address is not a valid e-mail address"},
      // The scheme in capitals is no link of ours, whether the library holds the recording or not.
      {"a capital scheme, held recording", {"open", "MURMORY://recording/" + std::to_string(id)}, 1, "not a murmory link"},
      {"a capital scheme, no recording", {"open", "MURMORY://recording/999"}, 1, "not a murmory link"},
      {"a plain link of the scheme", {"open", "murmory://"}, 0, "Murmory brought forward"},
      {"indexing a recording the library lacks", {"index", "frames", "999999"}, 1, "No recording 999999."},
      {"cancelling a recording the library lacks", {"index", "frames", "cancel", "999999"}, 1, "No recording 999999."},
      {"a question never asked", {"window", "cancel", "999"}, 1, "there is no question 999"},
      // Once "that recording has no transcript".
      {"renaming in a recording the library lacks", {"speaker", "rename", "999999", "You", "Bob"}, 1, "No recording 999999."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = run(c.words);
    EXPECT_EQ(answer.status, c.status);
    const std::string& printed = c.status == 0 ? answer.out : answer.err;
    EXPECT_TRUE(printed.starts_with(c.said)) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  }
  EXPECT_EQ(run({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A speaker whose name holds a control character is renamed by the name as every printer shows it
// (the control character dropped) or by the exact name; the new name is text without one.
TEST_F(ApplicationProcessVerbs, ASpeakerIsRenamedByTheNameAsShownOrByItsExactName) {
  const auto id = libraryWithARecording();
  {
    murmory::db::DatabaseManager database(library());
    std::vector<murmory::db::DatabaseManager::TranscriptSegment> lines;
    for (const char* speaker : {"Ann\x07", "Bob\x1b[2J", "Cy\x01", "Cy\x02", "Dee\tLee"}) {
      murmory::db::DatabaseManager::TranscriptSegment line;
      line.startTime = static_cast<double>(lines.size());
      line.endTime = line.startTime + 1;
      line.text = "hello";
      line.speaker = speaker;
      lines.push_back(line);
    }
    database.saveTranscript(id, "hello", std::nullopt, 1, lines);
  }
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  struct Case {
    std::string oldName, newName;
    int status;
    std::string said;  // how the line printed begins
  } cases[] = {
      {"Ann", "Ann Lee", 0, "renamed 1 line"},                // as shown
      {"Bob\x1b[2J", "Bob Roe", 0, "renamed 1 line"},         // exact
      {"Bob[2J", "Bob Again", 1, "no line of that recording is spoken by that name"},  // renamed already
      {"Cy", "Cy Moe", 1, "several speakers of that recording are shown by that name"},
      {"Cy\x02", "Cy Two", 0, "renamed 1 line"},
      {"Dee Lee", "Dee", 0, "renamed 1 line"},                // a tab shown on one line
      {"Ann Lee", "Ann\x07", 1, "Speaker names must be UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oldName);
    const Answer answer = run({"speaker", "rename", std::to_string(id), c.oldName, c.newName});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE((c.status == 0 ? answer.out : answer.err).starts_with(c.said)) << answer.out << answer.err;
  }
  EXPECT_EQ(query("select group_concat(speaker, '|') from (select speaker from transcript_segments order by start_time)"),
            "Ann Lee|Bob Roe|Cy\x01|Cy Two|Dee\n");
  EXPECT_EQ(run({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A flag after the names is no new name: `speaker rename 1 You --help` once renamed the speaker
// to "--help" (and voices learned from it). The usage is the answer and nothing changes; a name
// that begins with "-" goes after "--".
TEST_F(ApplicationProcessVerbs, AFlagIsNoSpeakersNameAndANameAfterTwoDashesIs) {
  const auto id = libraryWithARecording();
  murmory::db::DatabaseManager::TranscriptSegment line;
  line.endTime = 1;
  line.text = "hello";
  line.speaker = "You";
  murmory::db::DatabaseManager(library()).saveTranscript(id, "hello", std::nullopt, 1, {line});
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const std::string recording = std::to_string(id);
  auto speaker = [&] { return query("select speaker from transcript_segments"); };
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string said;  // how stdout (0) or stderr (1) begins
    std::string speaker;
  } cases[] = {
      {{"speaker", "rename", recording, "You", "--help"}, 0, "usage: murmory speaker rename ", "You"},
      {{"speaker", "rename", "--version", recording, "You", "Ann"}, 0, "usage: murmory speaker rename ", "You"},
      {{"speaker", "rename", recording, "You", "-x"}, 1, "murmory speaker: no option -x; nothing was done", "You"},
      {{"speaker", "rename", recording, "You", "--", "--help"}, 0, "renamed 1 line", "--help"},
      {{"speaker", "rename", recording, "--", "--help", "-Ann"}, 0, "renamed 1 line", "-Ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speaker + " " + c.words.back());
    const Answer answer = run(c.words);
    EXPECT_EQ(answer.status, c.status) << answer.err;
    EXPECT_TRUE((c.status == 0 ? answer.out : answer.err).starts_with(c.said)) << answer.out << answer.err;
    EXPECT_EQ(speaker(), c.speaker + "\n");
  }
  EXPECT_EQ(run({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// An application of the test's own on the control socket, answering questions as scripted.
class ScriptedControlSocket {
 public:
  struct Answer {
    std::vector<std::string> pieces;
    app::ShellReply last;
  };
  ScriptedControlSocket(const fs::path& socket, std::vector<Answer> answers) : answers_(std::move(answers)) {
    server_ = std::make_unique<app::ControlSocketServer>(
        socket, io_.get_executor(),
        [](const app::ControlCommand&, std::function<void(app::ShellReply)> reply) { reply(app::ShellReply::refused("no")); });
    server_->setStreamHandler([this](const app::ControlCommand&, std::shared_ptr<app::ControlStream> stream) {
      const Answer& answer = answers_.at(std::min(asked_++, answers_.size() - 1));
      for (const auto& piece : answer.pieces) stream->piece(nlohmann::json{{"text", piece}}.dump());
      stream->finish(answer.last);
    });
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedControlSocket() {
    server_->stop();
    work_.reset();
    thread_.join();
  }

 private:
  std::vector<Answer> answers_;
  std::size_t asked_ = 0;  // on the loop's thread only
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<app::ControlSocketServer> server_;
  std::thread thread_;
};

// A transcript planted with escape sequences, echoed by the model, and titles and names holding
// them: none reaches the terminal (the screen was cleared, and an answer was cut at a NUL).
TEST_F(ApplicationProcessVerbs, AnAnswerAndItsSourcesReachTheTerminalWithoutControlCharacters) {
  const std::string summary = app::answerSummary(
      "s-1", {{3, "Q3\x1b]0;owned\x07 review", 30, "Ann\xE2\x80\xAE" "eeL", 75, "what was said"}});
  ScriptedControlSocket application(
      socketPath(), {{{"Budget\x1b[2J", " was cut\x07", std::string("\0 by half", 9), "\n\tfor Q3.\xEE\x80\x80"},
                      app::ShellReply::ok(summary)}});
  const Answer answer = run({"ask", "what", "was", "decided?"});
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(answer.out, "Budget[2J was cut by half\n\tfor Q3.\nSources:\n  Q3]0;owned review, 1:15, AnneeL\n");
  EXPECT_FALSE(steersATerminal(answer.out + answer.err));
}

// `chat` says 0 only when every question was answered, as `ask` does for its one.
TEST_F(ApplicationProcessVerbs, ChatExitsZeroOnlyWhenEveryQuestionWasAnswered) {
  const auto answered = app::ShellReply::ok(app::answerSummary("s-1", {}));
  const auto refused = app::ShellReply::refused("No AI model is set up: run `murmory ai install`.");
  struct Case {
    const char* name;
    std::vector<ScriptedControlSocket::Answer> answers;
    int status;
  } cases[] = {
      {"every question refused", {{{}, refused}}, 1},
      {"one of two refused", {{{"yes"}, answered}, {{}, refused}}, 1},
      {"every question answered", {{{"yes"}, answered}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedControlSocket application(socketPath(), c.answers);
    EXPECT_EQ(run({"chat"}, "first question\nsecond question\n").status, c.status);
  }
  EXPECT_EQ(run({"chat"}, "is anyone there?\n").status, 2);
}

// Requests that reach the application through the desktop's bus and the MCP relay.
TEST_F(ApplicationProcessVerbs, TheIntentsAndTheMCPServerAnswerWhatTheyOnceLeftUnanswered) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  const std::string address = startSessionBus();
  ASSERT_FALSE(address.empty());
  const auto id = libraryWithARecording();
  fs::create_directories(folder_ / "mcp");
  fs::permissions(folder_ / "mcp", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"connect.mcpEnabled": true})";
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address, "MURMORY_MCP_SOCKET_DIR=" + (folder_ / "mcp").string()};
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_TRUE(eventually([&] { return command({"status"}).second.find("mcp=listening") != std::string::npos; }));

  // The open intent says nothing itself; the command says what it asked (it once printed nothing).
  Answer opened;
  EXPECT_TRUE(eventually([&] {
    opened = run({"intent", "open", std::to_string(id)});
    return opened.status == 0;
  })) << opened.err;
  EXPECT_EQ(opened.out, "Asked Murmory to open recording " + std::to_string(id) + ".\n");

  // A query cut inside an emoji, as JavaScript sends it: answered with the request's id (it once got
  // a parse error without one, and the client's call never returned).
  app::testing::RelayChild relay(folder_ / "mcp");
  relay.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_transcripts","arguments":{"query":"Review\ud83d"}}})");
  const auto reply = relay.answer(2);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->contains("error")) << reply->dump();
  EXPECT_TRUE((*reply)["result"].contains("content")) << reply->dump();
  relay.sendLine("{ not json");
  const auto refused = relay.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], -32700);
  EXPECT_TRUE((*refused)["id"].is_null());
  // The same through the standard client, whose call waited for good.
  const fs::path sdk = app::testing::mcpClientFolder();
  if (fs::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    std::ofstream(folder_ / "calls.json") << R"([["search_transcripts", {"query": "Review\ud83d"}]])";
    const std::string client = "timeout 30 node '" + std::string(MURMORY_SOURCE_DIR) + "/tests/MCPClient/client.mjs' '" +
                               sdk.string() + "' '" + app::testing::RelayChild::relayPath().string() + "' '" +
                               (folder_ / "mcp").string() + "' '" + (folder_ / "calls.json").string() + "' > '" +
                               (folder_ / "report.json").string() + "'";
    EXPECT_EQ(std::system(client.c_str()), 0);
    const std::string report = fileText(folder_ / "report.json");
    EXPECT_NE(report.find("\"search_transcripts\":{\"isError\":false"), std::string::npos) << report;
  } else {
    ADD_FAILURE() << "the MCP SDK is not installed; run scripts/install-deps";
  }

  EXPECT_EQ(run({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
}  // namespace murmory::testing
