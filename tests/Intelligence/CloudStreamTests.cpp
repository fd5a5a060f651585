#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "GenerationFakes.h"
#include "Intelligence/AccountManager.h"
#include "Intelligence/GeminiSOCKSProxy.h"
#include "Intelligence/MurmoryCloudErrorBody.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"
#include "PlatformRuntime/Socks5Server.h"

namespace murmory::ai {
namespace {

using murmory::testing::Gate;
using murmory::testing::LoopbackServer;
using testing::EngineFixture;
using testing::openAIEvent;
using testing::serveEvents;
using testing::StreamResult;

// What a loopback service saw of one request.
struct Seen {
  std::mutex mutex;
  int requests = 0;
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;
  std::string body;

  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    ++requests;
    method = request.method;
    path = request.path;
    query = request.has_param("alt") ? "alt=" + request.get_param_value("alt") : "";
    headers.clear();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    body = request.body;
  }
  nlohmann::json json() {
    std::lock_guard lock(mutex);
    return nlohmann::json::parse(body);
  }
  std::optional<std::string> header(const std::string& name) {
    std::lock_guard lock(mutex);
    const auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

std::string geminiEvent(const std::vector<std::string>& parts) {
  nlohmann::json jsonParts = nlohmann::json::array();
  for (const auto& p : parts) jsonParts.push_back({{"text", p}});
  return "data: " + nlohmann::json{{"candidates", {{{"content", {{"parts", jsonParts}, {"role", "model"}}}}}}}.dump() +
         "\r\n\r\n";
}

template <class E>
std::optional<E> errorOf(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  platform::ServiceEndpoints endpoints() const {
    platform::ServiceEndpoints e;
    e.openAIBase = server.url("");
    e.geminiBase = server.url("");
    e.makerBase = server.url("/maker");
    return e;
  }
  LoopbackServer server;
  Seen seen;
};

// ---- OpenAI-compatible

TEST_F(CloudFixture, OpenAIRequestCarriesExactlyItsHeadersAndMembers) {
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
    seen.record(request);
    // A first event with a role and empty content, events cut mid-line, CRLF line ends, a
    // "data:[DONE]" without its space (ignored), then the real end; nothing after it is read.
    const std::string first = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n";
    const std::string hello = openAIEvent("Hello");
    serveEvents(response, {first, hello.substr(0, 17), hello.substr(17) + ": comment\r\n",
                           "event: x\r\n" + openAIEvent(" there").substr(0, 9), openAIEvent(" there").substr(9),
                           "data:[DONE]\n", "data: {\"choices\":[]}\n", "data: [DONE]\n", openAIEvent("after")});
  });
  EngineFixture f(endpoints());
  std::vector<std::string> lines;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& record) { lines.push_back(record.message); });
  f.run(f.engine->setOpenAIBackend("sk-test", std::nullopt, "gpt-test", 0.5f));
  const auto description = f.run(f.engine->currentBackend())->description(endpoints());
  const auto result = f.stream("Question?", GenerationParameters::summary, {{Message::Role::system, "earlier"}}, "ctx", "sys");
  platform::Logger::setSinkForTesting(nullptr);
  // The key travels in its header only: never in a log line or a description.
  for (const auto& line : lines) EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
  EXPECT_EQ(description.find("sk-test"), std::string::npos);
  EXPECT_FALSE(result.error) << testing::describe(result.error);
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"", "Hello", " there"}));

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  const auto body = seen.json();
  EXPECT_EQ(body.size(), 5u) << body.dump();
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["temperature"], 0.5);  // the backend's temperature, not the preset's
  EXPECT_EQ(body["stream"], true);
  const nlohmann::json messages = {
      {{"role", "system"}, {"content", "sys\n\nRelevant context from the meeting transcript:\nctx"}},
      {{"role", "system"}, {"content", "earlier"}},
      {{"role", "user"}, {"content", "Question?"}}};
  EXPECT_EQ(body["messages"], messages);
}

TEST_F(CloudFixture, AReplyWithoutAnEndMarkerEndsWithTheStream) {
  server.routes().Post("/base/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
    seen.record(request);
    serveEvents(response, {openAIEvent("one"), "data: not json\n", "data: {\"error\":\"x\"}\n", openAIEvent("two")});
  });
  EngineFixture f(endpoints());
  f.run(f.engine->setOpenAIBackend("k", server.url("/base/"), "m", 0.1f));
  const auto result = f.stream("q");
  EXPECT_FALSE(result.error) << testing::describe(result.error);
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"one", "two"}));
}

TEST_F(CloudFixture, StopSequencesWithholdThePieceThatCompletesThem) {
  struct Row {
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::vector<std::string> yielded;
  };
  const Row rows[] = {{{"\n"}, {"Weekly sync\nAgenda", "more"}, {}},
                      {{"END"}, {"E", "ND", "more"}, {"E"}},
                      {{"x", "lo"}, {"Hel", "lo", "x"}, {"Hel"}}};
  // A server's first route for a path wins: one route serves the row being run.
  const Row* current = nullptr;
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    std::vector<std::string> events;
    for (const auto& p : current->pieces) events.push_back(openAIEvent(p));
    serveEvents(response, events);
  });
  for (const auto& row : rows) {
    current = &row;
    EngineFixture f(endpoints());
    f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
    GenerationParameters parameters = GenerationParameters::chat;
    parameters.stopSequences = row.stops;
    const auto result = f.stream("q", parameters);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.pieces, row.yielded);
  }
}

TEST_F(CloudFixture, RefusedStatusesAndTheMakerCloudsMessages) {
  struct Row {
    const char* name;
    bool maker;
    int status;
    std::string body;
    std::string description;
    int rejections;
  };
  const std::string longBody = "{\"error\":\"" + std::string(20 << 10, 'x') + "\"}";
  const Row rows[] = {
      {"Created", false, 201, "", "Network error: HTTP 201", 0},
      {"Unauthorized", false, 401, "{\"error\":\"bad key\"}", "Network error: HTTP 401", 0},
      {"TooMany", false, 429, "", "Network error: HTTP 429", 0},
      {"MakerBusy", true, 500, "{\"error\":\" busy \\n\"}", "Generation failed: Murmory Cloud returned HTTP 500: busy", 0},
      {"MakerQuota", true, 429, "{\"error\":{\"message\":\"quota\"}}",
       "Generation failed: Murmory Cloud returned HTTP 429: quota", 0},
      {"MakerNotJson", true, 500, "<html>", "Generation failed: Murmory Cloud returned HTTP 500", 0},
      {"MakerRejected", true, 401, "{\"error\":\"expired\"}",
       "Generation failed: Murmory Cloud returned HTTP 401: expired", 1},
      {"MakerCreated", true, 201, "", "Generation failed: Murmory Cloud returned HTTP 201", 0},
      // Cut to 16 KiB the object is no longer JSON: no message.
      {"MakerLongBody", true, 500, longBody, "Generation failed: Murmory Cloud returned HTTP 500", 0},
  };
  const Row* current = nullptr;
  const auto handler = [&](const httplib::Request& request, httplib::Response& response) {
    seen.record(request);
    response.status = current->status;
    response.set_content(current->body, "application/json");
  };
  server.routes().Post("/v1/chat/completions", handler);
  server.routes().Post("/maker/v1/cloud/chat/completions", handler);
  for (const auto& row : rows) {
    current = &row;
    EngineFixture f(endpoints());
    if (row.maker) {
      f.run(f.engine->setMurmoryCloudBackend("session-token"));
    } else {
      f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
    }
    const auto result = f.stream("q", GenerationParameters::summary);
    const auto error = errorOf<LLMError>(result.error);
    ASSERT_TRUE(error) << row.name << ": " << testing::describe(result.error);
    EXPECT_EQ(std::string(error->what()), row.description) << row.name;
    EXPECT_EQ(static_cast<int>(f.rejectedTokens.size()), row.rejections) << row.name;
    if (row.rejections) {
      EXPECT_EQ(f.rejectedTokens[0], "session-token");
    }
    if (row.maker) {
      EXPECT_EQ(seen.header("Authorization"), "Bearer session-token") << row.name;
      const auto body = seen.json();
      EXPECT_EQ(body["model"], "z-ai/glm-5.3");
      EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.2f);  // the caller's, unchanged
    }
  }
}

TEST_F(CloudFixture, TheKeyGoesOnlyToAnHttpsOrLoopbackAddressAndNeverFollowsARedirect) {
  LoopbackServer elsewhere;
  std::atomic<int> elsewhereHits{0};
  elsewhere.routes().Post(".*", [&](const httplib::Request&, httplib::Response&) { ++elsewhereHits; });
  elsewhere.start();
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", elsewhere.url("/v1/chat/completions"));
  });
  EngineFixture f(endpoints());
  f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
  auto redirected = errorOf<LLMError>(f.stream("q").error);
  ASSERT_TRUE(redirected);
  EXPECT_STREQ(redirected->what(), "Network error: HTTP 307");
  EXPECT_EQ(elsewhereHits.load(), 0);

  for (const char* base : {"http://llm.example.com", "ftp://127.0.0.1", "not a url"}) {
    f.run(f.engine->setOpenAIBackend("k", std::string(base), "m", 0.1f));
    const auto refused = errorOf<LLMError>(f.stream("q").error);
    ASSERT_TRUE(refused) << base;
    EXPECT_EQ(refused->code(), LLMErrorCode::invalidConfiguration) << base;
  }
}

TEST_F(CloudFixture, ALineOverTheCapEndsTheStreamWithAStreamingError) {
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    serveEvents(response, {openAIEvent("fine"), "data: " + std::string((1u << 20) + 16, 'a') + "\n", openAIEvent("late")});
  });
  EngineFixture f(endpoints());
  f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
  const auto result = f.stream("q");
  EXPECT_EQ(result.pieces, std::vector<std::string>{"fine"});
  const auto error = errorOf<LLMError>(result.error);
  ASSERT_TRUE(error) << testing::describe(result.error);
  EXPECT_EQ(error->code(), LLMErrorCode::streamingError);
}

TEST_F(CloudFixture, DroppingTheStreamEndsAPendingReadAtOnce) {
  Gate gate;
  std::atomic<bool> released{false};
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
      const std::string first = openAIEvent("first");
      sink.write(first.data(), first.size());
      gate.wait();
      released = true;
      sink.done();
      return true;
    });
  });
  EngineFixture f(endpoints());
  f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
  auto body = [&]() -> asio::awaitable<std::string> {
    auto stream = f.engine->generateStream("q", "", std::nullopt, {}, GenerationParameters::chat,
                                           LLMGenerationTask::chat, LLMExecutionMode::interactive);
    auto first = co_await stream.next();
    co_return first.value_or("");
  };
  // The run ends only when the generation has ended too: its read was cancelled, not answered.
  EXPECT_EQ(f.run(body()), "first");
  EXPECT_FALSE(released.load());
  gate.open();
}

TEST_F(CloudFixture, AReplyPastItsCapEndsTheStreamWithAStreamingError) {
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    std::vector<std::string> events;
    for (int i = 0; i < 20; ++i) events.push_back(openAIEvent(std::string(100, 'x')));
    serveEvents(response, events);
  });
  EngineFixture f(endpoints(), nullptr, {}, 1000);
  f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
  const auto result = f.stream("q");
  EXPECT_EQ(result.pieces.size(), 10u);
  const auto error = errorOf<LLMError>(result.error);
  ASSERT_TRUE(error) << testing::describe(result.error);
  EXPECT_EQ(error->code(), LLMErrorCode::streamingError);
}

TEST_F(CloudFixture, AMakerCloudWithoutAnAddressIsNotConfigured) {
  auto unconfigured = endpoints();
  unconfigured.makerBase.clear();
  EngineFixture f(unconfigured);
  f.run(f.engine->setMurmoryCloudBackend("token"));
  const auto error = errorOf<LLMError>(f.stream("q").error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), LLMErrorCode::invalidConfiguration);
  EXPECT_EQ(f.engine->murmoryCloudChatCompletionsURL(), "");
  EngineFixture configured(endpoints());
  EXPECT_EQ(configured.engine->murmoryCloudChatCompletionsURL(), server.url("/maker/v1/cloud/chat/completions"));
}

// ---- Gemini

TEST_F(CloudFixture, GeminiRequestAndReply) {
  server.routes().Post(R"(/v1beta/models/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
    seen.record(request);
    serveEvents(response, {geminiEvent({"Title", " ignored part"}), "data: [DONE]\n\n",
                           "data: {\"promptFeedback\":{\"blockReason\":\"x\"}}\n\n", geminiEvent({" words"})});
  });
  EngineFixture f(endpoints());
  std::vector<std::string> lines;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& record) { lines.push_back(record.message); });
  f.run(f.engine->setGeminiBackend("g-key", "gemini-2.5-flash", 0.4f));
  const std::vector<Message> history{{Message::Role::system, "s"}, {Message::Role::assistant, "a"}};
  const auto result = f.stream("Prompt", GenerationParameters::title, history, "", "sys");
  platform::Logger::setSinkForTesting(nullptr);
  for (const auto& line : lines) EXPECT_EQ(line.find("g-key"), std::string::npos) << line;
  EXPECT_FALSE(result.error) << testing::describe(result.error);
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"Title", " words"}));
  EXPECT_EQ(seen.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
  EXPECT_EQ(seen.query, "alt=sse");
  EXPECT_EQ(seen.header("x-goog-api-key"), "g-key");
  EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  const nlohmann::json expected = {
      {"systemInstruction", {{"parts", {{{"text", "sys"}}}}}},
      {"contents",
       {{{"role", "user"}, {"parts", {{{"text", "s"}}}}},
        {{"role", "model"}, {"parts", {{{"text", "a"}}}}},
        {{"role", "user"}, {"parts", {{{"text", "Prompt"}}}}}}},
      {"generationConfig", {{"temperature", 0.4}, {"maxOutputTokens", 24}, {"topP", 0.3}, {"stopSequences", {"\n"}}}}};
  EXPECT_EQ(seen.json(), expected);
}

TEST_F(CloudFixture, GeminiWithoutStopSequencesSendsNoneAndWithholdsNothing) {
  server.routes().Post(R"(/v1beta/models/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
    seen.record(request);
    serveEvents(response, {geminiEvent({"a\nb"})});
  });
  EngineFixture f(endpoints());
  f.run(f.engine->setGeminiBackend("g-key", "m", 0.4f));
  EXPECT_EQ(f.stream("p").pieces, std::vector<std::string>{"a\nb"});
  EXPECT_FALSE(seen.json()["generationConfig"].contains("stopSequences"));
  EXPECT_EQ(seen.json()["systemInstruction"]["parts"][0]["text"], LLMEngine::defaultInstructions);
}

TEST_F(CloudFixture, GeminiErrorsJoinTheirLinesWithinTheCap) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string text;
  };
  const std::string longLine(200 << 10, 'z');
  const std::string longLines = std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n" + "never";
  const Row rows[] = {
      {"MultiLineJson", 400, "{\n  \"error\": {\n    \"code\": 400\n  }\n}\n", "{  \"error\": {    \"code\": 400  }}"},
      {"StopsAfter501Characters", 500, longLines, std::string(300, 'a') + std::string(300, 'b')},
      {"LongLineCut", 503, longLine, std::string(64 << 10, 'z')},
      {"Created", 201, "", ""},
  };
  const Row* current = nullptr;
  server.routes().Post(R"(/v1beta/models/(.*))", [&](const httplib::Request&, httplib::Response& response) {
    response.status = current->status;
    response.set_content(current->body, "application/json");
  });
  for (const auto& row : rows) {
    current = &row;
    EngineFixture f(endpoints());
    f.run(f.engine->setGeminiBackend("g", "m", 0.4f));
    const auto error = errorOf<LLMError>(f.stream("p").error);
    ASSERT_TRUE(error) << row.name;
    EXPECT_EQ(error->code(), LLMErrorCode::networkError) << row.name;
    EXPECT_EQ(error->detail(), "Gemini HTTP " + std::to_string(row.status) + ": " + row.text) << row.name;
  }
}

TEST_F(CloudFixture, AGeminiModelIdOutsideItsCharactersIsRefusedBeforeAnyRequest) {
  server.routes().Post(".*", [&](const httplib::Request& request, httplib::Response&) { seen.record(request); });
  EngineFixture f(endpoints());
  for (const char* model : {"../admin", "m?key=x", "m#f", "a b", "", "models/x"}) {
    f.run(f.engine->setGeminiBackend("g", model, 0.4f));
    const auto error = errorOf<LLMError>(f.stream("p").error);
    ASSERT_TRUE(error) << model;
    EXPECT_STREQ(error->what(), "Invalid configuration: Invalid Gemini endpoint URL") << model;
  }
  EXPECT_EQ(seen.requests, 0);
}

TEST_F(CloudFixture, GeminiGoesThroughTheConfiguredSocksProxy) {
  server.routes().Post(R"(/v1beta/models/(.*))", [&](const httplib::Request&, httplib::Response& response) {
    serveEvents(response, {geminiEvent({"proxied"})});
  });
  murmory::testing::Socks5Server proxy;
  EngineFixture f(endpoints(), nullptr, [&](platform::UserDefaults& settings) {
    settings.setText("GeminiSOCKSProxy", "127.0.0.1:" + std::to_string(proxy.port()));
  });
  f.run(f.engine->setGeminiBackend("g", "m", 0.4f));
  EXPECT_EQ(f.stream("p").pieces, std::vector<std::string>{"proxied"});
  EXPECT_EQ(proxy.requestedHosts(), std::vector<std::string>{"127.0.0.1"});
  // The other cloud backends do not use it.
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    serveEvents(response, {openAIEvent("direct")});
  });
  f.run(f.engine->setOpenAIBackend("k", std::nullopt, "m", 0.1f));
  EXPECT_EQ(f.stream("p").pieces, std::vector<std::string>{"direct"});
  EXPECT_EQ(proxy.requestedHosts().size(), 1u);
}

// ---- the pieces of the cloud code that text generation uses

TEST(GeminiSOCKSProxyTest, ParsesHostAndPortOnly) {
  struct Row {
    std::string value;
    std::optional<std::string> host;
    long port;
  };
  const Row rows[] = {{"127.0.0.1:1080", "127.0.0.1", 1080}, {"proxy.local:65535", "proxy.local", 65535},
                      {"[::1]:9050", "[::1]", 9050},        {"host:0", std::nullopt, 0},
                      {"host:65536", std::nullopt, 0},      {"host:+80", std::nullopt, 0},
                      {"host:80x", std::nullopt, 0},        {":80", std::nullopt, 0},
                      {"host", std::nullopt, 0},            {"user@host:80", std::nullopt, 0},
                      {"host/path:80", std::nullopt, 0},    {"", std::nullopt, 0}};
  for (const auto& row : rows) {
    const auto endpoint = GeminiSOCKSProxy::parse(row.value);
    ASSERT_EQ(endpoint.has_value(), row.host.has_value()) << row.value;
    if (endpoint) {
      EXPECT_EQ(endpoint->host, *row.host);
      EXPECT_EQ(endpoint->port, row.port);
    }
  }
}

TEST(GeminiSOCKSProxyTest, AppliesOnlyAWellFormedSetting) {
  murmory::testing::TempFolder folder;
  platform::UserDefaults settings(folder / "settings.json");
  platform::HttpClientConfiguration configuration;
  GeminiSOCKSProxy::apply(configuration, settings);
  EXPECT_EQ(configuration.proxy, "");
  settings.setText("GeminiSOCKSProxy", "nonsense");
  GeminiSOCKSProxy::apply(configuration, settings);
  EXPECT_EQ(configuration.proxy, "");
  settings.setText("GeminiSOCKSProxy", "10.0.0.2:1080");
  GeminiSOCKSProxy::apply(configuration, settings);
  EXPECT_EQ(configuration.proxy, "socks5h://10.0.0.2:1080");
}

TEST(MurmoryCloudErrorBodyTest, ReadsTheMessageOfEitherShape) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {R"({"error":" busy \n"})", "busy"},
      {R"({"error":{"message":"quota"}})", "quota"},
      {R"({"error":{"message":"  "}})", std::nullopt},
      {R"({"error":{"code":5}})", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, message] : rows) EXPECT_EQ(MurmoryCloudErrorBody::message(body), message) << body;
}

TEST(AccountManagerSessionTest, ARejectedSessionSignsOutOnlyWhileItIsTheCurrentOne) {
  AccountManager account;
  account.handleSessionRejected("t1");  // nothing stored: nothing happens
  EXPECT_FALSE(account.isSignedIn());
  account.setSessionToken("t2");
  account.handleSessionRejected("t1");  // an older session's refusal
  EXPECT_EQ(account.sessionToken(), "t2");
  account.handleSessionRejected("t2");
  EXPECT_FALSE(account.isSignedIn());
  account.setSessionToken("t3");
  account.handleSessionRejected(std::nullopt);
  EXPECT_FALSE(account.isSignedIn());
}

}  // namespace
}  // namespace murmory::ai
