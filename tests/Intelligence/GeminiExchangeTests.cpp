#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "Intelligence/GeminiRequestBuilder.h"
#include "Intelligence/GeminiTranscriber.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"

namespace murmory::ai {
namespace {

struct Reply {
  int status;
  std::string body;
  std::string retryAfter;
  bool stall = false;
};

class GeminiExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply{500, "", ""};
      {
        std::lock_guard lock(mutex);
        keys.push_back(req.get_header_value("x-goog-api-key"));
        paths.push_back(req.path);
        if (!script.empty()) {
          reply = script.front();
          script.pop_front();
        }
      }
      if (reply.stall) stallGate.wait(std::chrono::seconds(3));
      res.status = reply.status;
      if (!reply.retryAfter.empty()) res.set_header("Retry-After", reply.retryAfter);
      res.set_content(reply.body, "application/json");
    });
    server.start();
  }
  void TearDown() override {
    stallGate.open();
    server.stop();
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("secret-key"), std::string::npos);
  }

  // The outcome: the body, or the GeminiError's code; the waits the retry rule asked for.
  std::pair<std::string, std::optional<GeminiErrorCode>> exchange(std::vector<Reply> replies, double idleLimit = 30) {
    {
      std::lock_guard lock(mutex);
      script.assign(replies.begin(), replies.end());
      keys.clear();
    }
    waits.clear();
    auto request = GeminiRequestBuilder::buildGenerateContentRequest("abc", "secret-key", "gemini-3.5-flash", "p",
                                                                     server.url(""));
    request.idleTimeout = idleLimit;
    GeminiTranscriber::Sleeper sleeper = [this](double seconds) -> asio::awaitable<void> {
      waits.push_back(seconds);
      co_return;
    };
    try {
      return {testing::runCoroutine(context, GeminiTranscriber::executeDataRequest(client, request, sleeper)),
              std::nullopt};
    } catch (const GeminiError& e) {
      return {"", e.code()};
    }
  }

  testing::LogCapture logs;
  asio::io_context context;
  platform::HttpClient client;
  std::mutex mutex;
  std::deque<Reply> script;
  std::vector<std::string> keys;
  std::vector<std::string> paths;
  std::vector<double> waits;
  testing::Gate stallGate;
  testing::LoopbackServer server;
};

TEST_F(GeminiExchangeTest, RetriesTransientAnswersWithinTheRule) {
  auto [body, error] = exchange({{429, "", ""}, {500, "", ""}, {200, "ok", ""}});
  EXPECT_EQ(body, "ok");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 1.0);
  EXPECT_LE(waits[0], 2.0);
  EXPECT_GE(waits[1], 2.0);
  EXPECT_LE(waits[1], 4.0);
  EXPECT_EQ(keys, (std::vector<std::string>{"secret-key", "secret-key", "secret-key"}));
  EXPECT_EQ(logs.countStartingWith("GeminiTranscriber", "[Gemini] Transient request failure after attempt 1; retrying in"), 1u);
}

TEST_F(GeminiExchangeTest, TheServersLongerWaitWinsUpToFiveMinutes) {
  exchange({{503, "", "120"}, {200, "ok", ""}});
  EXPECT_EQ(waits, (std::vector<double>{120}));
  exchange({{503, "", "100000"}, {200, "ok", ""}});
  EXPECT_EQ(waits, (std::vector<double>{300}));
  exchange({{503, "", "0"}, {200, "ok", ""}});
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 1.0);
}

TEST_F(GeminiExchangeTest, GivesUpWithTheLastErrorOrAtOnce) {
  auto four = exchange({{503, "", ""}, {503, "", ""}, {503, "", ""}, {503, R"({"error":{"message":"busy"}})", ""}});
  EXPECT_EQ(four.second, GeminiErrorCode::apiError);
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(keys.size(), 4u);
  // The server's words are private: only the status is shown.
  EXPECT_TRUE(logs.contains("GeminiTranscriber", "Gemini HTTP 503: <private>"));
  for (int status : {201, 400, 401, 404}) {
    EXPECT_EQ(exchange({{status, "", ""}}).second, GeminiErrorCode::apiError) << status;
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(GeminiExchangeTest, AStallPastTheIdleLimitIsRetriedThenANetworkError) {
  // A limit long enough for a loaded machine's answer, short enough for a quick test.
  auto recovered = exchange({{200, "late", "", true}, {200, "ok", ""}}, 1);
  EXPECT_EQ(recovered.first, "ok");
  EXPECT_EQ(waits.size(), 1u);
  auto lost = exchange({{200, "", "", true}, {200, "", "", true}, {200, "", "", true}, {200, "", "", true}}, 1);
  EXPECT_EQ(lost.second, GeminiErrorCode::networkError);
  EXPECT_EQ(waits.size(), 3u);
}

TEST_F(GeminiExchangeTest, AnInteractions404FallsBackToGenerateContentForTranscribeModelsOnly) {
  GeminiTranscriber::Sleeper sleeper = [](double) -> asio::awaitable<void> { co_return; };
  auto request = [&](const std::string& model, std::vector<Reply> replies) -> std::pair<std::string, std::optional<int>> {
    {
      std::lock_guard lock(mutex);
      script.assign(replies.begin(), replies.end());
      paths.clear();
    }
    const std::string audio = "abc", key = "secret-key", prompt = "p", base = server.url("");
    try {
      return {testing::runCoroutine(context, GeminiTranscriber::requestTranscription(client, audio, key, model, prompt,
                                                                                      base, sleeper)),
              std::nullopt};
    } catch (const GeminiError& e) {
      return {"", e.status()};
    }
  };
  EXPECT_EQ(request("gemini-3.5-transcribe", {{404, "", ""}, {200, "ok", ""}}).first, "ok");
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1beta/interactions", "/v1beta/models/gemini-3.5-transcribe:generateContent"}));
  EXPECT_EQ(request("gemini-3.5-flash", {{404, "", ""}}).second, 404);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1beta/models/gemini-3.5-flash:generateContent"}));
  EXPECT_EQ(request("gemini-3.5-transcribe", {{404, "", ""}, {404, "", ""}}).second, 404);
  EXPECT_EQ(paths.size(), 2u);
}

}  // namespace
}  // namespace murmory::ai
