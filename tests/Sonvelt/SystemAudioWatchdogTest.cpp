#include "Sonvelt/SystemAudioWatchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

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

// A sound server that goes away and comes back, again and again within a minute, checked every
// tenth of a second as the engine does while it waits: each restart tried while the server is away
// is taken back, the stream comes back at the first check that finds the server answering, and no
// number of returns reaches the limit. The fixtures are the restarts users met (four of 2.3 s, 6 s
// apart; one of 8 s and one of 2 s 12 s later); the rest are drawn with a fixed seed.
TEST(SystemAudioWatchdogTest, ASoundServerThatComesBackIsReconnectedAtOnceHoweverOftenItWent) {
  struct Outage {
    double at, length;
  };
  std::vector<std::vector<Outage>> plans{{{10, 2.3}, {18.3, 2.3}, {26.6, 2.3}, {34.9, 2.3}},
                                         {{10, 8}, {30, 2}}};
  std::mt19937 random(87);
  for (int plan = 0; plan < 40; ++plan) {
    std::vector<Outage> outages;
    double t = 6 + std::uniform_real_distribution<double>(0, 4)(random);
    const int count = std::uniform_int_distribution<int>(1, 9)(random);
    for (int i = 0; i < count; ++i) {
      const double length = std::uniform_real_distribution<double>(0.2, 9)(random);
      outages.push_back({t, length});
      t += length + std::uniform_real_distribution<double>(0.5, 8)(random);
    }
    plans.push_back(outages);
  }
  for (std::size_t p = 0; p < plans.size(); ++p) {
    SCOPED_TRACE("plan " + std::to_string(p));
    const auto& outages = plans[p];
    auto serverUp = [&](double now) {
      return std::none_of(outages.begin(), outages.end(), [&](const Outage& o) { return now >= o.at && now < o.at + o.length; });
    };
    SystemAudioWatchdog watchdog;
    watchdog.start(0);
    bool streaming = true;
    double lastBuffer = 0;
    bool down = false;
    double backAt = -1;  // when the server answered again, while the stream waits for it
    for (int step = 1; step <= 1500; ++step) {
      const double now = step / 10.0;
      const bool up = serverUp(now);
      if (streaming && !up) {
        streaming = false;  // the server's end takes the stream with it
        watchdog.streamDidStop();
        down = true;
      }
      if (up && down && backAt < 0) backAt = now;
      const auto decision = watchdog.evaluate(now, lastBuffer, !watchdog.isAwaitingServer() || up);
      ASSERT_NE(decision.kind, Decision::Kind::limitReached) << now;
      if (decision.kind == Decision::Kind::restart) {
        if (up) {
          watchdog.restartFinished(now, true);
          streaming = true;
          if (backAt >= 0) {
            EXPECT_LE(now - backAt, 0.15) << "the stream came back late after the server returned at " << backAt;
            down = false;
            backAt = -1;
          }
        } else {
          watchdog.restartFinished(now, false, true);
        }
      }
      if (streaming && up) lastBuffer = now;
    }
    EXPECT_TRUE(streaming);
  }
}

// A server that answers and refuses keeps the limit, also after it was away: the attempts it
// refused count, those made while it was away do not.
TEST(SystemAudioWatchdogTest, OnlyRestartsAnAnsweringServerRefusedCountTowardsTheLimit) {
  SystemAudioWatchdog watchdog;
  watchdog.start(0.0);
  watchdog.streamDidStop();
  std::vector<double> refused, limits;
  for (int tenth = 100; tenth <= 700; ++tenth) {
    const double now = tenth / 10.0;
    const bool up = now >= 20.0;  // away until 20 s, then refusing
    const auto d = watchdog.evaluate(now, 9.0, !watchdog.isAwaitingServer() || up);
    if (d.kind == Decision::Kind::restart) {
      watchdog.restartFinished(now, false, !up);
      if (up) refused.push_back(now);
    } else if (d.kind == Decision::Kind::limitReached) {
      limits.push_back(now);
    }
  }
  // At once when it answers, then 2, 5 and 10 s later; the fifth is held back and told once.
  EXPECT_EQ(refused, (std::vector<double>{20.0, 22.0, 27.0, 37.0}));
  EXPECT_EQ(limits, (std::vector<double>{37.1}));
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
