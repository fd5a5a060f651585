#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Intelligence/GeminiStructuredResponseParser.h"
#include "Intelligence/GeminiTranscriptStitcher.h"
#include "Intelligence/Transcription/TranscriptQualityValidator.h"

namespace murmory::ai {
namespace {

using nlohmann::json;
using Code = GeminiStructuredResponseErrorCode;

std::string candidate(const std::string& finishReason, json parts) {
  return json{{"candidates", json::array({{{"finishReason", finishReason}, {"content", {{"parts", parts}}}}})}}.dump();
}
const std::string transcript = R"({"segments":[{"start":1.5,"end":3,"speaker":"Speaker 1","text":"hi"}]})";

std::optional<Code> errorOf(const std::string& body) {
  try {
    GeminiStructuredResponseParser::parse(body);
    return std::nullopt;
  } catch (const GeminiStructuredResponseError& e) {
    return e.code();
  }
}

TEST(GeminiStructuredResponseParserTest, GenerateContentShapes) {
  const auto segments = GeminiStructuredResponseParser::parse(candidate("STOP", json::array({{{"text", transcript}}})));
  EXPECT_EQ(segments, (std::vector<GeminiRelativeSegment>{{1.5, 3, "Speaker 1", "hi"}}));

  struct Row {
    std::string body;
    Code code;
  };
  const Row rows[] = {
      {"not json", Code::missingCandidate},
      {"[1]", Code::missingCandidate},
      {R"({"status":"failed"})", Code::missingCandidate},
      {candidate("MAX_TOKENS", json::array({{{"text", transcript}}})), Code::unexpectedFinishReason},
      {R"({"candidates":[{"content":{"parts":[]}}]})", Code::missingFinishReason},
      {R"({"candidates":[{"finishReason":"STOP"}]})", Code::missingStructuredContent},
      {candidate("STOP", json::array({{{"inline", 1}}})), Code::missingStructuredContent},
      {candidate("STOP", json::array({{{"text", "```json\n" + transcript + "\n```"}}})),
       Code::malformedStructuredContent},
      {candidate("STOP", json::array({{{"text", "{"}}, {{"text", transcript}}})), Code::malformedStructuredContent},
      {candidate("STOP", json::array({{{"text", R"({"segments":[{"start":"12.5","end":3,"speaker":"a","text":"b"}]})"}}})),
       Code::malformedStructuredContent},
  };
  for (const auto& row : rows) EXPECT_EQ(errorOf(row.body), row.code) << row.body;
  try {
    GeminiStructuredResponseParser::parse(candidate("MAX_TOKENS", json::array()));
  } catch (const GeminiStructuredResponseError& e) {
    EXPECT_STREQ(e.what(), "Gemini transcription stopped with finish reason MAX_TOKENS.");
  }
  EXPECT_TRUE(GeminiStructuredResponseParser::parse(R"({"status":"Completed"})").empty());
}

TEST(GeminiStructuredResponseParserTest, InteractionsShapes) {
  // An empty steps list never looks at candidates.
  EXPECT_TRUE(GeminiStructuredResponseParser::parse(R"({"steps":[],"candidates":[{}]})").empty());
  const json words = {{"steps",
                       json::array({{{"content",
                                      json::array({{{"annotations",
                                                     json::array({{{"type", "word_info"}, {"text", " hello "},
                                                                   {"start_offset", "0.0s"}, {"end_offset", 0.4}},
                                                                  {{"type", "word_info"}, {"text", "there."},
                                                                   {"start_offset", 0.5}, {"end_offset", "0.9s"}},
                                                                  {{"type", "other"}, {"text", "x"}},
                                                                  {{"type", "word_info"}, {"text", "Next"},
                                                                   {"start_offset", "3.2s"}, {"end_offset", "3.0s"}}})}}})}}})}};
  EXPECT_EQ(GeminiStructuredResponseParser::parse(words.dump()),
            (std::vector<GeminiRelativeSegment>{{0, 0.9, "Speaker 1", "hello there."}, {3.2, 3.2, "Speaker 1", "Next"}}));
  // A record whose first present start key is unreadable has no start unless its words give one.
  const json records = {
      {"object", "interaction"},
      {"steps", json::array({{{"content", json::array({{{"text", "a"}, {"startTime", "abc"}, {"start", 4}, {"end", 5}},
                                                      {{"text", "b"}, {"startTime", "abc"}, {"end", 9},
                                                       {"words", json::array({{{"start", 7}}})}},
                                                      {{"text", transcript}}})}}})}};
  EXPECT_EQ(GeminiStructuredResponseParser::parse(records.dump()),
            (std::vector<GeminiRelativeSegment>{{7, 9, "Speaker 1", "b"}, {1.5, 3, "Speaker 1", "hi"}}));
}

TEST(GeminiStructuredResponseParserTest, TimeOffsets) {
  const std::pair<json, std::optional<double>> rows[] = {
      {12.5, 12.5}, {"12.5s", 12.5}, {" 7s ", 7}, {"7 s", std::nullopt}, {"12.5S", std::nullopt},
      {"01:07", std::nullopt}, {nullptr, std::nullopt}, {json::object(), std::nullopt}};
  for (const auto& [value, expected] : rows) {
    EXPECT_EQ(GeminiStructuredResponseParser::parseTimeOffset(&value), expected) << value.dump();
  }
  EXPECT_EQ(GeminiStructuredResponseParser::parseTimeOffset(nullptr), std::nullopt);
}

TEST(GeminiStructuredResponseParserTest, ApiErrorMessage) {
  const std::string long500(500, 'm');
  EXPECT_EQ(GeminiStructuredResponseParser::apiErrorMessage(json{{"error", {{"code", 400}, {"message", long500}}}}.dump()),
            std::string(300, 'm'));
  EXPECT_EQ(GeminiStructuredResponseParser::apiErrorMessage("[1]"), std::nullopt);
  EXPECT_EQ(GeminiStructuredResponseParser::apiErrorMessage(R"({"error":"text"})"), std::nullopt);
}

TEST(GeminiTimestampSanitizerTest, KeepsClampsDropsAndRejects) {
  const auto kept = GeminiTimestampSanitizer::sanitize(
      {{299, 304.5, "a", "x"}, {299, 305.5, "a", "y"}, {300, 301, "a", "z"}, {10, 12, "a", "w"}}, 300);
  EXPECT_EQ(kept, (std::vector<GeminiRelativeSegment>{{299, 300, "a", "x"}, {10, 12, "a", "w"}}));
  auto errorOf = [](std::vector<GeminiRelativeSegment> segments, double duration) {
    try {
      GeminiTimestampSanitizer::sanitize(segments, duration);
    } catch (const TranscriptQualityError& e) {
      return std::optional<TranscriptQualityError>(e);
    }
    return std::optional<TranscriptQualityError>();
  };
  EXPECT_EQ(*errorOf({{-0.1, 2, "a", "x"}}, 300), TranscriptQualityError::invalidTimestamp(0));
  EXPECT_EQ(*errorOf({{1, 2, "a", "x"}, {3, 3, "a", "y"}}, 300), TranscriptQualityError::invalidTimestamp(1));
  EXPECT_EQ(*errorOf({{1, NAN, "a", "x"}}, 300), TranscriptQualityError::invalidTimestamp(0));
  EXPECT_EQ(*errorOf({{300, 301, "a", "x"}}, 300), TranscriptQualityError::noUsableSegments());
  EXPECT_EQ(*errorOf({{1, 2, "a", "x"}}, INFINITY), TranscriptQualityError::noUsableSegments());
}

TEST(GeminiSpeakerLabelTest, RemoteIndex) {
  const std::pair<std::string, std::optional<std::int64_t>> rows[] = {
      {"Speaker 2", 1}, {"SPEAKER_10", 9}, {"spk:205", 205}, {"spk", 0}, {"Speaker", 0}, {"Speaker 0", 0},
      {"spk_3", 3}, {"Host", std::nullopt}, {"Guest 3", std::nullopt}, {"speaker 99999999999999999999", 0}};
  for (const auto& [label, expected] : rows) EXPECT_EQ(GeminiSpeakerLabel::remoteIndex(label), expected) << label;
}

TEST(GeminiAudioChunkPlannerTest, Ranges) {
  using R = GeminiAudioChunkRange;
  EXPECT_EQ(GeminiAudioChunkPlanner::ranges(650, 300, 3), (std::vector<R>{{0, 300}, {297, 597}, {594, 650}}));
  EXPECT_EQ(GeminiAudioChunkPlanner::ranges(300, 300, 3), (std::vector<R>{{0, 300}}));
  EXPECT_EQ(GeminiAudioChunkPlanner::ranges(301, 300, 3), (std::vector<R>{{0, 300}, {297, 301}}));
  EXPECT_EQ(GeminiAudioChunkPlanner::ranges(600, 300, 0), (std::vector<R>{{0, 300}, {300, 600}}));
  for (auto [d, c, o] : std::vector<std::tuple<double, double, double>>{
           {0, 300, 3}, {-1, 300, 3}, {INFINITY, 300, 3}, {600, 0, 0}, {600, 300, -1}, {600, 300, 300}}) {
    EXPECT_TRUE(GeminiAudioChunkPlanner::ranges(d, c, o).empty()) << d << " " << c << " " << o;
  }
}

TEST(GeminiTranscriptStitcherTest, DropsOnlyWhatBothChunksHeardInTheWindow) {
  GeminiChunkTranscript first{{0, 300}, {{298.1, 299.6, "spk:0", "Thanks, everyone."}}};
  GeminiChunkTranscript duplicate{{297, 597}, {{1.2, 2.5, "spk:100", "thanks everyone"}}};
  GeminiChunkTranscript outside{{297, 597}, {{4.0, 5.0, "spk:100", "thanks everyone"}}};
  // Out of order in, in order out.
  EXPECT_EQ(GeminiTranscriptStitcher::stitch({duplicate, first}),
            (std::vector<GeminiRelativeSegment>{{298.1, 299.6, "spk:0", "Thanks, everyone."}}));
  const auto both = GeminiTranscriptStitcher::stitch({first, outside});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].start, 301);
  // Candidates whose words differ are passed over; a later one with the same words still matches.
  const auto passedOver = GeminiTranscriptStitcher::stitch(
      {{{0, 300}, {{297.5, 298.5, "a", "other words"}, {298.6, 299.8, "a", "thanks everyone"}}},
       {{297, 597}, {{1.0, 2.7, "b", "Thanks, everyone!"}}}});
  ASSERT_EQ(passedOver.size(), 2u);
  EXPECT_EQ(passedOver[1].text, "thanks everyone");
  // Touching ranges have no window: everything stays; equal times keep acceptance order.
  const auto touching = GeminiTranscriptStitcher::stitch(
      {{{0, 300}, {{299, 300, "a", "same"}}}, {{300, 600}, {{-1, 0, "b", "same"}}}});
  ASSERT_EQ(touching.size(), 2u);
  EXPECT_EQ(touching[0].speaker, "a");
}

TEST(TranscriptQualityValidatorTest, NormalizeFoldsCaseAccentsAndPunctuation) {
  EXPECT_EQ(TranscriptQualityValidator::normalize("  Thanks,   Évery-one! "), "thanks every one");
  EXPECT_EQ(TranscriptQualityValidator::normalize("Don't"), "don t");
  EXPECT_EQ(TranscriptQualityValidator::normalize("..."), "");
}

}  // namespace
}  // namespace murmory::ai
