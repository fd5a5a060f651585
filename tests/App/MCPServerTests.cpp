// The JSON-RPC layer and the tools over a small real library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <fstream>

#include "support/LogCapture.h"
#include "support/MadeVideos.h"
#include "App/MCP/MCPConnectController.h"
#include "App/MCP/MCPServer.h"
#include "App/MCP/MCPToolCatalog.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/Connect/ConnectRecords.h"
#include "Database/SlideStore.h"
#include "MCPTestSupport.h"

namespace murmory::app::testing {
namespace {

using Manager = db::DatabaseManager;

class MCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeTempFolder("murmory-server");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    database_ = std::make_shared<Manager>(folder_ / "db" / "larkwell.db");
    service_ = std::make_shared<ai::ConnectQueryService>(
        database_, ai::SlideImageStore(folder_ / "Slides", 0.8), std::make_shared<ai::LiveVideoFileInspector>());
    server_ = std::make_unique<MCPServer>(service_, "1.2.3");
  }
  void TearDown() override {
    server_.reset();
    service_.reset();
    database_.reset();
    ::unsetenv("TZ");
    ::tzset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::optional<std::string> handle(const std::string& line) { return server_->handle(line); }
  Json call(const std::string& tool, const Json& arguments, const Json& id = 1) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto reply = handle(request.dump());
    return reply ? Json::parse(*reply) : Json();
  }
  std::int64_t addRecording(const std::string& title) {
    return database_->saveRecording(title, platform::Date(std::chrono::seconds(1'700'000'000)), 60,
                                    folder_ / (title + ".m4a"), 10, std::string("zoom.us"), std::nullopt, std::nullopt,
                                    false);
  }

  fs::path folder_;
  std::shared_ptr<Manager> database_;
  std::shared_ptr<ai::ConnectQueryService> service_;
  std::unique_ptr<MCPServer> server_;
};

TEST_F(MCPServerTest, EnvelopeTable) {
  std::string nested = "1";
  for (int level = 0; level < 500; ++level) nested = R"({"a":)" + nested + "}";
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"x","method":"ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {"[1,2]", R"({"error":{"code":-32600,"message":"Invalid Request: expected one JSON object per line"},"id":null,"jsonrpc":"2.0"})"},
      {"5", R"({"error":{"code":-32600,"message":"Invalid Request: expected one JSON object per line"},"id":null,"jsonrpc":"2.0"})"},
      {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[1],"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      // An id that is no id is never echoed, whatever else is wrong.
      {R"({"id":true})", R"({"error":{"code":-32600,"message":"Invalid Request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":{},"method":5})", R"({"error":{"code":-32600,"message":"Invalid Request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"list_recordings"}})", std::nullopt},
      {R"({"id":9,"result":{}})", std::nullopt},
      {R"({"id":9,"error":{}})", std::nullopt},
      {R"({"id":9})", R"({"error":{"code":-32600,"message":"Invalid Request: no method"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"ping","params":[]})", R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"ping","params":null})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"Ping"})", R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":5}})", R"({"error":{"code":-32602,"message":"Invalid params: name is required"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"List_recordings"}})", R"({"error":{"code":-32602,"message":"Unknown tool: List_recordings"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"list_slides","arguments":"x"}})", R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},"id":4,"jsonrpc":"2.0"})"},
      // Hostile lines: nesting past 64 levels, and bytes that are not UTF-8. Too deep to be read
      // whole, valid JSON is still judged by its top level: a request gets its own id back (an SDK
      // client waits for good for an answer without it), wherever the id stands.
      {std::string(65, '[') + std::string(65, ']'), R"({"error":{"code":-32600,"message":"Invalid Request: expected one JSON object per line"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"a":)" + std::string(65, '[') + std::string(65, ']') + "}}",
       R"({"error":{"code":-32600,"message":"Invalid Request: nested deeper than 64 levels"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","params":)" + nested + R"(,"jsonrpc":"2.0","id":"last"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: nested deeper than 64 levels"},"id":"last","jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"ping","params":)" + std::string(65, '[') + std::string(65, ']') + "}",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":)" + std::string(65, '[') + std::string(65, ']') + R"(,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"notifications/x","params":)" + std::string(65, '[') + std::string(65, ']') + "}", std::nullopt},
      {R"({"id":3,"result":)" + std::string(65, '[') + std::string(65, ']') + "}", std::nullopt},
      {R"({"id":3,"params":)" + std::string(65, '[') + std::string(65, ']') + "}",
       R"({"error":{"code":-32600,"message":"Invalid Request: no method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping","params":)" + std::string(65, '[') + std::string(64, ']') + "}",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping","params":)" + std::string(65, '[') + std::string(65, ']') + "} x",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,\"method\":\"p\xff\"}", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"id":1,"method":"ping"})") + std::string(1, '\0') + "x", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      // A lone surrogate (JavaScript's string cut inside an emoji) is valid JSON text: read as
      // U+FFFD and answered with the request's id, never taken for a parse error.
      {R"({"id":"\ud800","method":"ping"})", "{\"id\":\"\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":5,"method":"ping","params":{"q":"a\udc00b\ud83d"}})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":5,"method":"ping","params":{"q":"\\ud800"}})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":6,"method":"p\ud83d\ude00"})", "{\"error\":{\"code\":-32601,\"message\":\"Method not found: p\xF0\x9F\x98\x80\"},\"id\":6,\"jsonrpc\":\"2.0\"}"},
      {R"({"id":6,"method":"p\ud800\ud83d\ude00"})", "{\"error\":{\"code\":-32601,\"message\":\"Method not found: p\xEF\xBF\xBD\xF0\x9F\x98\x80\"},\"id\":6,\"jsonrpc\":\"2.0\"}"},
      {R"({"id":7,"method":"ping","params":{"q":"\ud800)", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.line), c.reply) << c.line;
  // Reading the top level of a line as deep as it is long takes no stack.
  const std::string abyss = std::string(2'000'000, '[') + std::string(2'000'000, ']');
  EXPECT_EQ(handle(R"({"id":8,"method":"ping","params":)" + abyss + "}"),
            R"({"error":{"code":-32600,"message":"Invalid Request: nested deeper than 64 levels"},"id":8,"jsonrpc":"2.0"})");
  // A deep but allowed document is parsed.
  EXPECT_TRUE(handle(R"({"id":1,"method":"ping","params":{"a":)" + std::string(60, '[') + std::string(60, ']') + "}}"));
}

TEST_F(MCPServerTest, InitializeAndToolsList) {
  auto initialize = [&](const std::string& params) {
    return Json::parse(*handle(R"({"id":1,"method":"initialize")" + params + "}"))["result"];
  };
  EXPECT_EQ(initialize(R"(,"params":{"protocolVersion":"2024-11-05"})")["protocolVersion"], "2024-11-05");
  EXPECT_EQ(initialize(R"(,"params":{"protocolVersion":"2099-01-01"})")["protocolVersion"], "2025-06-18");
  auto result = initialize("");
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "murmory"}, {"title", "Murmory"}, {"version", "1.2.3"}}));
  EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", true}}}}));
  EXPECT_EQ(std::count(MCPServer::instructions.begin(), MCPServer::instructions.end(), '\n'), 6);

  auto reply = *handle(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  EXPECT_EQ(reply.find("\\/"), std::string::npos);
  auto tools = Json::parse(reply)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_recordings", "get_recording", "get_transcript", "search_transcripts",
                                             "list_action_items", "list_slides", "get_slide_image", "list_screens",
                                             "list_key_details", "get_screen_image", "search_video", "get_frame"}));
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array({"recording_id"}));
  EXPECT_EQ(tools[1]["annotations"]["readOnlyHint"], true);

  // What AI apps read about this computer names no other platform's parts.
  std::vector<std::string> texts{std::string(MCPServer::instructions), ai::ConnectError::videoUnavailable().message()};
  for (const auto& tool : tools) texts.push_back(tool.dump());
  for (const auto& text : texts) {
    for (const char* word : {"Mac", "iCloud"}) EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
  }
}

TEST_F(MCPServerTest, ArgumentGetters) {
  MCPArguments args(Json{{"a", "20"}, {"b", 20}, {"c", 20.0}, {"d", 20.5}, {"e", true}, {"f", "20.0"}, {"g", nullptr},
                         {"h", 999999999999999}, {"i", 1e15}, {"j", ""}, {"k", "  "}, {"l", " TRUE "}, {"m", 1},
                         {"n", "12.5"}, {"o", "inf"}, {"p", -1}, {"q", "40"}, {"r", "+7"}, {"s", "-"}});
  EXPECT_EQ(args.integer("a"), 20);
  EXPECT_EQ(args.integer("b"), 20);
  EXPECT_EQ(args.integer("c"), 20);
  EXPECT_EQ(args.integer("g"), std::nullopt);
  EXPECT_EQ(args.integer("h"), 999999999999999);
  EXPECT_EQ(args.integer("r"), 7);
  for (const char* bad : {"d", "e", "f", "i", "j", "k", "s"}) {
    try {
      args.integer(bad);
      ADD_FAILURE() << bad;
    } catch (const MCPArgumentError& error) {
      EXPECT_EQ(error.detail(), std::string(bad) + " must be an integer");
    }
  }
  EXPECT_EQ(args.boolean("l"), true);
  EXPECT_THROW(args.boolean("m"), MCPArgumentError);
  EXPECT_EQ(args.number("n"), 12.5);
  EXPECT_THROW(args.number("o"), MCPArgumentError);
  EXPECT_THROW(args.number("e"), MCPArgumentError);
  EXPECT_EQ(args.offset("q"), 40);
  EXPECT_EQ(args.offset("missing"), 0);
  try {
    args.offset("p");
    ADD_FAILURE();
  } catch (const MCPArgumentError& error) {
    EXPECT_EQ(error.detail(), "p must be 0 or more");
  }
}

TEST_F(MCPServerTest, DatesReadInTheLocalTimeZone) {
  using std::chrono::seconds;
  auto at = [](std::int64_t s) { return std::chrono::system_clock::time_point(seconds(s)); };
  EXPECT_EQ(MCPArguments::parseDate("2026-10-28", false), at(1'793'145'600));
  EXPECT_EQ(MCPArguments::parseDate("2026-10-28", true), at(1'793'232'000) - std::chrono::milliseconds(1));
  EXPECT_EQ(MCPArguments::parseDate("2026-10-28T09:30:00Z", true), at(1'793'179'800));
  EXPECT_EQ(MCPArguments::parseDate("2026-10-28T10:30:00.5+01:00", false),
            at(1'793'179'800) + std::chrono::milliseconds(500));
  for (const char* bad : {"2026-10-28 09:30:00Z", "2026-1-28", "2026-02-30", "tomorrow"}) {
    EXPECT_FALSE(MCPArguments::parseDate(bad, false)) << bad;
  }
  MCPArguments args(Json{{"since", "  "}, {"until", 5}, {"x", "2026-02-30"}});
  EXPECT_FALSE(args.date("since", false));
  EXPECT_THROW(args.date("until", false), MCPArgumentError);
  try {
    args.date("x", false);
  } catch (const MCPArgumentError& error) {
    EXPECT_EQ(error.detail(), "x must be an ISO 8601 date such as 2026-10-28 or 2026-10-28T09:30:00Z");
  }
}

TEST_F(MCPServerTest, ToolsAnswerResultsErrorsAndFailures) {
  auto id = addRecording("Weekly sync");
  auto list = call("list_recordings", Json::object());
  const auto& result = list["result"];
  ASSERT_TRUE(result.contains("structuredContent")) << list.dump();
  EXPECT_EQ(result["structuredContent"]["total"], 1);
  EXPECT_EQ(result["structuredContent"]["items"][0]["deep_link"], "murmory://recording/" + std::to_string(id) + "?t=0");
  EXPECT_TRUE(result["structuredContent"]["items"][0].contains("duration_seconds"));
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find('\n'), std::string::npos);  // pretty

  auto missing = call("get_recording", Json{{"recording_id", "99999"}})["result"];
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(missing["content"][0]["text"], "Recording 99999 wasn't found in Murmory. Call list_recordings to get valid ids.");

  struct Case {
    std::string tool;
    Json arguments;
    std::string message;
  } errors[] = {
      {"get_recording", Json{{"recording_id", nullptr}}, "Invalid params: recording_id is required"},
      {"search_transcripts", Json{{"mode", "fuzzy"}}, "Invalid params: mode must be keyword or semantic"},
      {"search_transcripts", Json{{"mode", "Semantic"}}, "Invalid params: query is required"},
      {"get_slide_image", Json{{"recording_id", 1}}, "Invalid params: ordinal is required"},
      {"get_slide_image", Json::object(), "Invalid params: recording_id is required"},
      {"list_recordings", Json{{"limit", true}}, "Invalid params: limit must be an integer"},
      {"list_recordings", Json{{"cursor", -1}}, "Invalid params: cursor must be 0 or more"},
      {"list_screens", Json{{"recording_id", 1}, {"all", 1}}, "Invalid params: all must be true or false"},
  };
  for (const auto& c : errors) {
    auto reply = call(c.tool, c.arguments);
    EXPECT_EQ(reply["error"]["code"], -32602) << c.tool;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.tool;
  }
  auto later = call("list_action_items", Json{{"status", "later"}})["result"];
  EXPECT_EQ(later["isError"], true);
  EXPECT_EQ(call("list_action_items", Json{{"status", "ALL"}})["result"]["structuredContent"],
            (Json{{"count", 0}, {"results", Json::array()}}));
  EXPECT_EQ(call("search_transcripts", Json{{"query", "nothing"}})["result"]["structuredContent"]["count"], 0);
  auto video = call("search_video", Json{{"recording_id", id}, {"query", "deck"}})["result"];
  EXPECT_EQ(video["isError"], true);
  // Recorded as audio only: told it has no video (it was once told its video expired or was deleted).
  EXPECT_EQ(video["content"][0]["text"], ai::ConnectError::noVideo().message());

  // A database that fails is a tool failure, not a JSON-RPC error.
  database_->closeForTesting();
  auto failed = call("list_recordings", Json::object())["result"];
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["content"][0]["text"], "Murmory couldn't read its library just now. Try again in a moment.");
}

// Every call was logged at info: ten minutes of a busy AI app wrote 48 MB of log. Calls go to the
// debug level; a failure of the library still shows.
TEST_F(MCPServerTest, CallsAreLoggedOnlyAtTheDebugLevel) {
  addRecording("Weekly sync");
  murmory::testing::LogCapture logs;
  call("list_recordings", Json::object());
  call("get_recording", Json{{"recording_id", "99999"}});
  call("get_recording", Json{{"recording_id", nullptr}});
  std::size_t logged = 0;
  for (const auto& record : logs.records()) {
    if (record.category != "MCP" || record.message.rfind("tool ", 0) != 0) continue;
    ++logged;
    EXPECT_EQ(record.level, platform::LogLevel::debug) << record.message;
  }
  EXPECT_EQ(logged, 3u);
}

TEST_F(MCPServerTest, AnswersThatJSONCannotCarry) {
  MCPToolOutput notFinite{Json{{"score", NAN}}};
  EXPECT_EQ(notFinite.mcpResult(), toolError("Murmory couldn't encode that answer."));
  // Text from the database that is not UTF-8 goes out with U+FFFD instead of failing the answer.
  auto text = MCPToolOutput::encode(Json{{"title", std::string("caf\xe9")}});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("caf\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(MCPServer::encode(Json{{"id", 1}, {"result", {{"x", INFINITY}}}}),
            R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(MCPToolOutput::snakeCase("deepLink"), "deep_link");
  EXPECT_EQ(MCPToolOutput::snakeCase("summaryMarkdown"), "summary_markdown");
}

TEST_F(MCPServerTest, AnOversizedAnswerThatIsNoPictureIsAToolFailure) {
  for (int i = 0; i < 20; ++i) addRecording("Recording with a long enough title " + std::to_string(i));
  auto configuration = MCPServerConfiguration::standard;
  configuration.maxReplyBytes = 4096;
  MCPServer small(service_, "1", configuration);
  Json request{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "list_recordings"}}}};
  auto reply = small.handle(request.dump());
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), configuration.maxReplyBytes);
  auto result = Json::parse(*reply)["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind("That answer is too large to send.", 0), 0u);
}

TEST_F(MCPServerTest, PicturesAreScaledDownUntilTheReplyFits) {
  auto id = addRecording("Deck");
  Manager::SlideExtractionState state;
  Manager::SlideRecord slide;
  slide.ordinal = 3;
  slide.imageFile = "noise.png";
  ASSERT_TRUE(database_->replaceSlides(id, state, {slide}, {}));
  fs::create_directories(service_->slideImages().folder(id));
  cv::Mat noise(600, 600, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  ASSERT_TRUE(cv::imwrite((service_->slideImages().folder(id) / "noise.png").string(), noise));

  auto full = call("get_slide_image", Json{{"recording_id", id}, {"ordinal", 3}})["result"];
  ASSERT_EQ(full["content"].size(), 2u);
  EXPECT_EQ(full["content"][0]["text"], "Slide 3 of recording " + std::to_string(id) + " (600\u00D7600).");
  EXPECT_EQ(full["content"][1]["mimeType"], "image/png");

  // With a 1 MiB reply limit the same picture comes back smaller, and the caption says so.
  auto configuration = MCPServerConfiguration::standard;
  configuration.maxReplyBytes = 1 << 20;
  MCPServer small(service_, "1", configuration);
  Json request{{"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "get_slide_image"}, {"arguments", {{"recording_id", id}, {"ordinal", 3}}}}}};
  auto reply = small.handle(request.dump());
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), configuration.maxReplyBytes);
  auto result = Json::parse(*reply)["result"];
  EXPECT_FALSE(result.contains("isError"));
  EXPECT_EQ(result["content"][0]["text"].get<std::string>().find("(600"), std::string::npos);
}


// Frame search as scripted: the moments at the times a frame index keeps (each picture's own time,
// rounded to the millisecond), or a failure.
class ScriptedFrameSearch final : public ai::UnavailableFrameSearchService {
 public:
  std::vector<std::int64_t> timesMs;
  std::optional<ai::FrameSearchErrorCode> failure;
  asio::awaitable<ai::FrameSearchResponse> search(std::string query, std::int64_t recordingId, int limit) override {
    if (failure) throw ai::FrameSearchError(*failure, "scripted");
    ai::FrameSearchResponse response;
    response.query = query;
    for (auto t : timesMs) {
      if (static_cast<int>(response.results.size()) >= limit) break;
      ai::FrameSearchResult result;
      result.recordingId = recordingId;
      result.timeMs = t;
      result.endTimeMs = t + 1000;
      result.reason.kind = ai::FrameMatchReason::Kind::onScreenText;
      result.reason.snippet = ai::FrameTextSnippet::parse("the " + std::string(ai::FrameTextSnippet::matchStart) + "deck" +
                                                          std::string(ai::FrameTextSnippet::matchEnd) + " at " +
                                                          std::to_string(t));
      result.score = 1.0 / static_cast<double>(response.results.size() + 1);
      response.results.push_back(std::move(result));
    }
    co_return response;
  }
};

// search_video answers through frame search with the moments on the recording's clock; get_frame at
// each moment's start, as the JSON gave it, shows that very frame, though the video runs at
// 30000/1001 frames a second and the start is the lead plus the frame's milliseconds.
TEST_F(MCPServerTest, VideoToolsAnswerThroughFrameSearchAndShowEachMomentsFrame) {
  const fs::path recordings = folder_ / "Recordings";
  fs::create_directories(recordings);
  auto id = database_->saveRecording("Deck", platform::Date(std::chrono::seconds(1'700'000'000)), 60,
                                     recordings / "Deck.m4a", 10, std::string("zoom.us"), std::nullopt, 2.5, false);
  ASSERT_TRUE(murmory::testing::makeNumberedBlocksVideo(recordings / "Deck_video.mov", 3, "30000/1001", 30));
  auto search = std::make_shared<ScriptedFrameSearch>();
  const std::vector<std::int64_t> frames{61, 1, 2, 3, 4, 30, 5, 6, 7, 8, 9};  // best first
  for (auto n : frames) search->timesMs.push_back((n * 1001000 / 30 + 500) / 1000);
  std::shared_ptr<ai::FrameSearchServing> current;
  auto provider = MCPConnectController::makeVideoProvider({[&current] { return current; }, recordings});
  auto service = std::make_shared<ai::ConnectQueryService>(database_, ai::SlideImageStore(folder_ / "Slides", 0.8),
                                                           std::make_shared<ai::LiveVideoFileInspector>(), nullptr,
                                                           provider);
  MCPServer server(service, "1");
  auto run = [&](const std::string& tool, const Json& arguments) {
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto reply = server.handle(request.dump());
    return reply ? Json::parse(*reply)["result"] : Json();
  };

  auto starting = run("search_video", Json{{"recording_id", id}, {"query", "deck"}});
  EXPECT_EQ(starting["content"][0]["text"], "Video search is still starting. Try again in a moment.");
  current = search;
  const struct {
    ai::FrameSearchErrorCode code;
    std::string text;
  } failures[] = {
      {ai::FrameSearchErrorCode::notIndexed,
       "This recording's video hasn't been indexed for search yet. Open it in Murmory and choose Index Now, or wait "
       "for background indexing."},
      {ai::FrameSearchErrorCode::queryTooShort, "Invalid argument: query is too short for video search"},
  };
  for (const auto& failure : failures) {
    search->failure = failure.code;
    auto answer = run("search_video", Json{{"recording_id", id}, {"query", "deck"}});
    EXPECT_EQ(answer["isError"], true);
    EXPECT_EQ(answer["content"][0]["text"], failure.text);
  }
  search->failure.reset();

  auto found = run("search_video", Json{{"recording_id", id}, {"query", "deck"}, {"limit", 10}});
  const auto& moments = found["structuredContent"]["results"];
  ASSERT_EQ(moments.size(), 10u) << found.dump();
  EXPECT_EQ(moments[0]["snippet"], "the deck at 2035");
  EXPECT_EQ(moments[0]["start_seconds"], 2.5 + 2.035);
  EXPECT_EQ(moments[0]["deep_link"], "murmory://recording/" + std::to_string(id) + "?t=4");
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const double start = moments[i]["start_seconds"].get<double>();
    auto frame = run("get_frame", Json{{"recording_id", id}, {"time", start}});
    ASSERT_EQ(frame["content"].size(), 2u) << frame.dump();
    EXPECT_NE(frame["content"][0]["text"].get<std::string>().find("(320\u00D748)"), std::string::npos)
        << "the picture keeps its size: " << frame["content"][0]["text"];
    const auto png = fromBase64(frame["content"][1]["data"].get<std::string>());
    const cv::Mat picture = cv::imdecode(png, cv::IMREAD_COLOR);
    ASSERT_EQ(picture.cols, 320);
    EXPECT_EQ(murmory::testing::numberShown(picture), frames[i]) << "at " << start << " s";
  }
  // Before the video starts is its first frame; past its end there is none.
  auto first = run("get_frame", Json{{"recording_id", id}, {"time", 1.0}});
  EXPECT_EQ(murmory::testing::numberShown(cv::imdecode(fromBase64(first["content"][1]["data"].get<std::string>()),
                                                       cv::IMREAD_COLOR)),
            0);
  auto past = run("get_frame", Json{{"recording_id", id}, {"time", 30.0}});
  EXPECT_EQ(past["isError"], true);
  // A recording whose stored file lies outside the recordings folder has no frames to show.
  fs::create_directories(folder_ / "elsewhere");
  fs::copy_file(recordings / "Deck_video.mov", folder_ / "elsewhere" / "Moved_video.mov");
  auto moved = database_->saveRecording("Moved", platform::Date(std::chrono::seconds(1'700'000'000)), 60,
                                        folder_ / "elsewhere" / "Moved.m4a", 10, std::string("zoom.us"), std::nullopt,
                                        std::nullopt, false);
  auto outside = run("get_frame", Json{{"recording_id", moved}, {"time", 1.0}});
  EXPECT_EQ(outside["isError"], true) << outside.dump().substr(0, 200);
}

}  // namespace
}  // namespace murmory::app::testing
