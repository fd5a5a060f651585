#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Intelligence/GeminiRequestBuilder.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {
namespace {

using nlohmann::json;
const std::string base = "https://gemini.test";

std::string header(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& h : request.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

TEST(GeminiRequestBuilderTest, InteractionsRequestCarriesAudioAndNoPrompt) {
  const auto request = GeminiRequestBuilder::buildInteractionsRequest("abc", " key", "gemini-3.5-transcribe", base + "/");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://gemini.test/v1beta/interactions");
  EXPECT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(header(request, "Content-Type"), "application/json");
  EXPECT_EQ(header(request, "x-goog-api-key"), " key");
  EXPECT_EQ(request.idleTimeout, 360);
  EXPECT_EQ(request.maxRedirects, 0);
  const json expected = {
      {"model", "gemini-3.5-transcribe"},
      {"input", json::array({{{"type", "audio"}, {"data", "YWJj"}, {"mime_type", "audio/mp4"}}})},
      {"generation_config",
       {{"transcription_config",
         {{"mode", {{"type", "verbatim"}, {"diarization_mode", "speaker"}, {"timestamp_granularities", {"word"}}}}}}}}};
  EXPECT_EQ(json::parse(request.body), expected);
}

TEST(GeminiRequestBuilderTest, GenerateContentRequestCarriesPromptAndSchema) {
  const auto request = GeminiRequestBuilder::buildGenerateContentRequest("abcd", "k", "gemini-3.5-flash", "Say it", base);
  EXPECT_EQ(request.url, "https://gemini.test/v1beta/models/gemini-3.5-flash:generateContent");
  const json body = json::parse(request.body);
  const json item = {{"type", "object"},
                     {"properties",
                      {{"start", {{"type", "number"}}},
                       {"end", {{"type", "number"}}},
                       {"speaker", {{"type", "string"}}},
                       {"text", {{"type", "string"}}}}},
                     {"required", {"start", "end", "speaker", "text"}},
                     {"propertyOrdering", {"start", "end", "speaker", "text"}}};
  const json expected = {
      {"contents",
       json::array({{{"parts", json::array({{{"inline_data", {{"mime_type", "audio/mp4"}, {"data", "YWJjZA=="}}}},
                                            {{"text", "Say it"}}})}}})},
      {"generationConfig",
       {{"temperature", 0},
        {"maxOutputTokens", 8192},
        {"responseMimeType", "application/json"},
        {"responseSchema",
         {{"type", "object"},
          {"properties", {{"segments", {{"type", "array"}, {"items", item}}}}},
          {"required", {"segments"}},
          {"propertyOrdering", {"segments"}}}},
        {"thinkingConfig", {{"thinkingLevel", "minimal"}}}}}};
  EXPECT_EQ(body, expected);
  EXPECT_TRUE(body["generationConfig"]["temperature"].is_number_integer());
  const json transcribe =
      json::parse(GeminiRequestBuilder::buildGenerateContentRequest("a", "k", "Gemini-TRANSCRIBE-x", "p", base).body);
  EXPECT_EQ(transcribe["generationConfig"]["audioTranscriptionConfig"], (json{{"diarization", true}}));
  EXPECT_FALSE(transcribe["generationConfig"].contains("thinkingConfig"));
}

TEST(GeminiRequestBuilderTest, ModelIdsThatWouldChangeThePathAreRefused) {
  for (std::string model : {"a/b", "a?b", "a b", "", "..", "a%2Fb", "a:b"}) {
    try {
      GeminiRequestBuilder::buildGenerateContentRequest("a", "k", model, "p", base);
      ADD_FAILURE() << model;
    } catch (const GeminiRequestBuildError& e) {
      EXPECT_EQ(e.code(), GeminiRequestBuildErrorCode::invalidEndpoint);
      EXPECT_STREQ(e.what(), "Could not create the Gemini transcription endpoint.");
    }
  }
}

TEST(GeminiRequestBuilderTest, TheBodyLimitIsTwentyMebibytes) {
  // A model id of the length that makes the room for audio a whole number of base64 quads.
  std::string model = "m";
  while ((GeminiRequestBuilder::maxEncodedBodyBytes -
          GeminiRequestBuilder::buildInteractionsRequest("", "k", model, base).body.size()) % 4 != 0) {
    model += "m";
  }
  const std::size_t room =
      GeminiRequestBuilder::maxEncodedBodyBytes - GeminiRequestBuilder::buildInteractionsRequest("", "k", model, base).body.size();
  const std::string atLimit(room / 4 * 3, 'x');
  EXPECT_EQ(GeminiRequestBuilder::buildInteractionsRequest(atLimit, "k", model, base).body.size(),
            GeminiRequestBuilder::maxEncodedBodyBytes);
  try {
    GeminiRequestBuilder::buildInteractionsRequest(atLimit + "x", "k", model, base);
    ADD_FAILURE();
  } catch (const GeminiRequestBuildError& e) {
    EXPECT_EQ(e.code(), GeminiRequestBuildErrorCode::encodedRequestTooLarge);
    EXPECT_EQ(e.size(), GeminiRequestBuilder::maxEncodedBodyBytes + 4);
    EXPECT_STREQ(e.what(), "Encoded Gemini request is too large (20 MB).");
  }
}

TEST(GeminiRequestRetryTest, WhatIsTriedAgain) {
  auto ptr = [](auto e) { return std::make_exception_ptr(e); };
  for (int status : {408, 425, 429, 500, 502, 503, 504}) {
    EXPECT_TRUE(GeminiRequestRetry::shouldRetry(ptr(GeminiHTTPError::httpStatus(status, std::nullopt)))) << status;
  }
  for (int status : {201, 204, 400, 401, 403, 404, 501}) {
    EXPECT_FALSE(GeminiRequestRetry::shouldRetry(ptr(GeminiHTTPError::httpStatus(status, std::nullopt)))) << status;
  }
  using platform::UrlError;
  using platform::UrlErrorCode;
  EXPECT_TRUE(GeminiRequestRetry::shouldRetry(ptr(UrlError(UrlErrorCode::networkConnectionLost, "lost"))));
  EXPECT_TRUE(GeminiRequestRetry::shouldRetry(ptr(UrlError(UrlErrorCode::timedOut, "slow"))));
  EXPECT_FALSE(GeminiRequestRetry::shouldRetry(ptr(UrlError(UrlErrorCode::cancelled, "cancelled"))));
  EXPECT_FALSE(GeminiRequestRetry::shouldRetry(ptr(UrlError(UrlErrorCode::secureConnectionFailed, "tls"))));
  EXPECT_FALSE(GeminiRequestRetry::shouldRetry(ptr(GeminiHTTPError::invalidHTTPResponse())));
  EXPECT_FALSE(GeminiRequestRetry::shouldRetry(ptr(std::runtime_error("parse"))));
  EXPECT_TRUE(GeminiRequestRetry::isCancellation(
      ptr(platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "cancelled"))));
  EXPECT_TRUE(GeminiRequestRetry::isCancellation(ptr(UrlError(UrlErrorCode::cancelled, "cancelled"))));
  EXPECT_FALSE(GeminiRequestRetry::isCancellation(ptr(UrlError(UrlErrorCode::timedOut, "slow"))));
}

TEST(GeminiRequestRetryTest, RetryAfterSeconds) {
  const std::pair<std::optional<std::string>, std::optional<double>> rows[] = {
      {"120", 120.0}, {"0", 0.0}, {" 3.5 ", 3.5}, {"-5", std::nullopt}, {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"inf", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [value, expected] : rows) {
    platform::HttpHead head;
    head.status = 503;
    if (value) head.headers.push_back({"retry-after", *value});
    EXPECT_EQ(GeminiRequestRetry::retryAfterSeconds(head), expected) << value.value_or("<none>");
  }
}

TEST(GeminiRequestRetryTest, OnlyTwoHundredSucceeds) {
  platform::HttpResult ok{{200, {}, ""}, "body"};
  EXPECT_EQ(GeminiRequestRetry::classify(ok), "body");
  platform::HttpResult created{{201, {{"Retry-After", "7"}}, ""}, R"({"error":{"message":"m"}})"};
  try {
    GeminiRequestRetry::classify(created);
    ADD_FAILURE();
  } catch (const GeminiHTTPError& e) {
    EXPECT_EQ(e, GeminiHTTPError::httpStatus(201, 7.0));
  }
}

}  // namespace
}  // namespace murmory::ai
