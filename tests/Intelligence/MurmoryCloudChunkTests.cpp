#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <mutex>

#include "Intelligence/CloudAccessRequiredError.h"
#include "Intelligence/MurmoryCloudTranscriber.h"
#include "Platform/Concurrency.h"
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

TEST_F(MurmoryCloudChunkTest, TheWholeFileGoesOnceAndItsAnswerIsRead) {
  auto whole = [&](std::vector<Reply> replies) -> std::pair<std::vector<TranscriptionSegment>, std::string> {
    {
      std::lock_guard lock(mutex);
      script.assign(replies.begin(), replies.end());
      authorizations.clear();
    }
    rejected.clear();
    const auto request = MurmoryCloudTranscriber::makeRequest(server.url(""), "WAV", "meeting.wav", "audio/wav", "tok-1",
                                                              std::nullopt, std::nullopt);
    MurmoryCloudTranscriber::SessionRejected onRejected = [this](const std::string& token) -> asio::awaitable<void> {
      rejected.push_back(token);
      co_return;
    };
    const std::string token = "tok-1";
    try {
      return {testing::runCoroutine(context, MurmoryCloudTranscriber::sendWholeFile(client, request, token, onRejected)),
              ""};
    } catch (const std::exception& e) {
      return {{}, e.what()};
    }
  };
  EXPECT_EQ(whole({{200, R"({"text":"all"})", ""}}).first.size(), 1u);
  EXPECT_EQ(whole({{500, "", ""}, {200, "{}", ""}}).second,
            "Murmory Cloud: The service had a problem (HTTP 500). Try again later.");
  EXPECT_EQ(authorizations.size(), 1u);
  EXPECT_EQ(whole({{401, "", ""}}).second, "Sign in to Murmory Cloud in Settings → Plans to use cloud transcription.");
  EXPECT_EQ(rejected, (std::vector<std::string>{"tok-1"}));
}

TEST_F(MurmoryCloudChunkTest, RefusedStatusesEndAtOnceWithTheServicesMessage) {
  EXPECT_EQ(send({{404, R"({"error":"No such route"})", ""}}).error, "Murmory Cloud: No such route");
  EXPECT_EQ(send({{201, "", ""}}).error, "Murmory Cloud: HTTP 201");
  EXPECT_EQ(send({{413, "", ""}}).error, "Murmory Cloud: This recording is too large for cloud transcription.");
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(rejected.empty());
}

// Chunks answer after a moment so that uploads overlap; the path's query names the chunk.
class MurmoryCloudUploadGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Post("/v1/cloud/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      const int now = ++inFlight;
      int seen = maxSeen.load();
      while (now > seen && !maxSeen.compare_exchange_weak(seen, now)) {
      }
      const std::string name = req.get_file_value("file").filename;
      // Hold the answer until a second upload has arrived (or a bound passes), so overlap shows;
      // the failing chunk answers at once.
      if (holdAll) holdGate.wait(std::chrono::seconds(10));
      for (int i = 0; i < 100 && inFlight < 2 && !lastChunk(req) && name != failing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (name == failing) {
        res.status = 404;
        res.set_content(R"({"error":"gone"})", "application/json");
      } else {
        res.set_content(R"({"segments":[{"start":0,"end":1,"text":")" + name + R"("}]})", "application/json");
      }
      --inFlight;
    });
    server.start();
  }
  bool lastChunk(const httplib::Request& req) { return req.get_file_value("file").filename == "meeting-" + std::to_string(count) + ".m4a"; }

  std::vector<std::vector<CloudTimedSegment>> upload(int chunks) {
    count = chunks;
    built = 0;
    std::function<platform::HttpRequest(int)> build = [this](int i) {
      ++built;
      return MurmoryCloudTranscriber::makeRequest(server.url(""), "AUDIO", "meeting-" + std::to_string(i + 1) + ".m4a",
                                                  "audio/mp4", "tok-1", std::nullopt, 300.0);
    };
    std::function<double(int)> duration = [](int) { return 10.0; };
    MurmoryCloudTranscriber::Sleeper sleeper = [](double) -> asio::awaitable<void> { co_return; };
    MurmoryCloudTranscriber::SessionRejected rejected = [](const std::string&) -> asio::awaitable<void> { co_return; };
    const std::string token = "tok-1";
    return testing::runCoroutine(
        context, MurmoryCloudTranscriber::uploadChunks(client, chunks, build, duration, 2, token, rejected, sleeper));
  }

  asio::io_context context;
  platform::HttpClient client;
  std::atomic<int> inFlight{0}, maxSeen{0};
  int count = 0;
  int built = 0;
  std::string failing;
  std::atomic<bool> holdAll{false};
  testing::Gate holdGate;
  testing::LoopbackServer server;
};

TEST_F(MurmoryCloudUploadGroupTest, TwoAtATimeResultsByChunk) {
  const auto results = upload(5);
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].at(0).text, "meeting-" + std::to_string(i + 1) + ".m4a");
  EXPECT_EQ(maxSeen, 2);
  EXPECT_EQ(built, 5);
}

TEST_F(MurmoryCloudUploadGroupTest, OneFailedChunkFailsTheWholeTranscription) {
  failing = "meeting-1.m4a";
  try {
    upload(6);
    ADD_FAILURE() << "no error";
  } catch (const CloudTranscriptionError& e) {
    EXPECT_STREQ(e.what(), "Murmory Cloud: gone");
  }
  EXPECT_LT(built, 6) << "max in flight " << maxSeen;
}

TEST_F(MurmoryCloudUploadGroupTest, CancellingTheCallerStopsEveryUploadAtOnce) {
  holdAll = true;
  count = 4;
  std::function<platform::HttpRequest(int)> build = [this](int i) {
    return MurmoryCloudTranscriber::makeRequest(server.url(""), "AUDIO", "meeting-" + std::to_string(i + 1) + ".m4a",
                                                "audio/mp4", "tok-1", std::nullopt, 300.0);
  };
  std::function<double(int)> duration = [](int) { return 10.0; };
  MurmoryCloudTranscriber::Sleeper sleeper = [](double) -> asio::awaitable<void> { co_return; };
  MurmoryCloudTranscriber::SessionRejected rejected = [](const std::string&) -> asio::awaitable<void> { co_return; };
  const std::string token = "tok-1";
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(
      context, MurmoryCloudTranscriber::uploadChunks(client, 4, build, duration, 2, token, rejected, sleeper),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto watcher = [&]() -> asio::awaitable<void> {
    while (inFlight < 2) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    cancel.emit(asio::cancellation_type::terminal);
  };
  asio::co_spawn(context, watcher(), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  context.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_THROW(future.get(), platform::ConcurrencyError);
  holdGate.open();
}

}  // namespace
}  // namespace murmory::ai
