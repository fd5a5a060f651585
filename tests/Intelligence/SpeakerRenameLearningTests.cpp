#include <gtest/gtest.h>

#include "VoiceLearnerFixture.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::e0;
using testing::line;
using testing::trackSpec;
using Segment = db::DatabaseManager::TranscriptSegment;

class SpeakerRenameLearningTest : public testing::VoiceLearnerTest {
 protected:
  // A recording whose remote lines show `speaker`, named by `source`, all remote speech.
  std::int64_t callWith(const std::string& speaker, std::optional<std::string> source,
                        std::optional<std::int64_t> voiceProfileId = std::nullopt, std::optional<int> channel = 1,
                        std::string speakerId = "remote_0") {
    auto id = recording();
    std::vector<Segment> lines;
    for (int i = 0; i < 4; ++i) {
      auto l = line(i * 10.0, i * 10.0 + 5, speaker, speakerId, source, channel);
      l.voiceProfileId = voiceProfileId;
      lines.push_back(l);
    }
    transcript(id, lines);
    reader->set(pathOf(id), trackSpec(channel == 0 ? micLevels() : callLevels()));
    return id;
  }
  void rename(std::int64_t id, const std::string& from, const std::string& to) {
    renameSpeaker(*learner, id, from, to);
    drain();
    settle();
  }
};

TEST_F(SpeakerRenameLearningTest, RosterNameOverwrittenTakesTheSampleBackAndLearnsTheNewName) {
  testing::LogCapture log;
  auto id = callWith("Dana Reyes", "roster");
  auto dana = profileWithSample("Dana Reyes", "dana reyes", id, e0());
  rename(id, "Dana Reyes", "Eli Moss");
  EXPECT_FALSE(database->voiceProfile("dana reyes"));  // its only sample went, so the profile went
  auto eli = database->voiceProfile("eli moss");
  ASSERT_TRUE(eli);
  auto samples = database->voiceSamples(eli->id);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].source, db::DatabaseManager::VoiceSampleSource::rename);
  EXPECT_EQ(profileChanges.load(), 2);  // the correction, then the stored sample
  EXPECT_TRUE(log.mentions("Voice learning: rename took recording " + std::to_string(id) + "'s sample from profile " +
                           std::to_string(dana)));
  EXPECT_EQ(database->getSegments(database->getTranscript(id)->id)[0].speaker, "Eli Moss");
}

TEST_F(SpeakerRenameLearningTest, SameKeyAsTheOldLabelCorrectsNothing) {
  auto id = callWith("Dana Reyes", "roster");
  profileWithSample("Dana Reyes", "dana reyes", id, e0());
  rename(id, "Dana Reyes", "dana  reyes");
  ASSERT_TRUE(database->voiceProfile("dana reyes"));
}

TEST_F(SpeakerRenameLearningTest, VoiceNamedLinesLoseOnlyAnotherProfilesSample) {
  auto other = recording();
  auto idA = callWith("Finn", "voice", std::nullopt);
  auto finn = profileWithSample("Finn", "finn", idA, e0());
  profileWithSample("Finn", "finn", other, e0());
  // Lines named by voice after Finn, renamed to Gus: Finn loses this recording's sample.
  auto id = callWith("Finn", "voice", finn);
  profileWithSample("Finn", "finn", id, e0());
  rename(id, "Finn", "Gus");
  EXPECT_EQ(database->voiceSamples(finn).size(), 2u);
  for (const auto& s : database->voiceSamples(finn)) EXPECT_NE(s.recordingId, id);
  // Lines named by voice after a profile that already has the new key keep its sample.
  auto gus = database->voiceProfile("gus");
  ASSERT_TRUE(gus);
  auto id2 = callWith("Gus", "voice", gus->id);
  rename(id2, "Gus", "gus");
  bool kept = false;
  for (const auto& s : database->voiceSamples(gus->id)) kept = kept || s.recordingId == id2;
  EXPECT_TRUE(kept);
}

TEST_F(SpeakerRenameLearningTest, CorrectionRunsButNothingIsLearnedWhenLearningIsBarred) {
  struct Case {
    const char* what;
    std::string newName;
    bool allowed;
    std::optional<int> channel;
  };
  const Case cases[] = {
      {"blank name", "  ", true, 1},
      {"the user's own name", "robin  vale", true, 1},
      {"switch off", "Eli Moss", false, 1},
      {"every line on the microphone", "Eli Moss", true, 0},
  };
  for (const auto& c : cases) {
    allowed = c.allowed;
    auto id = callWith("Dana Reyes", "roster", std::nullopt, c.channel);
    profileWithSample("Dana Reyes", "dana reyes", id, e0());
    rename(id, "Dana Reyes", c.newName);
    EXPECT_FALSE(database->voiceProfile("dana reyes")) << c.what;
    EXPECT_FALSE(database->voiceProfile("eli moss")) << c.what;
    EXPECT_FALSE(reader->waitFor("open:" + pathOf(id).filename().string(), std::chrono::seconds(0))) << c.what;
  }
}

TEST_F(SpeakerRenameLearningTest, RoomRenameLearnsFromTheMicrophone) {
  testing::LogCapture log;
  auto id = callWith("Speaker 2", std::nullopt, std::nullopt, 0, "room_1");
  rename(id, "Speaker 2", "Hana");
  ASSERT_TRUE(database->voiceProfile("hana"));
  EXPECT_EQ(database->voiceSamples(database->voiceProfile("hana")->id)[0].track, VoiceSampleTrack::mic);
  EXPECT_TRUE(reader->waitFor("embed:" + pathOf(id).filename().string() + ":4:mic", std::chrono::seconds(0)));
  // Too little clean speech names the track in its log line.
  auto quiet = callWith("Speaker 3", std::nullopt, std::nullopt, 0, "room_2");
  reader->set(pathOf(quiet), trackSpec(callLevels()));
  rename(quiet, "Speaker 3", "Ida");
  EXPECT_TRUE(log.mentions("Voice learning: rename in recording " + std::to_string(quiet) +
                           " has too little clean mic-track speech (0 spans)"));
}

TEST_F(SpeakerRenameLearningTest, UnlikeVoiceIsRejectedForTheNewName) {
  auto first = callWith("Speaker 1", std::nullopt);
  profileWithSample("Jo", "jo", recording(), {0, 1, 0, 0});
  rename(first, "Speaker 1", "Jo");
  EXPECT_EQ(database->voiceSamples(database->voiceProfile("jo")->id).size(), 1u);
}

}  // namespace
}  // namespace murmory::ai
