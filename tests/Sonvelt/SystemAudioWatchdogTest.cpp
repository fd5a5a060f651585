#include "Sonvelt/SystemAudioWatchdog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace murmory::sonvelt {
namespace {

using Decision = SystemAudioWatchdog::Decision;
using Reason = SystemAudioWatchdog::Reason;

TEST(SystemAudioWatchdogTest, RestartsAStreamSilentForTheStallThresholdThenBacksOff) {
  SystemAudioWatchdog watchdog;
  watchdog.start(100.0);
  for (double t : {101.0, 102.0, 103.0, 104.0}) EXPECT_EQ(watchdog.evaluate(t, std::nullopt), Decision::none()) << t;
  EXPECT_EQ(watchdog.evaluate(105.0, std::nullopt), Decision::restart(Reason::noBuffers, 5.0, 1));
  watchdog.restartFinished(105.0, true);
  // Stall measured from the finished restart: the next decision needs 5 s more and the 2 s backoff.
  EXPECT_EQ(watchdog.evaluate(107.0, std::nullopt), Decision::none());
  EXPECT_EQ(watchdog.evaluate(110.0, std::nullopt), Decision::restart(Reason::noBuffers, 5.0, 2));
}

TEST(SystemAudioWatchdogTest, AudioAfterAnAttemptResetsTheBackoff) {
  SystemAudioWatchdog watchdog;
  watchdog.start(140.0);
  ASSERT_EQ(watchdog.evaluate(150.0, std::nullopt).kind, Decision::Kind::restart);
  ASSERT_EQ(watchdog.evaluate(155.0, std::nullopt).kind, Decision::Kind::restart);  // 2 s backoff passed; next waits 5 s
  // Audio flowed at 200; it stalls again: the next restart waits only 2 s after the first one
  // (the attempts at 150 and 155 still count in the window).
  EXPECT_EQ(watchdog.evaluate(205.0, 200.0), Decision::restart(Reason::noBuffers, 5.0, 3));
  EXPECT_EQ(watchdog.evaluate(206.0, 200.0), Decision::none());
  EXPECT_EQ(watchdog.evaluate(207.0, 200.0), Decision::restart(Reason::noBuffers, 7.0, 4));
}

TEST(SystemAudioWatchdogTest, AStoppedStreamIsRestartedAtOnceUnlessAudioFlowedSinceTheLastAttempt) {
  SystemAudioWatchdog fresh;
  fresh.start(290.0);
  fresh.streamDidStop();
  EXPECT_EQ(fresh.evaluate(301.0, 300.0), Decision::restart(Reason::streamStopped, 1.0, 1));

  SystemAudioWatchdog earlier;
  earlier.start(200.0);
  ASSERT_EQ(earlier.evaluate(205.0, std::nullopt).kind, Decision::Kind::restart);
  earlier.restartFinished(206.0, true);
  earlier.streamDidStop();
  EXPECT_EQ(earlier.evaluate(301.0, 300.0), Decision::none());
  EXPECT_EQ(earlier.evaluate(305.0, 300.0), Decision::restart(Reason::noBuffers, 5.0, 1));
}

TEST(SystemAudioWatchdogTest, FailingRestartsHitTheWindowLimitOnceAndResumeWhenAnAttemptLeavesIt) {
  SystemAudioWatchdog watchdog;
  watchdog.start(0.0);
  watchdog.streamDidStop();  // at 9.5
  std::vector<double> restarts;
  std::vector<double> limits;
  for (int t = 10; t <= 70; ++t) {
    const Decision d = watchdog.evaluate(t, 9.0);
    if (d.kind == Decision::Kind::restart) {
      restarts.push_back(t);
      if (t == 70) {
        EXPECT_EQ(d.attempt, 4);
      }
      watchdog.restartFinished(t, false);
    } else if (d.kind == Decision::Kind::limitReached) {
      limits.push_back(t);
    }
  }
  EXPECT_EQ(restarts, (std::vector<double>{10, 12, 17, 27, 70}));
  EXPECT_EQ(limits, (std::vector<double>{28}));
  // After the restart at 70 the ladder is at its last step: 20 s.
  EXPECT_EQ(watchdog.evaluate(89, 9.0).kind, Decision::Kind::none);
}

TEST(SystemAudioWatchdogTest, AnAttemptExactlyOneWindowOldHasLeftTheWindow) {
  // Times whose difference is exactly the window although `now - window` rounds below the attempt.
  struct Case {
    double attempt;
    double later;
  };
  for (const Case c : {Case{0.3, 60.3}, Case{10.0, 70.0}, Case{0.7, 60.7}}) {
    SystemAudioWatchdogConfiguration configuration;
    configuration.maxAttemptsPerWindow = 1;
    configuration.retryBackoff = {};
    SystemAudioWatchdog watchdog(configuration);
    watchdog.start(0.0);
    watchdog.streamDidStop();
    ASSERT_EQ(watchdog.evaluate(c.attempt, std::nullopt).kind, Decision::Kind::restart) << c.attempt;
    watchdog.streamDidStop();
    EXPECT_EQ(watchdog.evaluate(c.later, std::nullopt).kind, Decision::Kind::restart) << c.attempt;
  }
}

TEST(SystemAudioWatchdogTest, AStoppedWatchdogIgnoresEventsAndStartsCleanAgain) {
  SystemAudioWatchdog watchdog;
  watchdog.start(0.0);
  ASSERT_EQ(watchdog.evaluate(5.0, std::nullopt).kind, Decision::Kind::restart);
  watchdog.stop();
  watchdog.streamDidStop();
  watchdog.restartFinished(6.0, false);
  EXPECT_EQ(watchdog.evaluate(100.0, std::nullopt), Decision::none());
  watchdog.start(200.0);
  EXPECT_EQ(watchdog.evaluate(201.0, std::nullopt), Decision::none());  // no stale error
  EXPECT_EQ(watchdog.evaluate(205.0, std::nullopt), Decision::restart(Reason::noBuffers, 5.0, 1));
}

TEST(SystemAudioWatchdogTest, AnEmptyBackoffAllowsARestartAtEveryCheck) {
  SystemAudioWatchdogConfiguration configuration;
  configuration.retryBackoff.clear();
  configuration.maxAttemptsPerWindow = 100;
  SystemAudioWatchdog watchdog(configuration);
  watchdog.start(0.0);
  for (int t = 5; t < 10; ++t) EXPECT_EQ(watchdog.evaluate(t, std::nullopt).kind, Decision::Kind::restart) << t;
}

TEST(SystemAudioSilenceTest, MakesZeroFilledBuffersOrNothing) {
  const auto silence = SystemAudioSilence::makeBuffer({48000, 2}, 2400, {100, 48000});
  ASSERT_TRUE(silence.has_value());
  EXPECT_EQ(silence->frameCount(), 2400);
  EXPECT_EQ(silence->presentationTime, (platform::MediaTime{100, 48000}));
  EXPECT_TRUE(std::all_of(silence->samples.begin(), silence->samples.end(), [](float v) { return v == 0.0f; }));
  EXPECT_FALSE(SystemAudioSilence::makeBuffer({48000, 2}, 0, {0, 1}).has_value());
  EXPECT_FALSE(SystemAudioSilence::makeBuffer({0, 2}, 10, {0, 1}).has_value());
  EXPECT_FALSE(SystemAudioSilence::makeBuffer({48000, 0}, 10, {0, 1}).has_value());
}

}  // namespace
}  // namespace murmory::sonvelt
