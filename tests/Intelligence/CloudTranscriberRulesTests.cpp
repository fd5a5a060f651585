#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Intelligence/DeepgramTranscriber.h"
#include "Intelligence/MurmoryCloudTranscriber.h"

namespace murmory::ai {
namespace {

using Speaker = TranscriptionEngine::Speaker;

TEST(MurmoryCloudRequestTest, TheMultipartBodyByteForByte) {
  const auto request = MurmoryCloudTranscriber::makeRequest("https://maker.test/", std::string("A\0B", 3), "meeting-1.m4a",
                                                            "audio/mp4", "tok-1", "Jane Doe, Jane", 300.0, "Boundary-X");
  EXPECT_EQ(request.url, "https://maker.test/v1/cloud/transcribe");
  EXPECT_EQ(request.method, "POST");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].value, "Bearer tok-1");
  EXPECT_EQ(request.headers[1].value, "multipart/form-data; boundary=Boundary-X");
  EXPECT_EQ(request.idleTimeout, 300);
  const std::string expected =
      "--Boundary-X\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nJane Doe, Jane\r\n"
      "--Boundary-X\r\nContent-Disposition: form-data; name=\"file\"; filename=\"meeting-1.m4a\"\r\n"
      "Content-Type: audio/mp4\r\n\r\n" +
      std::string("A\0B", 3) + "\r\n--Boundary-X--\r\n";
  EXPECT_EQ(request.body, expected);
  for (const auto& none : std::vector<std::optional<std::string>>{std::nullopt, std::string()}) {
    const auto bare = MurmoryCloudTranscriber::makeRequest("https://m", "x", "meeting.wav", "audio/wav", "t", none,
                                                           std::nullopt, "B");
    EXPECT_EQ(bare.body.find("prompt"), std::string::npos);
    EXPECT_EQ(bare.idleTimeout, 60);
  }
  EXPECT_NE(MurmoryCloudTranscriber::makeRequest("https://m", "x", "f", "t", "t", "   ", std::nullopt, "B").body.find("   \r\n"),
            std::string::npos);
  const auto a = MurmoryCloudTranscriber::newBoundary(), b = MurmoryCloudTranscriber::newBoundary();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("Boundary-").size() + 36);
}

TEST(MurmoryCloudAnswerTest, ChunkAnswers) {
  using W = CloudTimedSegment::Word;
  EXPECT_EQ(MurmoryCloudTranscriber::parseChunkSegments(R"({"segments":[{"start":1.5,"text":" hi "}]})", 30),
            (std::vector<CloudTimedSegment>{{1.5, 3.5, " hi ", {}}}));
  EXPECT_EQ(MurmoryCloudTranscriber::parseChunkSegments(R"({"text":"all of it","segments":[]})", 30),
            (std::vector<CloudTimedSegment>{{0, 30, "all of it", {}}}));
  EXPECT_TRUE(MurmoryCloudTranscriber::parseChunkSegments(R"({"text":"   "})", 30).empty());
  EXPECT_EQ(MurmoryCloudTranscriber::parseChunkSegments(
                R"({"segments":[{"start":0,"end":2,"text":"a b c","words":[{"word":"a","start":0,"end":1},{"word":" b","start":1}]}]})",
                30)[0]
                .words,
            std::vector<W>{});
  // Server numbers: negative clamped, end raised to start, non-finite-free JSON has no NaN but huge values pass.
  EXPECT_EQ(MurmoryCloudTranscriber::parseChunkSegments(R"({"segments":[{"start":-3,"end":-5,"text":"x"}]})", 30),
            (std::vector<CloudTimedSegment>{{0, 0, "x", {}}}));
  EXPECT_THROW(MurmoryCloudTranscriber::parseChunkSegments("[]", 30), CloudUnreadableAnswer);
  EXPECT_THROW(MurmoryCloudTranscriber::parseChunkSegments("nope", 30), CloudUnreadableAnswer);
}

TEST(MurmoryCloudAnswerTest, WholeFileAnswersAndFailureMessages) {
  EXPECT_EQ(MurmoryCloudTranscriber::parseSegments(R"({"text":" hello "})"),
            (std::vector<TranscriptionSegment>{{0, 5, "hello", Speaker::remote(1), std::nullopt}}));
  EXPECT_EQ(MurmoryCloudTranscriber::parseSegments(R"({"segments":[{"start":2,"text":"a"},{"text":" "}]})"),
            (std::vector<TranscriptionSegment>{{2, 4, "a", Speaker::remote(1), std::nullopt}}));
  try {
    MurmoryCloudTranscriber::parseSegments("[1]");
    ADD_FAILURE();
  } catch (const CloudTranscriptionError& e) {
    EXPECT_STREQ(e.what(), "Failed to parse cloud transcript: Response was not a valid JSON object");
  }
  EXPECT_EQ(MurmoryCloudTranscriber::failureMessage(429, ""), "Murmory Cloud: The service is busy. Try again in a minute.");
  EXPECT_EQ(MurmoryCloudTranscriber::failureMessage(413, ""),
            "Murmory Cloud: This recording is too large for cloud transcription.");
  EXPECT_EQ(MurmoryCloudTranscriber::failureMessage(503, R"({"error":"x"})"),
            "Murmory Cloud: The service had a problem (HTTP 503). Try again later.");
  EXPECT_EQ(MurmoryCloudTranscriber::failureMessage(404, R"({"error":{"message":" gone \n"}})"), "Murmory Cloud: gone");
  EXPECT_EQ(MurmoryCloudTranscriber::failureMessage(204, ""), "Murmory Cloud: HTTP 204");
  EXPECT_EQ(MurmoryCloudTranscriber::failureMessage(404, R"({"message":"top"})"), "Murmory Cloud: HTTP 404");
  for (int s : {408, 425, 429, 500, 599}) EXPECT_TRUE(MurmoryCloudTranscriber::shouldRetryStatus(s)) << s;
  for (int s : {201, 400, 401, 404, 413, 600}) EXPECT_FALSE(MurmoryCloudTranscriber::shouldRetryStatus(s)) << s;
}

TEST(DeepgramRequestTest, QueryOrderAndEncoding) {
  EXPECT_EQ(DeepgramTranscriber::requestURL("nova-3", {"Zoë Ångström", "JD"}),
            "https://api.deepgram.com/v1/listen?model=nova-3&multichannel=true&diarize=true&punctuate=true&utterances=true"
            "&keyterm=Zo%C3%AB%20%C3%85ngstr%C3%B6m&keyterm=JD");
  EXPECT_EQ(DeepgramTranscriber::requestURL("nova-3", {}, "http://127.0.0.1:9/"),
            "http://127.0.0.1:9/v1/listen?model=nova-3&multichannel=true&diarize=true&punctuate=true&utterances=true");
  EXPECT_EQ(DeepgramTranscriber::requestURL("nova-3", {}, "ftp://x"), std::nullopt);
}

TEST(DeepgramAnswerTest, UtterancesChannelsAndBadNumbers) {
  const auto utterances = DeepgramTranscriber::parseDeepgramResponse(R"({"results":{"utterances":[
      {"transcript":"remote","start":5,"end":6,"channel":1,"speaker":2},
      {"transcript":"mine","start":1,"channel":0,"speaker":1},
      {"transcript":"no channel","start":3,"end":4},
      {"transcript":"","start":0,"end":1},
      {"transcript":"odd numbers","start":2,"end":2.5,"channel":1.5,"speaker":1e30}]}})");
  EXPECT_EQ(utterances,
            (std::vector<TranscriptionSegment>{{1, 2, "mine", Speaker::user(), 1},
                                               {2, 2.5, "odd numbers", Speaker::user(), std::nullopt},
                                               {3, 4, "no channel", Speaker::user(), std::nullopt},
                                               {5, 6, "remote", Speaker::remote(2), std::nullopt}}));
  const auto channels = DeepgramTranscriber::parseDeepgramResponse(R"({"results":{"utterances":[],"channels":[
      {"alternatives":[{"paragraphs":{"paragraphs":[{"sentences":[{"text":"a."},{"x":1},{"text":"b."}],"start":4,"end":5,"speaker":0}]}}]},
      {"alternatives":[{"paragraphs":{"paragraphs":[{"sentences":[{"text":"c."}],"start":1,"end":2,"speaker":3}]}}]}]}})");
  EXPECT_EQ(channels, (std::vector<TranscriptionSegment>{{1, 2, "c.", Speaker::remote(3), std::nullopt},
                                                         {4, 5, "a. b.", Speaker::user(), 0}}));
  EXPECT_TRUE(DeepgramTranscriber::parseDeepgramResponse(R"({"results":{"utterances":[{"transcript":""}]}})").empty());
  for (const char* body : {"[]", R"({"other":1})", "not json", R"({"results":[]})"}) {
    try {
      DeepgramTranscriber::parseDeepgramResponse(body);
      ADD_FAILURE() << body;
    } catch (const DeepgramError& e) {
      EXPECT_STREQ(e.what(), "Failed to parse Deepgram transcription: Could not parse root results object");
    }
  }
  EXPECT_EQ(DeepgramTranscriber::errorText(401, std::string(400, 'e')), std::string(300, 'e'));
  EXPECT_EQ(DeepgramTranscriber::errorText(500, "\xff\xfe"), "Status code 500");
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

TEST(MurmoryCloudAnswerTest, ChunkResultsBecomeOneTranscriptOfTheFirstRemoteSpeaker) {
  const std::vector<CloudChunkPlan> plans = {{0, 1600, false}, {1600, 3200, false}, {3200, 4000, false}};
  const std::vector<std::vector<CloudTimedSegment>> results = {
      {{0.5, 1, " first ", {}}, {1, 2, "   ", {}}}, {{0, 1, "second", {}}}};  // the third chunk said nothing
  EXPECT_EQ(MurmoryCloudTranscriber::stitchedTranscript(plans, results, 1600),
            (std::vector<TranscriptionSegment>{{0.5, 1, "first", TranscriptionEngine::Speaker::remote(1), std::nullopt},
                                               {1, 2, "second", TranscriptionEngine::Speaker::remote(1), std::nullopt}}));
}

}  // namespace
}  // namespace murmory::ai

#include <fstream>

#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

TEST(DeepgramSendTest, StreamsTheFileWithItsHeadersAndRemovesOnlyATemporaryOne) {
  testing::LogCapture logs;
  testing::TempFolder folder;
  std::string seenQuery, seenAuth, seenType, seenBody;
  int status = 200;
  std::string answer = R"({"results":{"utterances":[{"transcript":"hi","start":0,"end":1,"channel":0,"speaker":0}]}})";
  testing::LoopbackServer server;
  server.routes().Post("/v1/listen", [&](const httplib::Request& req, httplib::Response& res) {
    seenQuery = req.target;
    seenAuth = req.get_header_value("Authorization");
    seenType = req.get_header_value("Content-Type");
    seenBody = req.body;
    res.status = status;
    res.set_content(answer, "application/json");
  });
  server.start();
  asio::io_context context;
  platform::HttpClient client;
  auto send = [&](const std::filesystem::path& file, bool temporary) {
    return testing::runCoroutine(context, DeepgramTranscriber::sendPrepared(client, file, temporary, "dg-key", "nova-3",
                                                                             {"Zoë"}, server.url("")));
  };
  const auto recording = folder / "recording.mov";
  std::ofstream(recording) << "MOVIE";
  EXPECT_EQ(send(recording, false).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(recording));
  EXPECT_EQ(seenAuth, "Token dg-key");
  EXPECT_EQ(seenType, "audio/mp4");
  EXPECT_EQ(seenBody, "MOVIE");
  EXPECT_EQ(seenQuery, "/v1/listen?model=nova-3&multichannel=true&diarize=true&punctuate=true&utterances=true&keyterm=Zo%C3%AB");

  const auto temporary = folder / "export.m4a";
  std::ofstream(temporary) << "AAC";
  status = 401;
  answer = R"({"err_msg":"Invalid credentials."})";
  try {
    send(temporary, true);
    ADD_FAILURE();
  } catch (const DeepgramError& e) {
    EXPECT_EQ(std::string(e.what()),
              R"(Deepgram API error: Deepgram returned HTTP 401: {"err_msg":"Invalid credentials."})");
  }
  EXPECT_FALSE(std::filesystem::exists(temporary));
  try {
    testing::runCoroutine(context, DeepgramTranscriber::sendPrepared(client, recording, false, "", "nova-3", {},
                                                                      server.url("")));
    ADD_FAILURE();
  } catch (const DeepgramError& e) {
    EXPECT_EQ(e.code(), DeepgramErrorCode::missingAPIKey);
  }
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("dg-key"), std::string::npos);
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

TEST(MurmoryCloudRequestTest, TheWholeFileIsStreamedBetweenTheSameParts) {
  const auto inMemory = MurmoryCloudTranscriber::makeRequest("https://m", "FILE", "meeting.wav", "audio/wav", "t", "p",
                                                             std::nullopt, "B");
  const auto streamed = MurmoryCloudTranscriber::makeFileRequest("https://m", "/rec.mov", "t", "p", "B");
  EXPECT_EQ(streamed.bodyFile, std::filesystem::path("/rec.mov"));
  EXPECT_TRUE(streamed.body.empty());
  EXPECT_EQ(streamed.bodyFilePrefix + "FILE" + streamed.bodyFileSuffix, inMemory.body);
  EXPECT_EQ(streamed.idleTimeout, 60);
  EXPECT_EQ(streamed.url, inMemory.url);
}

}  // namespace
}  // namespace murmory::ai
