#include "Sonvelt/MediaTimelineAlignment.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Sonvelt/RecordingRecoveryDecision.h"

namespace murmory::sonvelt {
namespace {

using platform::MediaTime;
using Source = MediaTimelineAlignment::LeadTimeSource;
using Resolved = MediaTimelineAlignment::ResolvedLead;

TEST(MediaTimelineAlignmentTest, ResolvesFromHostClockThenWallClockThenNothing) {
  const auto t0 = platform::dateFromSecondsSince1970(1'700'000'000);
  const auto t2 = platform::dateFromSecondsSince1970(1'700'000'002);
  const MediaTime a{10'000, 1000};
  const MediaTime v{10'350, 1000};
  EXPECT_EQ(MediaTimelineAlignment::resolvedAudioLeadTime(a, v, t0, t2), (Resolved{0.35, Source::hostClock}));
  EXPECT_EQ(MediaTimelineAlignment::resolvedAudioLeadTime(v, a, t0, t2), (Resolved{0.0, Source::hostClock}));
  EXPECT_EQ(MediaTimelineAlignment::resolvedAudioLeadTime(a, std::nullopt, t0, t2), (Resolved{2.0, Source::wallClock}));
  EXPECT_EQ(MediaTimelineAlignment::resolvedAudioLeadTime(MediaTime::invalid(), v, t2, t0), (Resolved{0.0, Source::wallClock}));
  EXPECT_EQ(MediaTimelineAlignment::resolvedAudioLeadTime(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            (Resolved{0.0, Source::none}));
  EXPECT_FALSE(MediaTimelineAlignment::audioLeadTime(std::nullopt, v).has_value());
  EXPECT_EQ(MediaTimelineAlignment::audioLeadTime(a, v), std::optional<double>(0.35));
  // Exact: origins in different timescales still give the exact difference.
  EXPECT_EQ(MediaTimelineAlignment::audioLeadTime(MediaTime{480000, 48000}, MediaTime{10'250'000'000, 1'000'000'000}),
            std::optional<double>(0.25));
}

TEST(MediaTimelineAlignmentTest, SourceRawValuesRoundTrip) {
  for (Source s : {Source::hostClock, Source::wallClock, Source::none}) {
    EXPECT_EQ(MediaTimelineAlignment::sourceFromRawValue(MediaTimelineAlignment::rawValue(s)), s);
  }
  EXPECT_FALSE(MediaTimelineAlignment::sourceFromRawValue("HostClock").has_value());
}

struct DecisionCase {
  const char* name;
  PlaybackAssetInspection inspection;
  std::optional<double> lead;
  RecordingRecoveryDecision expected;
};

RecordingRecoveryDecision repair(double lead) {
  return {RecordingRecoveryDecision::Kind::repairMissingAudio, lead, 0, 0};
}
RecordingRecoveryDecision skip(RecordingRecoveryDecision::Kind kind, int v = 0, int a = 0) { return {kind, 0, v, a}; }

class RecordingRecoveryDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(RecordingRecoveryDecisionTest, JoinsInspectionAndStoredLead) {
  const auto& c = GetParam();
  EXPECT_EQ(RecordingRecoveryDecision::decision(c.inspection, c.lead), c.expected);
}

using K = RecordingRecoveryDecision::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, RecordingRecoveryDecisionTest,
    ::testing::Values(
        DecisionCase{"missingAudioWithLead", PlaybackAssetInspection::missingAudio(), 1.25, repair(1.25)},
        DecisionCase{"missingAudioWithZero", PlaybackAssetInspection::missingAudio(), 0.0, repair(0)},
        DecisionCase{"missingAudioWithoutLead", PlaybackAssetInspection::missingAudio(), std::nullopt, skip(K::skipMissingAlignmentMetadata)},
        DecisionCase{"missingAudioNegative", PlaybackAssetInspection::missingAudio(), -0.5, skip(K::skipMissingAlignmentMetadata)},
        DecisionCase{"missingAudioNaN", PlaybackAssetInspection::missingAudio(), NAN, skip(K::skipMissingAlignmentMetadata)},
        DecisionCase{"missingAudioInfinite", PlaybackAssetInspection::missingAudio(), INFINITY, skip(K::skipMissingAlignmentMetadata)},
        DecisionCase{"validMuxedWithLead", PlaybackAssetInspection::validMuxed(), 1.0, skip(K::skipValidMuxed)},
        DecisionCase{"validMuxedWithoutLead", PlaybackAssetInspection::validMuxed(), std::nullopt, skip(K::skipValidMuxed)},
        DecisionCase{"invalidLayout", PlaybackAssetInspection::invalidTrackLayout(0, 2), 1.0, skip(K::skipInvalidLayout, 0, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingRecoveryDecisionEqualityTest, ComparesThePayload) {
  EXPECT_EQ(repair(1.0), repair(1.0));
  EXPECT_NE(repair(1.0), repair(1.5));
  EXPECT_NE(skip(K::skipInvalidLayout, 1, 2), skip(K::skipInvalidLayout, 0, 2));
}

}  // namespace
}  // namespace murmory::sonvelt
