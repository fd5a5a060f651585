// The relay's own answers while the application cannot be reached.
#include "MCPHelper/RelayHarness.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>

namespace murmory::relay::test {
namespace {

const std::string kDefaultText = "Turn on Settings \u203A AI Apps in Murmory (and keep Murmory running).";
const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
const std::string kNotAnObject =
    R"({"error":{"code":-32600,"message":"Invalid Request: expected one JSON object per line"},"id":null,"jsonrpc":"2.0"})";
const std::string kInvalidId =
    R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})";

std::string invalidRequest(const std::string& id, const std::string& why) {
  return R"({"error":{"code":-32600,"message":"Invalid Request: )" + why + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

std::string initializeAnswer(const std::string& id, const std::string& version) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)" +
         R"("instructions":"Murmory isn't reachable right now. )" + kDefaultText +
         R"( Its tools appear once it is.","protocolVersion":")" + version +
         R"(","serverInfo":{"name":"murmory","title":"Murmory","version":"1.0"}}})";
}

struct LocalCase {
  std::string request;
  std::string answer;  // empty: no answer
};

TEST(RelayLocalAnswers, AnswersEachRequestAsTheApplicationWouldWhileUnreachable) {
  std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<LocalCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"get_recording","arguments":{}}})",
       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":")" + kDefaultText + R"(","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       initializeAnswer("3", "2024-11-05")},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       initializeAnswer("4", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":5}})",
       initializeAnswer("5", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize"})", initializeAnswer("6", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":[]})", initializeAnswer("7", "2025-06-18")},
      // By JSON-RPC's rules, as the application answers them: valid JSON that is no request
      // object is an invalid request; only text that does not parse is a parse error.
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", kNotAnObject},
      {"5", kNotAnObject},
      {"{ not json", kParseError},
      {deep, kNotAnObject},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"arguments":)" + deep + "}}",
       invalidRequest("13", "nested deeper than 64 levels")},
      {R"({"method":"tools/call","params":)" + deep + R"(,"jsonrpc":"2.0","id":"last"})",
       invalidRequest(R"("last")", "nested deeper than 64 levels")},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + deep + "}", ""},
      {R"({"jsonrpc":"2.0","id":14,"method":"ping","params":)" + deep.substr(1) + "}", kParseError},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"id":9,"result":{}})", ""},
      // A request without a method is answered; an id that is no id is never echoed.
      {R"({"id":10})", invalidRequest("10", "no method")},
      {R"({"id":true})", invalidRequest("null", "no method")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidId},
      {R"({"jsonrpc":"2.0","id":[],"method":"ping"})", kInvalidId},
      {R"({"jsonrpc":"2.0","id":{},"method":"tools/call"})", kInvalidId},
      {R"({"jsonrpc":"2.0","id":11,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":11,"jsonrpc":"2.0"})"},
      {"{\"id\":12,\"method\":\"ping\"}\r", R"({"id":12,"jsonrpc":"2.0","result":{}})"},
      {"", ""},
      {" \t ", ""},
      // A lone surrogate (a JavaScript string cut inside an emoji) is valid JSON text: answered
      // with the request's id, as the application answers it, never as a parse error.
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_transcripts","arguments":{"query":"\ud800"}}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")" + kDefaultText + R"(","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":"a\udc00","method":"ping"})", "{\"id\":\"a\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":1.5,"method":"a/b"})",
       R"({"error":{"code":-32601,"message":"Method not found: a/b"},"id":1.5,"jsonrpc":"2.0"})"},
  };
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  std::string input;
  std::vector<std::string> expected;
  for (const LocalCase& c : cases) {
    input += c.request + "\n";
    if (!c.answer.empty()) expected.push_back(c.answer);
  }
  ASSERT_TRUE(relay.send(input));
  relay.closeInput();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(relay.readLine(), expected[i]) << "answer " << i;
  }
  EXPECT_TRUE(relay.outputEnds());
  EXPECT_EQ(relay.waitExit(), 0);
  EXPECT_EQ(relay.errorLines(), std::vector<std::string>{"murmory-mcp: Murmory isn't reachable; answering with setup instructions"});
}

// With AI Apps already on (its marker there), the answers do not tell the user to turn it on.
TEST(RelayLocalAnswers, WithAIAppsOnTheyAskForMurmoryToRunNotForTheSwitch) {
  TempFolder folder;
  std::ofstream(folder.path() + "/mcp-enabled-direct").flush();
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"x"}})"));
  EXPECT_EQ(relay.readLine(), R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":")"
                              "Start Murmory, or keep it running (AI Apps is on in its settings)."
                              R"(","type":"text"}],"isError":true}})");
}

TEST(RelayLocalAnswers, LastLineWithoutLineFeedIsAnsweredBeforeExit) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  relay.closeInput();
  EXPECT_EQ(relay.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(relay.outputEnds());
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelayLocalAnswers, ExitsWhenTheAIAppStopsReading) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  relay.closeOutput();
  relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(relay.waitExit(), 0);
}

// An answer the AI app's side refuses for another reason than its going (a full disk behind the
// output) once ended the relay with status 0 and no word.
TEST(RelayLocalAnswers, AnAnswerThatCannotBeWrittenStopsTheRelayWithStatusOneAndSaysWhy) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()), ::open("/dev/full", O_WRONLY | O_CLOEXEC));
  relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(relay.waitExit(10s), 1);
  EXPECT_TRUE(relay.waitForError("the answer could not be written to the AI app: No space left on device")) << relay.errorText();
}

TEST(RelayLocalAnswers, WorksWithTheFewVariablesAIAppsPass) {
  // No socket folder, no runtime folder: the relay falls back to the user's runtime folder.
  RelayProcess relay({"HOME=/root", "PATH=/usr/bin:/bin", "USER=root", "SHELL=/bin/sh", "TERM=dumb",
                      "LOGNAME=root", "MURMORY_MCP_NO_LAUNCH=1"});
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  auto answer = relay.readJson();
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["result"].contains("serverInfo"));
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

// A request over the line limit never reaches the application; it is refused with its own id,
// wherever the id stands, even past the limit. Only a line too long to keep (or not JSON) is
// refused with id null.
TEST(RelayLocalAnswers, AnOverlongRequestIsRefusedWithItsOwnId) {
  const std::string pad(10'000'000, 'p');
  struct Case {
    std::string line;
    std::string answer;  // empty: none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"query":")" + pad + R"("}}})",
       invalidRequest("1", "the request is over 4194304 bytes")},
      {R"({"method":"tools/call","params":{"arguments":{"query":")" + pad + R"("}},"jsonrpc":"2.0","id":"sdk"})",
       invalidRequest(R"("sdk")", "the request is over 4194304 bytes")},
      {R"({"jsonrpc":"2.0","id":[2],"method":"ping","params":{"q":")" + pad + R"("}})", kInvalidId},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":{"q":")" + pad + R"("}})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"q":")" + pad + R"("})", kParseError},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"q":")" + std::string(65u << 20, 'p') + R"("}})", kParseError},
  };
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(relay.sendLine(c.line));
    ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":"next","method":"ping"})"));
    if (!c.answer.empty()) {
      EXPECT_EQ(relay.readLine(), c.answer);
    }
    EXPECT_EQ(relay.readLine(), R"({"id":"next","jsonrpc":"2.0","result":{}})");
  }
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelayLocalAnswers, AnOverlongLineIsSkippedAndAnsweredAsUnparsable) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  ASSERT_TRUE(relay.send(std::string(4'194'304 + 70'000, 'a')));
  ASSERT_TRUE(relay.send(std::string(100'000, 'a') + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"));
  EXPECT_EQ(relay.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(relay.readLine(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(relay.readLine(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(relay.waitForError("murmory-mcp: the AI app sent a line over 4194304 bytes; skipping it"));
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelayLocalAnswers, ANulByteMakesALineUnparsable) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  ASSERT_TRUE(relay.sendLine(std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + std::string(1, '\0') + "tail"));
  EXPECT_EQ(relay.readLine(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

// The limit is the line's, whatever the reads it comes in, as on the application's socket: a line
// of the limit is served, one byte more is not, even when the read that completes it also carries it
// past the limit (the relay once passed such lines on, and the application closed on them).
TEST(RelayLocalAnswers, TheLineLimitIsTheWholeLinesWhateverItsReads) {
  TempFolder folder;
  RelayProcess relay(relayEnvironment(folder.path()));
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  for (const std::size_t lineBytes : {std::size_t{4'194'304}, std::size_t{4'194'305}, std::size_t{4'194'304 + 20}}) {
    SCOPED_TRACE(lineBytes);
    ASSERT_TRUE(relay.send(head + std::string(4'194'304 - 10 - head.size(), 'p')));
    // The relay has taken the first part before the rest arrives.
    ASSERT_TRUE(relay.inputDrained());
    ASSERT_TRUE(relay.send(std::string(lineBytes - 4'194'304 + 10 - tail.size(), 'p') + tail + "\n"));
    if (lineBytes <= 4'194'304) {
      EXPECT_EQ(relay.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    } else {
      EXPECT_EQ(relay.readLine(), invalidRequest("1", "the request is over 4194304 bytes"));
    }
  }
  EXPECT_TRUE(relay.waitForError("murmory-mcp: the AI app sent a line over 4194304 bytes; skipping it\n"));
}

}  // namespace
}  // namespace murmory::relay::test
