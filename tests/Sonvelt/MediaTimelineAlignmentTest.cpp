#include "Sonvelt/MediaTimelineAlignment.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Sonvelt/AudioWriter.h"
#include "Sonvelt/MediaMuxer.h"
#include "Sonvelt/RecordingRecoveryDecision.h"
#include "Sonvelt/VideoWriter.h"
#include "MediaTestSupport.h"
#include "Platform/FileUtil.h"
#include "support/CaseNames.h"
#include "support/LogCapture.h"

namespace murmory::sonvelt {
namespace {

using ::murmory::testing::PrintTo;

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

TEST(AlignmentRecordKeeperTest, StoresOnceBothOriginsAreKnownThenAgainAtStop) {
  const MediaTime a{10'000, 1000};
  const MediaTime v{10'350, 1000};
  struct Case {
    bool audioFirst;
    bool storeFails;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    std::vector<double> stored;
    AlignmentRecordKeeper keeper("/nonexistent/Call_video.mov", [&](double lead, const std::filesystem::path& url) {
      EXPECT_EQ(url, "/nonexistent/Call_video.mov");
      if (c.storeFails) throw std::runtime_error("read-only file system");
      stored.push_back(lead);
    });
    auto first = c.audioFirst ? keeper.audioOriginKnown(a) : keeper.videoOriginKnown(v);
    EXPECT_FALSE(first);  // one origin alone is no lead
    EXPECT_TRUE(stored.empty());
    auto second = c.audioFirst ? keeper.videoOriginKnown(v) : keeper.audioOriginKnown(a);
    if (c.storeFails) {
      EXPECT_FALSE(second);
      continue;
    }
    EXPECT_EQ(second, std::optional<double>(0.35));
    EXPECT_EQ(stored, (std::vector<double>{0.35}));
    EXPECT_FALSE(keeper.videoOriginKnown(v));  // already stored
    EXPECT_EQ(stored.size(), 1u);
  }
  // At stop the final origins win; with none the start dates do. A video that is gone gets none.
  std::vector<double> stored;
  AlignmentRecordKeeper keeper("/nonexistent/Call_video.mov", [&](double lead, const std::filesystem::path&) {
    stored.push_back(lead);
  });
  const auto t0 = platform::dateFromSecondsSince1970(1'700'000'000);
  const auto t2 = platform::dateFromSecondsSince1970(1'700'000'002);
  EXPECT_EQ(keeper.finish(std::nullopt, std::nullopt, t0, t2), (Resolved{2.0, Source::wallClock}));
  EXPECT_TRUE(stored.empty());
}

// The video's name is the meeting's title, and a failed store's message names its path.
TEST(AlignmentRecordKeeperTest, AFailedStoreLogsNoTitleOrPath) {
  murmory::testing::LogCapture logs;
  const std::filesystem::path video = "/home/ann/Recordings/Layoffs with Jane_video.mov";
  AlignmentRecordKeeper keeper(video, [&](double, const std::filesystem::path& url) {
    throw platform::FileError(platform::FileErrorCode::permissionDenied, "Cannot write " + url.string(), EACCES);
  });
  EXPECT_FALSE(keeper.audioOriginKnown(MediaTime{10'000, 1000}));
  EXPECT_FALSE(keeper.videoOriginKnown(MediaTime{10'350, 1000}));
  keeper.finish(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.message.find("Jane"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("/home/ann"), std::string::npos) << record.message;
  }
  EXPECT_EQ(records.front().message,
            "Could not store the alignment record of <private>: FileError code 3 (Permission denied)");
}

// A recording process killed with SIGKILL (no destructor, no stop) still leaves its lead on the
// video, and launch recovery muxes the pair with it.
TEST(AlignmentRecordKeeperTest, AKilledRecordingIsRecoveredWithItsLead) {
  murmory::testing::TempFolder folder;
  const std::filesystem::path audio = folder.path() / "Killed.mov";
  const std::filesystem::path video = folder.path() / "Killed_video.mov";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto nanoseconds = std::make_shared<std::atomic<std::int64_t>>(5'000'000'000'000LL);
    auto clock = [nanoseconds] { return MediaTime{nanoseconds->load(), 1'000'000'000}; };
    AudioWriter audioWriter(SystemAudioWatchdogConfiguration::standard, clock);
    VideoWriter videoWriter(clock);
    audioWriter.configure(audio, 48000);
    videoWriter.configure(video, 64, 48, 30, 200'000, false);
    if (!audioWriter.startWriting() || !videoWriter.startWriting()) _exit(3);
    AlignmentRecordKeeper keeper(video);
    const MediaTime origin = *audioWriter.sessionStartTime();
    keeper.audioOriginKnown(origin);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 3 / 2, 128);
    for (int tick = 1; tick <= 1200; ++tick) {  // 12 s in 10 ms steps; video from 0.5 s
      *nanoseconds += 10'000'000;
      const double t = tick * 0.01;
      for (int channels : {1, 2}) {
        AudioSampleBuffer buffer;
        buffer.format = {48000, channels};
        buffer.presentationTime = origin + MediaTime::fromSeconds(t - 0.01, 48000);
        buffer.samples.assign(static_cast<std::size_t>(480 * channels), 0.05f);
        channels == 1 ? audioWriter.appendMicrophoneAudio(buffer) : audioWriter.appendSystemAudio(buffer);
      }
      if (t >= 0.5 && tick % 3 == 0) {
        videoWriter.writeVideoFrame(VideoFrame{64, 48, origin + MediaTime::fromSeconds(t, 1000), pixels});
        if (auto start = videoWriter.videoStartTime()) keeper.videoOriginKnown(*start);
      }
    }
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  MediaMuxer muxer;
  const auto lead = muxer.readAlignmentMetadata(video);
  ASSERT_TRUE(lead) << "the record was written while recording";
  EXPECT_NEAR(*lead, 0.51, 0.011);
  const auto decision = RecordingRecoveryDecision::decision(muxer.inspectPlaybackAsset(video), lead);
  ASSERT_EQ(decision.kind, RecordingRecoveryDecision::Kind::repairMissingAudio);
  const auto result = muxer.muxInPlace(video, audio, decision.audioLeadTime);
  EXPECT_GT(result.duration, 4.0);
  EXPECT_EQ(muxer.inspectPlaybackAsset(video), PlaybackAssetInspection::validMuxed());
  EXPECT_FALSE(muxer.readAlignmentMetadata(video));
}

}  // namespace
}  // namespace murmory::sonvelt
