// The transcript line's speakers, copies, database rows and the engine's failure texts.
#include <gtest/gtest.h>

#include "Intelligence/Transcription/TranscriptionEngine.h"

namespace murmory::ai {
namespace {

using Speaker = TranscriptionEngine::Speaker;
using Segment = TranscriptionEngine::Segment;
using NameSource = TranscriptionEngine::NameSource;
using TranscriptionError = TranscriptionEngine::TranscriptionError;

Segment line(Speaker speaker, std::optional<NameSource> source = std::nullopt, std::optional<std::int64_t> voiceCluster = std::nullopt,
             std::optional<std::int64_t> roomCluster = std::nullopt, std::optional<std::int64_t> diarizationCluster = std::nullopt) {
  return Segment(1, 2, "hello", std::move(speaker), 0.5f, source, std::nullopt, voiceCluster, roomCluster, diarizationCluster);
}

TEST(TranscriptionSpeaker, DisplayNames) {
  EXPECT_EQ(Speaker::remote(0).displayName(), "Speaker 1");
  EXPECT_EQ(Speaker::custom("").displayName(), "");
  EXPECT_EQ(Speaker::custom("Dana").displayName(), "Dana");
  EXPECT_EQ(Speaker::unknown().displayName(), "Unknown");
  EXPECT_EQ(Speaker::user().displayName(), "You");
  EXPECT_NE(Speaker::custom("dana"), Speaker::custom("Dana"));
  EXPECT_EQ(TranscriptionEngine::nameSource("roster"), NameSource::roster);
  EXPECT_EQ(TranscriptionEngine::nameSource("Roster"), std::nullopt);
  EXPECT_EQ(TranscriptionEngine::nameSource("llm"), NameSource::llm);
}

TEST(TranscriptionSegment, DiarizationClusterAndSpeakerCopies) {
  EXPECT_EQ(line(Speaker::remote(3)).diarizationCluster, 3);
  EXPECT_EQ(line(Speaker::user()).diarizationCluster, std::nullopt);
  struct Case {
    std::optional<NameSource> source;
    std::optional<std::int64_t> profile, cluster;
  };
  for (const auto& c : {Case{NameSource::roster, std::nullopt, std::nullopt}, Case{NameSource::voice, 7, 2},
                        Case{std::nullopt, std::nullopt, std::nullopt}}) {
    const auto copy = line(Speaker::remote(1)).replacingSpeaker(Speaker::custom("Dana"), c.source, 7, 2);
    EXPECT_EQ(copy.voiceProfileId, c.profile);
    EXPECT_EQ(copy.voiceCluster, c.cluster);
    EXPECT_EQ(copy.nameSource, c.source);
    EXPECT_EQ(copy.diarizationCluster, 1);
  }
  EXPECT_EQ(line(Speaker::remote(1)).replacingSpeaker(Speaker::remote(4), std::nullopt).diarizationCluster, 1);
  EXPECT_EQ(line(Speaker::user()).replacingSpeaker(Speaker::remote(4), std::nullopt).diarizationCluster, 4);
}

TEST(TranscriptionSegment, SavedRows) {
  struct Case {
    const char* name;
    Segment segment;
    std::string speaker;
    std::optional<std::string> speakerId;
    std::optional<int> channel;
    std::string raw;
    std::optional<std::string> fallback;
  };
  const std::vector<Case> cases = {
      {"room comes first", line(Speaker::user(), std::nullopt, std::nullopt, 2), "You", "room_2", 0, "You", std::nullopt},
      {"remote", line(Speaker::remote(4)), "Speaker 5", "remote_4", 1, "Speaker 5", std::nullopt},
      {"user", line(Speaker::user()), "You", "mic", 0, "You", std::nullopt},
      {"named by voice", line(Speaker::custom("Dana"), NameSource::voice, 0, std::nullopt, 5), "Dana", "remote_0", 1,
       "Speaker 1", std::nullopt},
      {"named by the reconciler", line(Speaker::custom("Dana"), NameSource::llm, std::nullopt, std::nullopt, 2), "Dana",
       "remote_2", 1, "Speaker 3", "Dana"},
      {"cloud name", line(Speaker::custom("Eli")), "Eli", "Eli", std::nullopt, "Eli", std::nullopt},
      {"unknown", line(Speaker::unknown()), "Unknown", std::nullopt, std::nullopt, "Unknown", std::nullopt},
      {"roster name keeps no cluster", line(Speaker::custom("Ana"), NameSource::roster, std::nullopt, std::nullopt, 2),
       "Ana", "Ana", std::nullopt, "Ana", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = c.segment.saved();
    EXPECT_EQ(row.id, 0);
    EXPECT_EQ(row.speaker, c.speaker);
    EXPECT_EQ(row.speakerId, c.speakerId);
    EXPECT_EQ(row.channel, c.channel);
    EXPECT_EQ(row.rawSpeaker, c.raw);
    EXPECT_EQ(row.fallbackSpeaker, c.fallback);
    EXPECT_EQ(row.voiceScore, std::nullopt);
    EXPECT_EQ(row.startTime, 1);
    EXPECT_EQ(row.text, "hello");
  }
  EXPECT_EQ(cases[4].segment.saved().nameSource, "llm");
}

TEST(TranscriptionError, FailureDetails) {
  EXPECT_EQ(TranscriptionError::cloudError("Upload refused").failureDetail(), "Upload refused");
  EXPECT_EQ(TranscriptionError::geminiError("quota").failureDetail(), "geminiError - quota");
  EXPECT_EQ(TranscriptionError::configurationError("no key").failureDetail(), "configurationError - no key");
  EXPECT_EQ(TranscriptionError::modelNotLoaded().failureDetail(),
            "modelNotLoaded - Whisper model not loaded. Restart the app or check Settings.");
  EXPECT_EQ(TranscriptionError::audioConversionFailed().failureDetail(), "audioConversionFailed - Failed to convert audio file.");
  EXPECT_EQ(TranscriptionError::transcriptionFailed().failureDetail(), "transcriptionFailed - Transcription produced no results.");
}

}  // namespace
}  // namespace murmory::ai
