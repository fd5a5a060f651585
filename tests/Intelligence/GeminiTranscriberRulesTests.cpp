#include <gtest/gtest.h>

#include "Intelligence/GeminiTranscriber.h"

namespace murmory::ai {
namespace {

using Speaker = TranscriptionEngine::Speaker;

TEST(GeminiTranscriberRulesTest, PromptWithAndWithoutIdentity) {
  const std::string bare = GeminiTranscriber::transcriptionPrompt(std::nullopt, {});
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 12);
  EXPECT_EQ(bare.substr(0, 25), "Transcribe only the speec");
  EXPECT_EQ(bare.back(), '.');
  const std::string named = GeminiTranscriber::transcriptionPrompt("Jane Doe", {"Jane Doe", "Jane", "JD"});
  EXPECT_EQ(named, bare + "\n- The local/host voice is Jane Doe; label it \"You\".\n- Spell the user's names as: Jane Doe, Jane, JD.");
}

TEST(GeminiTranscriberRulesTest, ChunkScopedLabelsNeverCollide) {
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("Speaker 1", 0), "spk:0");
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("Speaker 1", 2), "spk:200");
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("Speaker 100", 2), "spk:299");
  // k = 100 would be chunk 3's first speaker.
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("Speaker 101", 2), "Unknown");
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("spk_100", 0), "Unknown");
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("Speaker 2", INT64_MAX / 10), "Unknown");
  EXPECT_EQ(GeminiTranscriber::chunkScopedLabel("You", 4), "You");
}

TEST(GeminiTranscriberRulesTest, LabelsToSpeakers) {
  auto isJane = [](std::string_view label) { return label == "Jane" || label == "JD"; };
  for (const char* label : {"you", " ME ", "Host", "local\n", "Jane", "JD"}) {
    EXPECT_EQ(GeminiTranscriber::parseSpeaker(label, isJane), Speaker::user()) << label;
  }
  EXPECT_EQ(GeminiTranscriber::parseSpeaker("Unknown", isJane), Speaker::unknown());
  EXPECT_EQ(GeminiTranscriber::parseSpeaker("Bob", isJane), Speaker::unknown());
  EXPECT_EQ(GeminiTranscriber::parseSpeaker("spk:205", isJane), Speaker::remote(205));
  EXPECT_EQ(GeminiTranscriber::parseSpeaker("Speaker 3", nullptr), Speaker::remote(2));
  EXPECT_STREQ(GeminiError::audioChunkTooLarge(20'971'521).what(), "Prepared audio chunk is too large (20 MB).");
  EXPECT_STREQ(GeminiError::apiError(404).what(), "Gemini transcription request failed with HTTP 404.");
}

}  // namespace
}  // namespace murmory::ai
