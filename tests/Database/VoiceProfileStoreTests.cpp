// Voice profiles and samples: canonical name keys, the user's own profile, eviction, merging and
// the deletions that take empty profiles with them.
#include <limits>

#include "Database/VoiceProfileStore.h"
#include "MediaStoreTestSupport.h"

namespace murmory::db::testing {
namespace {

using Source = Manager::VoiceSampleSource;
using Track = Manager::VoiceSampleTrack;

class VoiceProfileStoreTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    for (int i = 0; i < 12; ++i) recordings_.push_back(addRecording("Call " + std::to_string(i)));
  }
  std::optional<std::int64_t> sample(std::int64_t profile, int recordingIndex, double seconds = 5,
                                     Source source = Source::roster, const std::string& model = "m1", int cap = 10,
                                     double at = 1000) {
    return db().addVoiceSample(profile, recordings_[recordingIndex], voiceEmbedding({1, 0}), seconds, source, "zoom",
                               model, cap, Track::call, std::nullopt, dateAt(at));
  }
  std::vector<std::int64_t> recordings_;
};

TEST_F(VoiceProfileStoreTest, CanonicallyEquivalentKeysFindOneProfile) {
  const std::string composed = "jos\xC3\xA9";     // é as one code point
  const std::string decomposed = "jose\xCC\x81";  // e + combining acute
  const auto id = db().upsertVoiceProfile("José", composed, dateAt(1));
  EXPECT_EQ(db().upsertVoiceProfile("Jose", decomposed, dateAt(2)), id);
  ASSERT_TRUE(db().voiceProfile(decomposed));
  EXPECT_EQ(db().voiceProfile(decomposed)->id, id);
  EXPECT_EQ(db().voiceProfile(composed)->name, "Jose");
  EXPECT_EQ(db().voiceProfiles().size(), 1u);
  // A key stored before keys were normalized is found too.
  exec("INSERT INTO voice_profiles (name, name_key, created_at, updated_at) VALUES ('Zoë', 'zo\x65\xCC\x88', 1, 1)");
  const auto legacy = scalar("SELECT id FROM voice_profiles WHERE name = 'Zoë'");
  EXPECT_EQ(db().upsertVoiceProfile("Zoë", "zo\xC3\xAB", dateAt(3)), legacy);
  expectDatabaseError(DatabaseErrorCode::invalidArgument, [&] { db().upsertVoiceProfile("X", "", dateAt(1)); });
  expectDatabaseError(DatabaseErrorCode::invalidArgument, [&] { db().upsertSelfVoiceProfile("X", "", dateAt(1)); });
  expectDatabaseError(DatabaseErrorCode::invalidArgument, [&] { db().renameVoiceProfile(id, "X", "", 10, dateAt(1)); });
}

TEST_F(VoiceProfileStoreTest, SelfProfileTakesTheKeyAndStaysUnique) {
  // Without a self profile, the named person's profile becomes the user's and keeps its samples.
  const auto ann = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  ASSERT_TRUE(sample(ann, 0));
  EXPECT_EQ(db().upsertSelfVoiceProfile("Ann", "ann", dateAt(2)), ann);
  EXPECT_TRUE(db().selfVoiceProfile()->isSelf);
  EXPECT_EQ(db().selfVoiceProfile()->sampleCount, 1);

  // With a self profile, another profile holding the key gives it up and stays.
  const auto me = db().upsertVoiceProfile("Me", "me", dateAt(3));
  EXPECT_EQ(db().upsertSelfVoiceProfile("Me", "me", dateAt(4)), ann);
  EXPECT_EQ(text("SELECT name_key FROM voice_profiles WHERE id = " + std::to_string(me)), "me#" + std::to_string(me));
  EXPECT_EQ(text("SELECT name_key FROM voice_profiles WHERE id = " + std::to_string(ann)), "me");
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_profiles WHERE is_self = 1"), 1);
  EXPECT_EQ(db().voiceProfiles().size(), 2u);
}

TEST_F(VoiceProfileStoreTest, SampleOfARecordingReplacesTheEarlierOneWhateverItsKind) {
  const auto ann = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  ASSERT_TRUE(sample(ann, 0, 5, Source::roster, "m1"));
  const auto second = db().addVoiceSample(ann, recordings_[0], voiceEmbedding({0, 1}),
                                          std::numeric_limits<double>::quiet_NaN(), Source::rename, std::nullopt, "m2",
                                          10, Track::mic, Manager::VoiceClip{3, 3}, dateAt(2));
  ASSERT_TRUE(second);
  const auto samples = db().voiceSamples(ann);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].id, *second);
  EXPECT_EQ(samples[0].speechSeconds, 0);  // not finite: stored as 0
  EXPECT_EQ(samples[0].track, Track::mic);
  EXPECT_FALSE(samples[0].clip);  // start equal to end reads as no clip
  EXPECT_EQ(samples[0].profileName, "Ann");
  EXPECT_EQ(db().voiceSamples(std::string("m2")).size(), 1u);
  EXPECT_TRUE(db().voiceSamples(std::string("m1")).empty());

  LogCapture logs;
  EXPECT_FALSE(db().addVoiceSample(ann, 98765, voiceEmbedding({1}), 1, Source::roster, std::nullopt, "m1", 10,
                                   Track::call, std::nullopt, dateAt(3)));
  EXPECT_FALSE(sample(424242, 1));
  EXPECT_TRUE(logs.contains("Database", "Voice sample not stored: recording 98765 or profile " + std::to_string(ann) +
                                            " is gone"));
}

TEST_F(VoiceProfileStoreTest, EvictionDropsTheOldestNonRenameSampleAndNeverTheNewOne) {
  const auto ann = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  ASSERT_TRUE(sample(ann, 0, 5, Source::rename, "m1", 10, 100));  // oldest, but a rename
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(sample(ann, i, 5, Source::roster, "m1", 10, 100 + i));
  LogCapture logs;
  const auto added = sample(ann, 10, 5, Source::roster, "m1", 10, 500);
  ASSERT_TRUE(added);
  const auto samples = db().voiceSamples(ann);
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_EQ(samples[0].source, Source::rename);
  EXPECT_EQ(samples[1].recordingId, recordings_[2]);  // the sample of recording 1 went
  EXPECT_TRUE(logs.contains("Database", "Voice sample " + std::to_string(*added) + " stored for profile " +
                                            std::to_string(ann) + " from recording " + std::to_string(recordings_[10]) +
                                            " (roster, call); 1 evicted"));
  // A cap below 1 counts as 1: only the new sample stays.
  const auto last = sample(ann, 11, 5, Source::roster, "m1", 0, 600);
  ASSERT_EQ(db().voiceSamples(ann).size(), 1u);
  EXPECT_EQ(db().voiceSamples(ann)[0].id, *last);
}

TEST_F(VoiceProfileStoreTest, MergeKeepsTheStrongerTwinAndMovesEverything) {
  const auto from = db().upsertVoiceProfile("Bob", "bob", dateAt(1));
  const auto into = db().upsertVoiceProfile("Robert", "robert", dateAt(1));
  ASSERT_TRUE(sample(from, 0, 9));
  const auto keptInto = sample(into, 1, 4);
  const auto tieFrom = sample(from, 1, 4);
  ASSERT_TRUE(sample(into, 0, 3));
  ASSERT_TRUE(tieFrom && keptInto);
  exec("INSERT INTO voice_rejections (recording_id, profile_id, created_at) VALUES (1, " + std::to_string(from) + ", 1)");
  exec("UPDATE voice_profiles SET is_self = 1 WHERE id = " + std::to_string(from));

  db().mergeVoiceProfiles(from, from, 10, dateAt(2));  // nothing
  db().mergeVoiceProfiles(from, 99999, 10, dateAt(2));  // nothing
  EXPECT_EQ(db().voiceProfiles().size(), 2u);

  LogCapture logs;
  db().mergeVoiceProfiles(from, into, 10, dateAt(3));
  EXPECT_TRUE(logs.contains("Database", "Voice profile " + std::to_string(from) + " merged into " + std::to_string(into)));
  const auto samples = db().voiceSamples(into);
  ASSERT_EQ(samples.size(), 2u);
  for (const auto& s : samples) {
    if (s.recordingId == recordings_[0]) {
      EXPECT_EQ(s.speechSeconds, 9);  // more speech wins
    } else {
      EXPECT_EQ(s.id, *keptInto);  // a tie keeps the target's
    }
  }
  const auto profiles = db().voiceProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].isSelf);
  EXPECT_EQ(scalar("SELECT profile_id FROM voice_rejections"), into);
}

TEST_F(VoiceProfileStoreTest, RenamingToATakenKeyMergesIntoTheOtherProfile) {
  const auto a = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  const auto b = db().upsertVoiceProfile("Anne", "anne", dateAt(1));
  ASSERT_TRUE(sample(a, 0));
  EXPECT_EQ(db().renameVoiceProfile(a, "Anne", "anne", 10, dateAt(2)), b);
  ASSERT_EQ(db().voiceProfiles().size(), 1u);
  EXPECT_EQ(db().voiceProfiles()[0].sampleCount, 1);
  LogCapture logs;
  EXPECT_EQ(db().renameVoiceProfile(b, "Annie", "annie", 10, dateAt(3)), b);
  EXPECT_EQ(db().voiceProfiles()[0].nameKey, "annie");
  EXPECT_TRUE(logs.contains("Database", "Voice profile " + std::to_string(b) + " renamed"));
}

TEST_F(VoiceProfileStoreTest, DeletionsTakeEmptyProfilesAndTheirRejections) {
  const auto ann = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  const auto bob = db().upsertVoiceProfile("Bob", "bob", dateAt(1));
  const auto annFirst = sample(ann, 0);
  const auto annSecond = sample(ann, 1);
  ASSERT_TRUE(sample(bob, 0));
  exec("INSERT INTO voice_rejections (recording_id, profile_id, created_at) VALUES (1, " + std::to_string(ann) + ", 1)");

  EXPECT_FALSE(db().deleteVoiceSample(*annFirst));
  EXPECT_FALSE(db().deleteVoiceSample(123456));
  EXPECT_TRUE(db().deleteVoiceSample(*annSecond));
  EXPECT_FALSE(db().voiceProfile("ann"));
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_rejections"), 0);

  // The deletion of a recording takes the samples and the profiles it empties.
  db().deleteRecording(recordings_[0]);
  EXPECT_FALSE(db().voiceProfile("bob"));

  const auto carl = db().upsertVoiceProfile("Carl", "carl", dateAt(1));
  ASSERT_TRUE(sample(carl, 2));
  db().removeVoiceSamples(carl, recordings_[2]);
  EXPECT_TRUE(db().voiceProfiles().empty());
}

TEST_F(VoiceProfileStoreTest, UnreadableSamplesAreStoredButNeverListed) {
  const auto ann = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  ASSERT_TRUE(db().addVoiceSample(ann, recordings_[0], std::vector<std::byte>(6), 1, Source::roster, std::nullopt, "m",
                                  10, Track::call, std::nullopt, dateAt(1)));
  ASSERT_TRUE(sample(ann, 1, 1, Source::roster, "m"));
  exec("UPDATE voice_samples SET source = 'remote' WHERE recording_id = " + std::to_string(recordings_[1]));
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_samples"), 2);
  EXPECT_TRUE(db().voiceSamples(std::string("m")).empty());
}

TEST_F(VoiceProfileStoreTest, UsageCountsSamplesAndVoiceNamedLines) {
  const auto ann = db().upsertVoiceProfile("Ann", "ann", dateAt(1));
  ASSERT_TRUE(sample(ann, 0, 4));
  ASSERT_TRUE(sample(ann, 1, 6));
  auto line = segment(0, "hello", "Ghost");
  line.nameSource = "voice";
  line.voiceProfileId = 777;  // a deleted profile still names lines
  db().saveTranscript(recordings_[3], "hello", std::nullopt, 1, {line});
  const auto usage = db().voiceProfileUsage();
  EXPECT_EQ(usage.at(ann), (Manager::VoiceProfileUsage{2, 10, 0}));
  EXPECT_EQ(usage.at(777), (Manager::VoiceProfileUsage{0, 0, 1}));
}

TEST(VoiceSampleValues, KindsRoundTripThroughTheirText) {
  for (auto source : Manager::allVoiceSampleSources) EXPECT_EQ(Manager::voiceSampleSource(Manager::rawValue(source)), source);
  for (auto track : Manager::allVoiceSampleTracks) EXPECT_EQ(Manager::voiceSampleTrack(Manager::rawValue(track)), track);
  EXPECT_EQ(Manager::rawValue(Source::micSelf), "mic_self");
  EXPECT_FALSE(Manager::voiceSampleSource("remote"));
}

}  // namespace
}  // namespace murmory::db::testing
