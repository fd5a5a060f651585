#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "Intelligence/CloudAccessRequiredError.h"
#include "Intelligence/MurmoryCloudTranscriber.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"

namespace murmory::ai {
namespace {

struct Reply {
  int status;
  std::string body;
  std::string retryAfter;
};

class MurmoryCloudChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Post("/v1/cloud/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply{500, "", ""};
      {
        std::lock_guard lock(mutex);
        authorizations.push_back(req.get_header_value("Authorization"));
        contentTypes.push_back(req.get_header_value("Content-Type"));
        if (!script.empty()) {
          reply = script.front();
          script.pop_front();
        }
      }
      res.status = reply.status;
      if (!reply.retryAfter.empty()) res.set_header("Retry-After", reply.retryAfter);
      res.set_content(reply.body, "application/json");
    });
    server.start();
  }
  void TearDown() override {
    server.stop();
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("tok-1"), std::string::npos) << r.message;
  }

  struct Outcome {
    std::vector<CloudTimedSegment> segments;
    std::string error;
  };
  Outcome send(std::vector<Reply> replies) {
    {
      std::lock_guard lock(mutex);
      script.assign(replies.begin(), replies.end());
      authorizations.clear();
    }
    waits.clear();
    rejected.clear();
    const auto request = MurmoryCloudTranscriber::makeRequest(server.url(""), "AUDIO", "meeting-1.m4a", "audio/mp4",
                                                              "tok-1", std::nullopt, 300.0);
    MurmoryCloudTranscriber::Sleeper sleeper = [this](double s) -> asio::awaitable<void> {
      waits.push_back(s);
      co_return;
    };
    MurmoryCloudTranscriber::SessionRejected onRejected = [this](const std::string& token) -> asio::awaitable<void> {
      rejected.push_back(token);
      co_return;
    };
    const std::string token = "tok-1";
    try {
      return {testing::runCoroutine(context, MurmoryCloudTranscriber::sendChunk(client, request, 1, 2, 30, token,
                                                                                 onRejected, sleeper)),
              ""};
    } catch (const std::exception& e) {
      return {{}, e.what()};
    }
  }

  testing::LogCapture logs;
  asio::io_context context;
  platform::HttpClient client;
  std::mutex mutex;
  std::deque<Reply> script;
  std::vector<std::string> authorizations, contentTypes, rejected;
  std::vector<double> waits;
  testing::LoopbackServer server;
};

TEST_F(MurmoryCloudChunkTest, ARejectedSessionIsReportedOnceWithItsTokenAndNotRetried) {
  const auto outcome = send({{401, "", ""}});
  EXPECT_EQ(outcome.error, "Sign in to Murmory Cloud in Settings → Plans to use cloud transcription.");
  EXPECT_EQ(rejected, (std::vector<std::string>{"tok-1"}));
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer tok-1"}));
  EXPECT_EQ(contentTypes.back().rfind("multipart/form-data; boundary=Boundary-", 0), 0u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(MurmoryCloudChunkTest, RetriesWithinThreeTriesAndCapsTheServersWait) {
  const std::string ok = R"({"segments":[{"start":1,"end":2,"text":"hi"}]})";
  EXPECT_EQ(send({{503, "", "120"}, {200, ok, ""}}).segments.size(), 1u);
  EXPECT_EQ(waits, (std::vector<double>{30}));
  EXPECT_EQ(send({{503, "", "0.5"}, {200, ok, ""}}).segments.size(), 1u);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 1.0);
  EXPECT_EQ(send({{200, "not json", ""}, {200, ok, ""}}).segments.size(), 1u);
  EXPECT_EQ(send({{500, "", ""}, {500, "", ""}, {500, "", ""}}).error,
            "Murmory Cloud: The service had a problem (HTTP 500). Try again later.");
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(authorizations.size(), 3u);
  EXPECT_EQ(send({{200, "[]", ""}, {200, "[]", ""}, {200, "[]", ""}}).error,
            "Failed to parse cloud transcript: Response was not a valid JSON object");
  EXPECT_EQ(logs.countStartingWith("MurmoryCloudTranscriber", "Murmory Cloud: chunk 1/2 failed on try 1 (HTTP 500); trying again in "),
            1u);
}

TEST_F(MurmoryCloudChunkTest, RefusedStatusesEndAtOnceWithTheServicesMessage) {
  EXPECT_EQ(send({{404, R"({"error":"No such route"})", ""}}).error, "Murmory Cloud: No such route");
  EXPECT_EQ(send({{201, "", ""}}).error, "Murmory Cloud: HTTP 201");
  EXPECT_EQ(send({{413, "", ""}}).error, "Murmory Cloud: This recording is too large for cloud transcription.");
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(rejected.empty());
}

}  // namespace
}  // namespace murmory::ai
