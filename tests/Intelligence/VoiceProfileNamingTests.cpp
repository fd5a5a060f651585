#include <gtest/gtest.h>

#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "VoiceDatabaseFixture.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::at;
using testing::e0;
using Speaker = TranscriptionEngine::Speaker;
using Segment = TranscriptionEngine::Segment;
using Voice = SpeakerDiarizationEngine::RemoteVoice;
const auto& standard = VoiceProfileConfiguration::standard;
const std::string model = "m";

Segment seg(Speaker speaker, double start = 0) {
  Segment s;
  s.start = start;
  s.end = start + 5;
  s.text = "words";
  s.speaker = std::move(speaker);
  s.confidence = 0.75f;
  s.diarizationCluster = 4;
  return s;
}
VoiceProfileMatcher::Profile profile(std::int64_t id, std::string name, std::string key, std::vector<float> e,
                                     VoiceSampleTrack track = VoiceSampleTrack::call) {
  return {id, std::move(name), std::move(key), {{std::move(e), model, track}}, false};
}

VoiceProfileNaming::Outcome name(const std::vector<Segment>& segments, const std::vector<Voice>& voices,
                                 const std::vector<Voice>& room, const std::vector<VoiceProfileMatcher::Profile>& profiles,
                                 std::vector<std::string> userNames = {}, std::vector<std::string> roster = {}) {
  return VoiceProfileNaming::name(segments, voices, room, profiles, userNames, roster, model, standard);
}

TEST(VoiceProfileNaming, NamesOnlyNumberedSpeakersAndCopiesTheRest) {
  std::vector<Segment> segments{seg(Speaker::remote(0)), seg(Speaker::user(), 5), seg(Speaker::remote(1), 10)};
  auto outcome = name(segments, {{0, e0(), 30}, {1, at(0.1), 30}}, {}, {profile(9, "Dana Reyes", "dana reyes", e0())});
  ASSERT_EQ(outcome.matches.size(), 1u);
  EXPECT_EQ(outcome.matches.at(0).profileId, 9);
  Segment expected = segments[0];
  expected.speaker = Speaker::custom("Dana Reyes");
  expected.nameSource = TranscriptionEngine::NameSource::voice;
  expected.voiceProfileId = 9;
  expected.voiceCluster = 0;
  EXPECT_EQ(outcome.segments, (std::vector<Segment>{expected, segments[1], segments[2]}));
}

TEST(VoiceProfileNaming, NothingOfferedOrTakenTwice) {
  auto dana = profile(9, "Dana Reyes", "dana reyes", e0());
  // Only named lines: nothing offered even with voices.
  std::vector<Segment> named{seg(Speaker::custom("Eli")), seg(Speaker::user()), seg(Speaker::unknown())};
  auto none = name(named, {{0, e0(), 30}}, {}, {dana});
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.segments, named);
  // A voice whose index no line carries is never named.
  EXPECT_TRUE(name({seg(Speaker::remote(1))}, {{0, e0(), 30}}, {}, {dana}).matches.empty());
  // A name already on a line is not offered again.
  EXPECT_TRUE(name({seg(Speaker::remote(0)), seg(Speaker::custom("dana  REYES"))}, {{0, e0(), 30}}, {}, {dana}).matches.empty());
  // The user's names are never given to a remote voice.
  EXPECT_TRUE(name({seg(Speaker::remote(0))}, {{0, e0(), 30}}, {}, {dana}, {"Dana Reyes"}).matches.empty());
  EXPECT_TRUE(name({seg(Speaker::remote(0))}, {{0, e0(), 30}}, {}, {profile(3, "You", "you", e0())}).matches.empty());
}

TEST(VoiceProfileNaming, RoomVoicesAreNamedLikeCallVoices) {
  auto outcome = name({seg(Speaker::remote(2))}, {}, {{2, e0(), 30}},
                      {profile(9, "Dana", "dana", e0(), VoiceSampleTrack::mic)});
  ASSERT_TRUE(outcome.matches.contains(2));
  EXPECT_EQ(outcome.segments[0].voiceCluster, 2);
  EXPECT_EQ(outcome.segments[0].speaker, Speaker::custom("Dana"));
}

class DatabaseVoiceProfileLibraryTest : public testing::VoiceDatabaseTest {};

TEST_F(DatabaseVoiceProfileLibraryTest, ReturnsUsableSamplesOfTheModelInStoreOrder) {
  auto r1 = recording(), r2 = recording(), r3 = recording();
  const std::string modelId(VoiceEmbedding::modelId);
  auto dana = profileWithSample("Dana", "dana", r1, {3, 4});
  profileWithSample("Dana", "dana", r2, {0, 2});
  profileWithSample("Dana", "dana", r3, {1, 0});
  profileWithSample("Zero", "zero", r1, {0, 0});
  profileWithSample("Other", "other", r1, {1, 0}, VoiceSampleTrack::call, "another-model");
  // A blob that does not decode (odd length) is skipped.
  auto bad = database->upsertVoiceProfile("Bad", "bad", platform::Date{});
  database->addVoiceSample(bad, r1, std::vector<std::byte>(6), 20, db::DatabaseManager::VoiceSampleSource::roster,
                           std::nullopt, modelId, 10, VoiceSampleTrack::call, std::nullopt, platform::Date{});
  DatabaseVoiceProfileLibrary library(database);
  auto profiles = library.voiceProfiles(modelId);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].id, dana);
  ASSERT_EQ(profiles[0].samples.size(), 3u);
  EXPECT_EQ(profiles[0].samples[0].embedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(profiles[0].samples[1].embedding, (std::vector<float>{0, 1}));
}

TEST_F(DatabaseVoiceProfileLibraryTest, StoreErrorReachesTheCaller) {
  database->closeForTesting();
  DatabaseVoiceProfileLibrary library(database);
  EXPECT_THROW(library.voiceProfiles("m"), db::DatabaseError);
}

}  // namespace
}  // namespace murmory::ai
