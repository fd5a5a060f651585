#include <gtest/gtest.h>

#include "Intelligence/VoiceProfiles/MeetingRosterTimeline.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceRelabelPlanner.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::at;
using testing::e0;
using P = VoiceRelabelPlanner;
using Action = P::ClusterDecision::Action;
using Segment = db::DatabaseManager::TranscriptSegment;
using Kind = db::DatabaseManager::VoiceClusterKind;
const auto& standard = VoiceProfileConfiguration::standard;
const std::string model = "m";

Segment seg(std::int64_t id, std::string speaker, std::optional<std::string> speakerId,
            std::optional<std::string> source = std::nullopt, std::optional<std::int64_t> profile = std::nullopt) {
  auto s = testing::line(id, id + 1, std::move(speaker), std::move(speakerId), std::move(source));
  s.id = id;
  s.voiceProfileId = profile;
  return s;
}
P::Voice voice(std::string key, std::vector<float> centroid, Kind kind = Kind::diarizer) {
  return {std::move(key), VoiceSampleTrack::call, std::move(centroid), 30, kind};
}
VoiceProfileMatcher::Profile profile(std::int64_t id, std::string name, std::vector<float> e, bool isSelf = false) {
  auto key = *RosterNameNormalizer::nameKey(name);
  return {id, std::move(name), key, {{std::move(e), model, VoiceSampleTrack::call}}, isSelf};
}
P::Plan plan(const std::vector<Segment>& lines, const std::vector<P::Voice>& voices,
             const std::vector<VoiceProfileMatcher::Profile>& profiles, std::vector<P::Rejection> rejections = {},
             std::vector<std::string> userNames = {}) {
  std::map<std::int64_t, std::string> existing;
  for (const auto& p : profiles) existing[p.id] = p.name;
  return P::plan(lines, voices, profiles, existing, rejections, userNames, model, standard);
}

TEST(VoiceRelabelPlanner, KeysLabelsAndTargets) {
  EXPECT_EQ(P::clusterKey(seg(1, "Speaker 1", "remote_0")), "remote_0");
  EXPECT_EQ(P::clusterKey(seg(1, "Ana Ruiz", "remote_0", "voice")), "remote_0");
  EXPECT_EQ(P::clusterKey(seg(1, "Ana Ruiz", std::nullopt, "llm")), "llm:ana ruiz");
  EXPECT_EQ(P::clusterKey(seg(1, "Ana Ruiz", "remote_0", "roster")), std::nullopt);
  EXPECT_EQ(P::clusterKey(seg(1, "Ana", "x", std::nullopt)), std::nullopt);
  EXPECT_EQ(P::label("remote_0"), "Speaker 1");
  EXPECT_EQ(P::label("room_2"), "Speaker 3");
  EXPECT_EQ(P::label("llm:ana"), std::nullopt);
  EXPECT_EQ(P::label("remote_"), std::nullopt);
  EXPECT_EQ(P::label("remote_-1"), std::nullopt);
  EXPECT_EQ(P::label("remote_9223372036854775806"), "Speaker 9223372036854775807");
  EXPECT_EQ(P::label("remote_9223372036854775807"), std::nullopt);  // n + 1 would overflow
  EXPECT_EQ(P::label("remote_99999999999999999999"), std::nullopt);
  EXPECT_EQ(P::action("kept"), Action::kept);
  EXPECT_EQ(P::action("Kept"), std::nullopt);
  auto withFallback = seg(1, "Ana", "remote_3", "voice");
  withFallback.fallbackSpeaker = "Bo Li";
  EXPECT_EQ(P::revertTarget(withFallback, "remote_3", {}), (P::RevertTarget{"Bo Li", "llm"}));
  EXPECT_EQ(P::revertTarget(withFallback, "remote_3", {"bo li"}), (P::RevertTarget{"Speaker 4", std::nullopt}));
  EXPECT_EQ(P::revertTarget(seg(1, "Ana", "Bo Li", "voice"), "llm:ana", {}), (P::RevertTarget{"Bo Li", "llm"}));
}

TEST(VoiceRelabelPlanner, ClaimedClustersAndExcludedNames) {
  EXPECT_EQ(plan({seg(1, "Ana", "remote_0", "roster"), seg(2, "Bo", "remote_1", "user")}, {voice("remote_0", e0())},
                 {profile(5, "Cy", e0())}),
            P::Plan{});
  // remote_2 has one line the user named "Ana": the cluster is left alone and Ana is taken.
  auto p = plan({seg(1, "Speaker 3", "remote_2"), seg(2, "Ana", "remote_2", "user"), seg(3, "Speaker 1", "remote_0")},
                {voice("remote_2", e0()), voice("remote_0", e0())}, {profile(5, "Ana", e0())});
  ASSERT_EQ(p.decisions.size(), 1u);
  EXPECT_EQ(p.decisions[0].key, "remote_0");
  EXPECT_TRUE(p.changes.empty());
}

TEST(VoiceRelabelPlanner, KeyOrderIsPlainTextOrder) {
  auto p = plan({seg(1, "Speaker 3", "remote_2"), seg(2, "Speaker 11", "remote_10")},
                {voice("remote_2", at(0.1)), voice("remote_10", e0())}, {profile(5, "Ana", e0())});
  ASSERT_EQ(p.decisions.size(), 2u);
  EXPECT_EQ(p.decisions[0].key, "remote_10");
  EXPECT_EQ(p.decisions[0].action, Action::named);
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0].segmentId, 2);
  EXPECT_EQ(p.changes[0].speaker, "Ana");
  EXPECT_EQ(p.changes[0].nameSource, "voice");
}

TEST(VoiceRelabelPlanner, HysteresisGates) {
  struct Case {
    double score;
    bool named;  // lines already carry the profile
    Kind kind;
    bool decided;
  };
  const Case cases[] = {
      {0.47, true, Kind::diarizer, true},  {0.47, false, Kind::diarizer, false}, {0.56, false, Kind::diarizer, true},
      {0.54, false, Kind::diarizer, false}, {0.51, true, Kind::spans, true},     {0.49, true, Kind::spans, false},
      {0.61, false, Kind::spans, true},    {0.59, false, Kind::spans, false},
  };
  for (const auto& c : cases) {
    auto line = c.named ? seg(1, "Ana", "remote_0", "voice", 5) : seg(1, "Speaker 1", "remote_0");
    auto p = plan({line}, {voice("remote_0", at(c.score), c.kind)}, {profile(5, "Ana", e0())});
    ASSERT_EQ(p.decisions.size(), 1u);
    bool decided = p.decisions[0].profileId == 5;
    EXPECT_EQ(decided, c.decided) << c.score << " named " << c.named;
  }
}

TEST(VoiceRelabelPlanner, RejectionsBlockByEmbeddingOrKey) {
  auto rejection = [](double c) { return P::Rejection{5, std::nullopt, at(c)}; };
  auto line = seg(1, "Speaker 1", "remote_0");
  // The rejection's embedding at 0.86 from the centroid blocks; at 0.84 it does not.
  EXPECT_TRUE(plan({line}, {voice("remote_0", e0())}, {profile(5, "Ana", e0())}, {rejection(0.86)}).changes.empty());
  EXPECT_FALSE(plan({line}, {voice("remote_0", e0())}, {profile(5, "Ana", e0())}, {rejection(0.84)}).changes.empty());
  EXPECT_TRUE(plan({line}, {voice("remote_0", e0())}, {profile(5, "Ana", e0())}, {{5, "remote_0", std::nullopt}}).changes.empty());
  db::DatabaseManager::VoiceRejectionRow row{1, 1, 5, "remote_3", VoiceEmbedding::encode(e0()), "other-model"};
  EXPECT_EQ(P::Rejection::fromRow(row, model), (P::Rejection{5, "remote_3", std::nullopt}));
  row.modelId = model;
  EXPECT_EQ(P::Rejection::fromRow(row, model).embedding, e0());
}

TEST(VoiceRelabelPlanner, DeletedOrSelfProfilesAreReverted) {
  auto fallback = seg(1, "Ana", "remote_3", "voice", 9);
  fallback.fallbackSpeaker = "Bo Li";
  auto plain = seg(2, "Ana", "remote_3", "voice", 9);
  auto llm = seg(3, "Ana", "Cy Ng", "voice", 9);
  llm.speakerId = "Cy Ng";
  auto p = plan({fallback, plain}, {}, {});
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_EQ(p.changes[0].speaker, "Bo Li");
  EXPECT_EQ(p.changes[0].nameSource, "llm");
  EXPECT_EQ(p.changes[1].speaker, "Speaker 4");
  EXPECT_EQ(p.changes[1].nameSource, std::nullopt);
  EXPECT_EQ(p.decisions[0].action, Action::reverted);
  // The user's own profile is never proposed; its voice-named cluster reverts.
  auto self = plan({seg(1, "Robin", "remote_0", "voice", 5)}, {voice("remote_0", e0())}, {profile(5, "Robin", e0(), true)});
  ASSERT_EQ(self.changes.size(), 1u);
  EXPECT_EQ(self.changes[0].speaker, "Speaker 1");
}

TEST(VoiceRelabelPlanner, LanguageModelNamesGiveWayToAVoiceName) {
  auto p = plan({seg(1, "Speaker 2", "remote_1"), seg(2, "Ana", "remote_3", "llm"), seg(3, "Ana", "remote_1", "llm")},
                {voice("remote_1", e0())}, {profile(5, "Ana", e0())});
  ASSERT_EQ(p.changes.size(), 3u);
  EXPECT_EQ(p.changes[0].segmentId, 1);
  EXPECT_EQ(p.changes[0].fallbackSpeaker, std::nullopt);
  EXPECT_EQ(p.changes[1].segmentId, 3);  // named by voice now, its old name kept as fallback
  EXPECT_EQ(p.changes[1].fallbackSpeaker, "Ana");
  EXPECT_EQ(p.changes[2].segmentId, 2);  // remote_3's language-model "Ana" goes back to its label
  EXPECT_EQ(p.changes[2].speaker, "Speaker 4");
  EXPECT_EQ(p.changes[2].nameSource, std::nullopt);
}

TEST(VoiceRelabelPlanner, RenamedProfileAndKeptWithoutScore) {
  std::map<std::int64_t, std::string> anna{{5, "Anna"}};
  auto line = seg(1, "Ana", "remote_0", "voice", 5);
  line.voiceScore = 0.61;
  auto p = P::plan({line}, {}, {profile(5, "Anna", e0())}, anna, {}, {}, model, standard);
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0].speaker, "Anna");
  EXPECT_EQ(p.changes[0].voiceScore, 0.61);
  EXPECT_EQ(p.decisions[0].action, Action::kept);
  auto done = seg(1, "Anna", "remote_0", "voice", 5);
  auto q = P::plan({done}, {}, {profile(5, "Anna", e0())}, anna, {}, {}, model, standard);
  EXPECT_TRUE(q.changes.empty());
  EXPECT_EQ(q.decisions[0].action, Action::unchanged);
}

}  // namespace
}  // namespace murmory::ai
