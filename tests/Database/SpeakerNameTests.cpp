// Renaming speakers, and taking back names that a voice match gave.
#include "Database/EmbeddingBlob.h"
#include "DatabaseTestSupport.h"

namespace murmory::db::testing {
namespace {

class SpeakerNameTest : public DatabaseTest {
 protected:
  Manager::TranscriptSegment voiceNamed(double start, const std::string& speaker, std::optional<std::int64_t> profile,
                                        std::optional<std::string> key, std::optional<std::string> fallback,
                                        std::optional<std::string> raw) {
    auto s = segment(start, "words", speaker);
    s.nameSource = "voice";
    s.voiceProfileId = profile;
    s.voiceScore = 0.9;
    s.speakerId = std::move(key);
    s.fallbackSpeaker = std::move(fallback);
    s.rawSpeaker = std::move(raw);
    return s;
  }
  void addCluster(std::int64_t recordingId, const std::string& key, const std::string& embeddingHex, double updatedAt) {
    exec("INSERT INTO voice_clusters (recording_id, cluster_key, track, embedding, speech_seconds, model_id, "
         "centroid_kind, updated_at) VALUES (" + std::to_string(recordingId) + ", '" + key + "', 'call', x'" +
         embeddingHex + "', 1, 'model-" + std::to_string(static_cast<int>(updatedAt)) + "', 'spans', " +
         std::to_string(updatedAt) + ")");
  }
};

TEST_F(SpeakerNameTest, RenameReturnsTheSegmentsAsTheyWereAndMarksThemNamedByTheUser) {
  const auto id = addRecording("a");
  auto named = voiceNamed(1, "Ann", 3, "remote_1", "Anna", "Speaker 1");
  const auto transcriptId = db().saveTranscript(id, "", std::nullopt, 1, {named, segment(2, "x", "Bob")});
  LogCapture logs;
  const auto before = db().updateSpeakerName(id, "Ann", "Annie");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].speaker, "Ann");
  EXPECT_EQ(before[0].voiceProfileId, std::optional<std::int64_t>(3));

  const auto after = db().getSegments(transcriptId);
  EXPECT_EQ(after[0].speaker, "Annie");
  EXPECT_EQ(after[0].nameSource, std::optional<std::string>("user"));
  EXPECT_FALSE(after[0].voiceProfileId);
  EXPECT_FALSE(after[0].voiceScore);
  EXPECT_EQ(after[0].speakerId, std::optional<std::string>("remote_1"));
  EXPECT_EQ(after[0].fallbackSpeaker, std::optional<std::string>("Anna"));
  EXPECT_EQ(after[1].speaker, "Bob");
  EXPECT_TRUE(logs.contains("Database", "Updated speaker from '<private>' to '<private>' in recording " + std::to_string(id)));

  // A name nobody carries changes nothing but is still logged; a taken-back voice name is gone.
  EXPECT_TRUE(db().updateSpeakerName(id, "Nobody", "X").empty());
  EXPECT_EQ(db().revertVoiceNamedSpeaker(id, "Annie"), 0);
  expectDatabaseError(DatabaseErrorCode::notFound, [&] { db().updateSpeakerName(id + 1, "a", "b"); });
  expectDatabaseError(DatabaseErrorCode::notFound, [&] { db().revertVoiceNamedSpeaker(id + 1, "a"); });
}

TEST_F(SpeakerNameTest, TakingBackAVoiceNameRestoresEarlierNamesAndStoresOneRejectionPerVoice) {
  const auto id = addRecording("a");
  const auto transcriptId = db().saveTranscript(
      id, "", std::nullopt, 1,
      {
          voiceNamed(1, "Ann", 5, "remote_1", "Anna", "Speaker 1"),  // back to the model's name
          voiceNamed(2, "Ann", 5, "remote_1", "", "Speaker 1"),      // same voice: no second rejection
          voiceNamed(3, "Ann", 5, "remote_2", std::nullopt, ""),     // same profile, another voice; keeps its name
          voiceNamed(4, "Ann", 6, std::nullopt, std::nullopt, "Speaker 4"),  // no cluster key: by cluster
          voiceNamed(5, "Ann", std::nullopt, "remote_3", std::nullopt, "Speaker 5"),  // no profile: restored only
          segment(6, "words", "Ann"),  // not named by voice: untouched
      });
  addCluster(id, "remote_1", "", 1);          // empty voice: not known
  addCluster(id, "remote_2", "0000803F", 1);  // older
  addCluster(id, "remote_2", "00000040", 2);  // newest wins

  LogCapture logs;
  EXPECT_EQ(db().revertVoiceNamedSpeaker(id, "Ann"), 5);

  struct Expected {
    std::string speaker;
    std::optional<std::string> nameSource;
  };
  const Expected expected[] = {{"Anna", "llm"},       {"Speaker 1", std::nullopt}, {"Ann", std::nullopt},
                               {"Speaker 4", std::nullopt}, {"Speaker 5", std::nullopt}, {"Ann", std::nullopt}};
  const auto segments = db().getSegments(transcriptId);
  ASSERT_EQ(segments.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(segments[i].speaker, expected[i].speaker) << i;
    EXPECT_EQ(segments[i].nameSource, expected[i].nameSource) << i;
    EXPECT_FALSE(segments[i].voiceProfileId) << i;
    EXPECT_FALSE(segments[i].voiceScore) << i;
  }

  auto stmt = inspector().prepare(
      "SELECT profile_id, cluster_key, embedding, model_id FROM voice_rejections ORDER BY id");
  struct Rejection {
    std::int64_t profile;
    std::optional<std::string> key;
    bool hasEmbedding;
    std::optional<std::string> model;
  };
  std::vector<Rejection> rejections;
  while (stmt.step()) {
    rejections.push_back({stmt.columnInt64(0), stmt.columnOptionalText(1), !stmt.isNull(2), stmt.columnOptionalText(3)});
  }
  ASSERT_EQ(rejections.size(), 3u);
  EXPECT_EQ(rejections[0].profile, 5);
  EXPECT_EQ(rejections[0].key, std::optional<std::string>("remote_1"));
  EXPECT_FALSE(rejections[0].hasEmbedding);
  EXPECT_EQ(rejections[1].key, std::optional<std::string>("remote_2"));
  EXPECT_TRUE(rejections[1].hasEmbedding);
  EXPECT_EQ(rejections[1].model, std::optional<std::string>("model-2"));
  EXPECT_EQ(rejections[2].profile, 6);
  EXPECT_FALSE(rejections[2].key);
  {
    auto embedding = inspector().prepare("SELECT embedding FROM voice_rejections WHERE profile_id = 5 AND cluster_key = 'remote_2'");
    ASSERT_TRUE(embedding.step());
    EXPECT_EQ(decodeEmbedding(embedding.columnBlob(0)), std::vector<float>{2.0f});
  }
  EXPECT_EQ(logs.countStartingWith("Database", "Voice rejection stored for profile 5 in recording"), 2u);
  EXPECT_TRUE(logs.contains("Database", "Voice rejection stored for profile 5 in recording " + std::to_string(id) +
                                            " (by voiceprint)"));
  EXPECT_TRUE(logs.contains("Database", "Voice rejection stored for profile 6 in recording " + std::to_string(id) +
                                            " (by cluster)"));
  EXPECT_TRUE(logs.contains("Database", "Took back a voice name from 5 segments in recording " + std::to_string(id)));
}

}  // namespace
}  // namespace murmory::db::testing
