#include "Intelligence/MicrophoneEchoGate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

using murmory::ai::MicrophoneEchoGate;

namespace {

constexpr float silent = -100.0f;

// A call with speech-like bursts: on for 0.5 to 3 s at -40..-15 dB, off for 0.3 to 1.5 s.
std::vector<float> speechLikeCall(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> onLength(50, 300), offLength(30, 150);
  std::uniform_real_distribution<float> level(-40.0f, -15.0f);
  std::vector<float> levels;
  while (levels.size() < frames) {
    for (int i = onLength(random); i > 0 && levels.size() < frames; --i) levels.push_back(level(random));
    for (int i = offLength(random); i > 0 && levels.size() < frames; --i) levels.push_back(silent);
  }
  return levels;
}

// The microphone hears the call `delay` frames late and `gainDB` quieter, over a room at `roomDB`.
std::vector<float> echoOf(const std::vector<float>& system, std::int64_t delay, float gainDB, float roomDB = -80.0f) {
  std::vector<float> mic(system.size(), roomDB);
  for (std::size_t i = 0; i < system.size(); ++i) {
    const auto j = static_cast<std::int64_t>(i) - delay;
    if (j >= 0 && system[static_cast<std::size_t>(j)] > -90)
      mic[i] = std::max(roomDB, system[static_cast<std::size_t>(j)] + gainDB);
  }
  return mic;
}

// Talk as a level meter sees it: utterances of 0.5 to 3 s made of syllables of 100 to 250 ms, each
// rising and falling around the utterance's loudness, with pauses of 0.3 to 1.5 s.
std::vector<float> talkLevels(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> utterance(50, 300), pause(30, 150), syllable(10, 25);
  std::uniform_real_distribution<float> loudness(-30.0f, -18.0f), wobble(-1.5f, 1.5f);
  std::vector<float> levels;
  while (levels.size() < frames) {
    const float base = loudness(random);
    for (int left = utterance(random); left > 0 && levels.size() < frames;) {
      const int length = std::min(left, syllable(random));
      for (int k = 0; k < length && levels.size() < frames; ++k) {
        const double phase = (k + 0.5) / length;
        levels.push_back(base - 14.0f * static_cast<float>(std::abs(2 * phase - 1)) + wobble(random));
      }
      left -= length;
    }
    for (int i = pause(random); i > 0 && levels.size() < frames; --i) levels.push_back(silent);
  }
  return levels;
}

// Two sounds in one frame: their powers add.
float together(float a, float b) { return 10.0f * std::log10(std::pow(10.0f, a / 10) + std::pow(10.0f, b / 10)); }

// The user's speech over a quiet room, heard by a microphone `echo` (none: another device than the
// speakers) also picks up the call.
struct DoubleTalk {
  std::vector<float> system, user, mic;
};
DoubleTalk doubleTalk(unsigned seed, std::optional<float> echoGainDB) {
  DoubleTalk talk;
  talk.system = talkLevels(30000, seed);
  talk.user = talkLevels(30000, seed + 100);
  talk.mic = echoGainDB ? echoOf(talk.system, 23, *echoGainDB) : std::vector<float>(talk.system.size(), -80.0f);
  for (std::size_t i = 0; i < talk.mic.size(); ++i)
    if (talk.user[i] > -90) talk.mic[i] = together(talk.mic[i], talk.user[i]);
  return talk;
}

}  // namespace

// Both sides talk at once most of the time. Without an echo (the microphone is another device
// than the speakers) nothing is muted; with one, the echo is muted where the user is silent and
// none of the user's words that rise above it are. The echo's gain, once the median over all the
// call's frames, took the user's overlapping words for echo and muted a quarter of a clean
// microphone; delays found by chance under talk over talk muted words too.
TEST(MicrophoneEchoGateTest, DoubleTalkKeepsTheUserAndMutesOnlyTheEcho) {
  struct Case {
    const char* name;
    std::optional<float> echoGainDB;
  };
  for (const Case& c : {Case{"no echo", std::nullopt}, Case{"an echo 18 dB down", -18.0f}, Case{"an echo 12 dB down", -12.0f}}) {
    SCOPED_TRACE(c.name);
    std::size_t echoOnly = 0, echoMuted = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      const auto talk = doubleTalk(seed, c.echoGainDB);
      const auto analysis = MicrophoneEchoGate().analyze(talk.mic, talk.system);
      if (!c.echoGainDB) {
        EXPECT_TRUE(!analysis || analysis->mutedShare() == 0.0) << analysis->mutedShare();
        continue;
      }
      ASSERT_TRUE(analysis);
      EXPECT_EQ(analysis->delayFrames, 23);
      EXPECT_NEAR(analysis->echoGainDB, *c.echoGainDB, 1.0f);
      std::size_t userHeard = 0, userMuted = 0;
      std::size_t lastUser = 0;
      for (std::size_t i = 23; i < talk.mic.size(); ++i) {
        if (talk.user[i] > -90) {
          lastUser = i;
          // Heard above the echo: well over every echo frame around it.
          float echoAround = -90;
          for (std::size_t j = std::max<std::size_t>(i - 10, 23); j <= std::min(i + 2, talk.mic.size() - 1); ++j)
            echoAround = std::max(echoAround, talk.system[j - 23] + *c.echoGainDB);
          if (talk.user[i] > echoAround + 9) {
            ++userHeard;
            userMuted += analysis->keep[i] ? 0 : 1;
          }
          continue;
        }
        // Alone on the microphone, an audible echo away from the user's words.
        bool nearUser = lastUser > 0 && i - lastUser <= 15;
        for (std::size_t j = i; j < std::min(i + 16, talk.mic.size()); ++j) nearUser = nearUser || talk.user[j] > -90;
        if (!nearUser && talk.system[i - 23] + *c.echoGainDB > -45) {
          ++echoOnly;
          echoMuted += analysis->keep[i] ? 0 : 1;
        }
      }
      ASSERT_GT(userHeard, 5000u);
      EXPECT_LE(userMuted, userHeard / 1000);
    }
    if (c.echoGainDB) {
      ASSERT_GT(echoOnly, 2000u);
      EXPECT_GT(static_cast<double>(echoMuted) / static_cast<double>(echoOnly), 0.5) << echoMuted << " of " << echoOnly;
    }
  }
}

TEST(MicrophoneEchoGateTest, FindsTheEchoDelayAndGainAndMutesEchoOnlyFrames) {
  const auto system = speechLikeCall(12000, 7);
  const auto mic = echoOf(system, 23, -18.0f);
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->delayFrames, 23);
  EXPECT_NEAR(analysis->echoGainDB, -18.0f, 0.01f);
  ASSERT_EQ(analysis->keep.size(), system.size());
  ASSERT_EQ(analysis->frameDelays.size(), system.size());
  for (auto delay : analysis->frameDelays) EXPECT_EQ(delay, 23);
  // Every frame where the delayed call is loud enough to be heard is only echo.
  std::size_t echoFrames = 0, muted = 0;
  for (std::size_t i = 40; i < system.size(); ++i) {
    if (system[i - 23] - 18 > -45 && system[i - 24] > -45 && system[i - 22] > -45) {
      ++echoFrames;
      muted += analysis->keep[i] ? 0 : 1;
    }
  }
  EXPECT_GT(echoFrames, 3000u);
  EXPECT_EQ(muted, echoFrames);
  EXPECT_GT(analysis->mutedShare(), 0.3);
}

TEST(MicrophoneEchoGateTest, KeepsTheUserAndWidensAroundTheirFrames) {
  auto system = speechLikeCall(12000, 11);
  // The call is silent around 3000 and busy around 6000.
  for (std::size_t i = 2900; i < 3200; ++i) system[i] = silent;
  for (std::size_t i = 5800; i < 6300; ++i) system[i] = -25.0f + static_cast<float>(i % 7);
  auto mic = echoOf(system, 23, -18.0f);
  for (std::size_t i = 3000; i < 3050; ++i) mic[i] = -20.0f;           // the user alone
  for (std::size_t i = 6000; i < 6011; ++i) mic[i] = system[i - 23];   // the user over the call, 18 dB above its echo
  // with quiet edges, a little above the echo
  for (std::size_t i = 5985; i <= 6025; ++i)
    if (i < 6000 || i > 6010) mic[i] = system[i - 23] - 18.0f + 3.0f;
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  for (std::size_t i = 2985; i < 3065; ++i) EXPECT_TRUE(analysis->keep[i]) << i;
  // The last 40 ms of the trailing edge lie within the echo's wander of the loudest call frame two
  // frames around them, as the echo alone after the user stops does, and pass for it.
  for (std::size_t i = 5985; i <= 6021; ++i) EXPECT_TRUE(analysis->keep[i]) << i;
  for (std::size_t i = 5940; i < 5984; ++i) EXPECT_FALSE(analysis->keep[i]) << i;
  for (std::size_t i = 6026; i < 6080; ++i) EXPECT_FALSE(analysis->keep[i]) << i;
}

TEST(MicrophoneEchoGateTest, ADriftingDelayStepsAtTheLeastMismatchSplitWithUnverifiedMargins) {
  // The echo's delay moves from 12 to 40 frames at frame 5000; the call is active throughout.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> level(-60.0f, -20.0f);
  std::vector<float> system(10000);
  for (auto& l : system) l = level(random);
  std::vector<float> mic(system.size(), -80.0f);
  for (std::size_t i = 40; i < system.size(); ++i) mic[i] = system[i - (i < 5000 ? 12 : 40)];

  const MicrophoneEchoGate gate;
  const auto windowed = gate.windowedDelays(mic, system, 12);
  ASSERT_EQ(windowed.delays.size(), system.size());
  EXPECT_EQ(windowed.delays[0], 12);
  EXPECT_EQ(windowed.delays[4999], 12);
  EXPECT_EQ(windowed.delays[5000], 40);
  EXPECT_EQ(windowed.delays[9999], 40);
  for (std::size_t i = 4970; i < 5030; ++i) EXPECT_FALSE(windowed.verified[i]) << i;
  EXPECT_TRUE(windowed.verified[4969]);
  EXPECT_TRUE(windowed.verified[5030]);
  std::size_t unverified = 0;
  for (bool v : windowed.verified) unverified += v ? 0 : 1;
  EXPECT_EQ(unverified, 60u);

  const auto analysis = gate.analyze(mic, system);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->frameDelays, windowed.delays);
  // The microphone there is only the echo, at one delay or the other: unverified, but explained.
  for (std::size_t i = 4970; i < 5030; ++i) EXPECT_FALSE(analysis->keep[i]) << i;
}

TEST(MicrophoneEchoGateTest, GivesNoAnalysisWithoutFramesOrWithAQuietCall) {
  const MicrophoneEchoGate gate;
  EXPECT_FALSE(gate.analyze({}, {}));
  std::vector<float> system(5000, silent), mic(5000, -30.0f);
  for (std::size_t i = 0; i < 199; ++i) system[i * 20] = -20.0f;  // 1.99 s of call in all
  EXPECT_FALSE(gate.analyze(mic, system));
}

TEST(MicrophoneEchoGateTest, AnalysesOnlyTheCommonPrefix) {
  const auto system = speechLikeCall(3000, 5);
  auto mic = echoOf(system, 10, -12.0f);
  mic.resize(2500);
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->keep.size(), 2500u);
  EXPECT_EQ(analysis->frameDelays.size(), 2500u);
}

TEST(MicrophoneEchoGateTest, ShortRecordingsUseTheGlobalDelayEverywhere) {
  const auto system = speechLikeCall(600, 9);
  const auto mic = echoOf(system, 5, -10.0f);
  const auto windowed = MicrophoneEchoGate().windowedDelays(mic, system, 5);
  EXPECT_EQ(windowed.delays, std::vector<std::int64_t>(600, 5));
  EXPECT_EQ(windowed.verified, std::vector<bool>(600, true));
  const std::vector<float> two{-20.0f, -30.0f};
  EXPECT_EQ(MicrophoneEchoGate().echoDelayFrames(two, two), 0);
}

TEST(MicrophoneEchoGateTest, LevelArrayFunctions) {
  const std::vector<float> levels{-10, -50, -5, -70, -20, -100, -30};
  EXPECT_EQ(MicrophoneEchoGate::maxPooled(levels, 7, 3), (std::vector<float>{-5, -20, -30}));
  EXPECT_EQ(MicrophoneEchoGate::maxPooled(levels, 4, 1), (std::vector<float>{-10, -50, -5, -70}));
  EXPECT_EQ(MicrophoneEchoGate::slidingMax(levels, 1, 0), (std::vector<float>{-10, -10, -5, -5, -20, -20, -30}));
  EXPECT_EQ(MicrophoneEchoGate::slidingMax(levels, 10, 2), (std::vector<float>{-5, -5, -5, -5, -5, -5, -5}));
  EXPECT_EQ(MicrophoneEchoGate::slidingMax(levels, 0, -1), std::vector<float>(7, -90.0f));
  EXPECT_TRUE(MicrophoneEchoGate::slidingMax({}, 3, 3).empty());
  EXPECT_EQ(MicrophoneEchoGate::median({3, 1, 2}), 2.0f);
  EXPECT_EQ(MicrophoneEchoGate::median({4, 1, 2, 3}), 2.5f);
  EXPECT_EQ(MicrophoneEchoGate::Analysis{}.mutedShare(), 0.0);
  MicrophoneEchoGate::Analysis allKept;
  allKept.keep.assign(10, true);
  EXPECT_EQ(allKept.mutedShare(), 0.0);
}

TEST(MicrophoneEchoGateTest, ANonFiniteConfigurationNeverMisbehaves) {
  MicrophoneEchoGate::Configuration configuration;
  configuration.frameDuration = 0;
  configuration.windowDuration = std::numeric_limits<double>::quiet_NaN();
  const auto system = speechLikeCall(2000, 1);
  const auto mic = echoOf(system, 4, -10.0f);
  const auto analysis = MicrophoneEchoGate(configuration).analyze(mic, system);
  if (analysis) {
    EXPECT_EQ(analysis->keep.size(), 2000u);
  }
}

namespace {

// Microphone frames where only the echo is heard above the room (no user within 15 frames), and
// how many of them are muted.
struct EchoOnly {
  std::size_t frames = 0, muted = 0;
};
EchoOnly echoOnly(const std::vector<float>& system, const std::vector<float>& user, std::int64_t delay, float gainDB,
                  float audibleDB, const std::vector<bool>& keep) {
  EchoOnly e;
  const auto n = static_cast<std::int64_t>(keep.size());
  for (std::int64_t i = delay; i < n; ++i) {
    if (!(system[static_cast<std::size_t>(i - delay)] + gainDB > audibleDB)) continue;
    bool near = false;
    for (std::int64_t j = std::max<std::int64_t>(0, i - 15); j <= std::min(n - 1, i + 15); ++j)
      near = near || (!user.empty() && user[static_cast<std::size_t>(j)] > -90);
    if (near) continue;
    ++e.frames;
    e.muted += keep[static_cast<std::size_t>(i)] ? 0 : 1;
  }
  return e;
}

// Every frame where the user speaks is kept; the first that is not is named.
::testing::AssertionResult everyUserFrameKept(const std::vector<float>& user, const std::vector<bool>& keep) {
  for (std::size_t i = 0; i < user.size(); ++i)
    if (user[i] > -90 && !keep[i]) return ::testing::AssertionFailure() << "the user's frame " << i << " is muted";
  return ::testing::AssertionSuccess();
}

// The gate's analysis of a microphone that hears the call 12 frames late and 12 dB down: at least
// 97% of the echo heard alone over a -60 dB room (of more than `least` such frames) muted, and every
// frame of the user's kept.
::testing::AssertionResult echoMutedAndUserKept(const std::vector<float>& system, const std::vector<float>& mic,
                                                const std::vector<float>& user, std::size_t least) {
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  if (!analysis) return ::testing::AssertionFailure() << "no analysis";
  const auto heard = echoOnly(system, user, 12, -12.0f, -60.0f, analysis->keep);
  if (heard.frames <= least) return ::testing::AssertionFailure() << "only " << heard.frames << " frames of the echo alone";
  if (heard.muted < heard.frames * 97 / 100)
    return ::testing::AssertionFailure() << heard.muted << " of " << heard.frames << " frames of the echo alone muted";
  return everyUserFrameKept(user, analysis->keep);
}

}  // namespace

// An echo well under the activity threshold is still heard over a quiet room, and the recognizer
// hears its words: it is muted wherever it rises clearly above the room. It was kept wherever the
// echo predicted lay under the threshold, and taken for the user where the microphone was above it.
TEST(MicrophoneEchoGateTest, AQuietEchoOverAQuietRoomIsMuted) {
  for (const float gainDB : {-12.0f, -24.0f, -30.0f}) {
    SCOPED_TRACE(gainDB);
    const auto system = talkLevels(12000, 4);
    const auto mic = echoOf(system, 12, gainDB, -66.0f);
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    const auto heard = echoOnly(system, {}, 12, gainDB, -60.0f, analysis->keep);
    ASSERT_GT(heard.frames, 2000u);
    EXPECT_GE(heard.muted, heard.frames * 99 / 100) << heard.muted << " of " << heard.frames;
  }
}

// The user talks over the call in a way that correlates with it at another lag than the echo's:
// answering a fraction of a second into every remote sentence, or, by chance, following the level
// of what the call said ten seconds before. The echo at its delay is still heard under the talk, so
// the delay stays, and the echo is muted where the user is silent. The whole recording's delay went
// to the user's lag under a faint echo, the near search took the user's lag, and two windows of
// talk over talk confirmed the far one.
TEST(MicrophoneEchoGateTest, TalkOverTalkNeverMovesTheEchoDelay) {
  struct Case {
    const char* name;
    float echoDB;
    std::int64_t userLag;   // frames the user's talk follows the call's level by
    std::int64_t from, to;  // where the user talks so
    std::int64_t period;    // the user talks the first half of every period
  };
  for (const Case& c : {Case{"answering 0.3 s late", -18.0f, 42, 0, 20000, 800},
                        Case{"answering 0.2 s late over a faint echo", -24.0f, 32, 0, 20000, 200},
                        Case{"the call of 10 s before", -18.0f, 1012, 12000, 15000, 100000}}) {
    SCOPED_TRACE(c.name);
    const auto system = talkLevels(20000, 21);
    auto mic = echoOf(system, 12, c.echoDB, -66.0f);
    std::vector<float> user(system.size(), -100.0f);
    for (std::int64_t i = c.from; i < c.to; ++i) {
      if ((i - c.from) % c.period >= c.period / 2 || i < c.userLag) continue;
      const float level = system[static_cast<std::size_t>(i - c.userLag)];
      if (level < -90) continue;
      user[static_cast<std::size_t>(i)] = level + 2.0f;
      mic[static_cast<std::size_t>(i)] = together(mic[static_cast<std::size_t>(i)], level + 2.0f);
    }
    const MicrophoneEchoGate gate;
    EXPECT_NEAR(gate.echoDelayFrames(mic, system), 12, 1);
    const auto windowed = gate.windowedDelays(mic, system, 12);
    EXPECT_EQ(windowed.delays, std::vector<std::int64_t>(system.size(), 12));
    const auto analysis = gate.analyze(mic, system);
    ASSERT_TRUE(analysis);
    const auto heard = echoOnly(system, user, 12, c.echoDB, -60.0f, analysis->keep);
    ASSERT_GT(heard.frames, 1000u);
    EXPECT_GE(heard.muted, heard.frames * 99 / 100) << heard.muted << " of " << heard.frames;
    std::size_t userFrames = 0, userMuted = 0;
    for (std::size_t i = 0; i < user.size(); ++i) {
      if (user[i] < -90) continue;
      ++userFrames;
      userMuted += analysis->keep[i] ? 0 : 1;
    }
    EXPECT_LE(userMuted, userFrames / 100) << userMuted << " of " << userFrames;
  }
}

// A word the user says in a short pause of the remote side, a little louder than the echo was: the
// echo the call predicts there is its tail, fading as a room's does, not the call's last loud frame
// held for a tenth of a second, which hid such words.
TEST(MicrophoneEchoGateTest, TheUserInTheCallsShortPausesIsKept) {
  constexpr std::int64_t delay = 12, talk = 200, pause = 12;
  std::vector<float> system;
  for (int block = 0; block < 30; ++block) {
    for (std::int64_t i = 0; i < talk; ++i) system.push_back(-12.0f - static_cast<float>(i % 5));
    system.insert(system.end(), pause, silent);
  }
  auto mic = echoOf(system, delay, -12.0f, -66.0f);
  std::vector<float> user(system.size(), silent);
  for (std::size_t at = talk + delay; at + pause < system.size(); at += 2 * (talk + pause))
    for (std::size_t i = at; i < at + pause; ++i) mic[i] = user[i] = -20.0f;  // every other pause
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  std::size_t words = 0, kept = 0;
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (user[i] < -90) continue;
    ++words;
    kept += analysis->keep[i] ? 1 : 0;
  }
  ASSERT_GT(words, 100u);
  EXPECT_EQ(kept, words);
  const auto echo = echoOnly(system, user, delay, -12.0f, -60.0f, analysis->keep);
  ASSERT_GT(echo.frames, 1000u);
  EXPECT_EQ(echo.muted, echo.frames);
}

// The user talks over the call with short pauses between words, in which only the echo is heard:
// the recognizer heard the remote side's words there and gave them to the user, because the kept
// region around each word reached across the pause.
TEST(MicrophoneEchoGateTest, TheEchoInTheUsersShortPausesIsMuted) {
  const auto system = talkLevels(12000, 8);
  auto mic = echoOf(system, 12, -12.0f, -66.0f);
  std::vector<bool> word(system.size(), false);
  for (std::size_t i = 0; i < system.size(); ++i) word[i] = i % 45 < 30;  // 0.3 s words, 0.15 s pauses
  for (std::size_t i = 0; i < system.size(); ++i)
    if (word[i]) mic[i] = together(mic[i], -15.0f);
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  std::size_t words = 0, kept = 0, pauses = 0, muted = 0;
  for (std::size_t i = 12; i < system.size(); ++i) {
    if (word[i]) {
      ++words;
      kept += analysis->keep[i] ? 1 : 0;
    } else if (system[i - 12] - 12.0f > -55.0f && system[i - 11] > -90 && system[i - 13] > -90) {
      ++pauses;
      muted += analysis->keep[i] ? 0 : 1;
    }
  }
  EXPECT_EQ(kept, words);
  ASSERT_GT(pauses, 1000u);
  EXPECT_GE(muted, pauses * 9 / 10) << muted << " of " << pauses;
}

// The echo heard alone just before the user starts and just after they stop is given to the user by
// the recognizer when it is kept with their words. The echo wanders a dB or two around the level
// the call predicts (a speaker colours each voice its own way), and a pause that had to lie wholly
// under the prediction was broken every few frames, so the kept region around the words reached
// over the echo there.
TEST(MicrophoneEchoGateTest, TheEchoAtTheEdgesOfTheUsersWordsIsMutedThoughItWanders) {
  constexpr std::int64_t delay = 12, reach = 15;
  // The remote side talks for 4 s, then pauses for 1 s; the user says a word in the middle of each
  // turn.
  std::vector<float> system(12000, silent);
  for (std::size_t i = 0; i < system.size(); ++i)
    if (i % 500 < 400) system[i] = -15.0f - static_cast<float>(i % 5);
  std::mt19937 random(22);
  std::uniform_real_distribution<float> wander(-1.0f, 1.0f);
  std::vector<float> mic(system.size(), -66.0f);
  for (std::size_t i = delay; i < system.size(); ++i)
    if (system[i - delay] > -90) mic[i] = together(-66.0f, system[i - delay] - 12.0f + wander(random));
  std::vector<float> user(system.size(), silent);
  for (std::size_t at = 150; at + 100 < system.size(); at += 500)
    for (std::size_t i = at; i < at + 100; ++i) mic[i] = together(mic[i], user[i] = -12.0f);
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  std::size_t words = 0, kept = 0, edges = 0, muted = 0;
  for (std::size_t i = delay; i < user.size(); ++i) {
    if (user[i] > -90) {
      ++words;
      kept += analysis->keep[i] ? 1 : 0;
      continue;
    }
    bool edge = false;
    for (std::size_t j = i > reach ? i - reach : 0; j <= std::min(user.size() - 1, i + reach); ++j) edge = edge || user[j] > -90;
    if (!edge) continue;
    ++edges;
    muted += analysis->keep[i] ? 0 : 1;
  }
  EXPECT_EQ(kept, words);
  ASSERT_GT(edges, 300u);
  EXPECT_GE(muted, edges * 9 / 10) << muted << " of " << edges;
}

namespace {

// The echo the call puts on the microphone in a room whose tail fades by `decayPerFrame` dB a frame:
// each frame of the call heard `delay` frames late and `gainDB` quieter, then fading.
std::vector<float> reverberantEchoOf(const std::vector<float>& system, std::int64_t delay, float gainDB, float decayPerFrame,
                                     float roomDB) {
  std::vector<float> mic(system.size(), roomDB);
  float tail = -200;
  for (std::size_t i = 0; i < system.size(); ++i) {
    const auto j = static_cast<std::int64_t>(i) - delay;
    tail -= decayPerFrame;
    if (j >= 0 && system[static_cast<std::size_t>(j)] > -90) tail = std::max(tail, system[static_cast<std::size_t>(j)] + gainDB);
    mic[i] = together(roomDB, tail);
  }
  return mic;
}

// The echo as a speaker and room colour it: a few dB either side of the level the call predicts.
std::vector<float> wandering(std::vector<float> mic, float roomDB, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> wander(-3.0f, 3.0f);
  for (float& level : mic)
    if (level > roomDB + 0.5f) level = together(roomDB, level + wander(random));
  return mic;
}

}  // namespace

// The microphone's own noise above the activity threshold (a hum, a fan), the remote side talking:
// only what stands clear of the noise is the user. Every frame of the noise in the call's pauses was
// taken for the user, and the widening around it kept the echo at the edge of every remote sentence.
// A user who does talk over the noise is kept.
TEST(MicrophoneEchoGateTest, ANoisyMicrophoneIsNotTheUser) {
  struct Case {
    const char* name;
    float noiseDB, echoDB;
  };
  for (const Case& c : {Case{"noise at -40 dB, echo 6 dB down", -40.0f, -6.0f}, Case{"noise at -36 dB, echo 3 dB down", -36.0f, -3.0f},
                        Case{"noise at -44 dB, echo 10 dB down", -44.0f, -10.0f}}) {
    SCOPED_TRACE(c.name);
    const auto system = talkLevels(12000, 31);
    auto mic = wandering(echoOf(system, 12, c.echoDB, c.noiseDB), c.noiseDB, 32);
    std::vector<float> user(system.size(), silent);
    for (std::size_t at = 3000; at + 150 < system.size(); at += 3000)
      for (std::size_t i = at; i < at + 150; ++i) mic[i] = together(mic[i], user[i] = -15.0f);
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    const auto heard = echoOnly(system, user, 12, c.echoDB, c.noiseDB + 6, analysis->keep);
    ASSERT_GT(heard.frames, 1500u);
    EXPECT_GE(heard.muted, heard.frames * 97 / 100) << heard.muted << " of " << heard.frames;
    ASSERT_TRUE(everyUserFrameKept(user, analysis->keep));
  }
}

// A room's long tail in the remote side's pauses is echo, however slowly it fades: the gate measures
// the fade from the call. A tail held for 0.1 s and fading at 150 dB/s left a slower room's tail
// above the prediction, where it was taken for the user and widened. The user's word in such a pause,
// clearly above the tail, is kept.
TEST(MicrophoneEchoGateTest, ARoomsLongTailIsMutedAndTheUserOverItKept) {
  struct Case {
    const char* name;
    float decayPerFrame;  // 60 dB over the room's RT60
  };
  for (const Case& c : {Case{"RT60 0.6 s", 1.0f}, Case{"RT60 0.9 s", 0.67f}, Case{"RT60 0.3 s", 2.0f}}) {
    SCOPED_TRACE(c.name);
    const auto system = talkLevels(15000, 41);
    auto mic = reverberantEchoOf(system, 12, -12.0f, c.decayPerFrame, -66.0f);
    // The user says a word 0.2 s into some of the pauses of at least 0.6 s.
    std::vector<float> user(system.size(), silent);
    for (std::size_t i = 13, words = 0; i + 60 < system.size(); ++i) {
      if (!(system[i - 1] > -90) || system[i] > -90) continue;
      bool long_ = true;
      for (std::size_t k = i; k < i + 60; ++k) long_ = long_ && system[k] < -90;
      if (!long_ || words++ % 3 != 0) continue;
      for (std::size_t k = i + 12 + 20; k < i + 12 + 40; ++k) mic[k] = together(mic[k], user[k] = -20.0f);
    }
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    std::size_t tail = 0, tailMuted = 0, words = 0, kept = 0;
    for (std::size_t i = 12; i < system.size(); ++i) {
      if (user[i] > -90) {
        ++words;
        kept += analysis->keep[i] ? 1 : 0;
      }
      bool nearUser = false;
      for (std::size_t k = i > 15 ? i - 15 : 0; k < std::min(system.size(), i + 16); ++k) nearUser = nearUser || user[k] > -90;
      // The tail alone, clear of the room, after the call's sound stopped.
      if (!nearUser && system[i - 12] < -90 && mic[i] > -60) {
        ++tail;
        tailMuted += analysis->keep[i] ? 0 : 1;
      }
    }
    ASSERT_GT(words, 200u);
    EXPECT_EQ(kept, words);
    ASSERT_GT(tail, 300u);
    EXPECT_GE(tailMuted, tail * 97 / 100) << tailMuted << " of " << tail;
  }
}

// The echo comes up to the delay's agreement (30 ms) early or late of the delay the window holds,
// as when the clock drifts: its onsets must lie under the prediction, or they are taken for the
// user and the widening keeps the echo around them. The prediction reached only 20 ms ahead.
TEST(MicrophoneEchoGateTest, AnEchoWithinTheDelaysAgreementIsCoveredEitherWay) {
  struct Case {
    const char* name;
    std::int64_t before, after;  // the echo's delay over the first three quarters, then the last
  };
  // The remote side talks in blocks of 1.5 s that start at once, after 0.5 s of silence.
  std::vector<float> system;
  while (system.size() < 16000) {
    for (int i = 0; i < 150; ++i) system.push_back(-15.0f - static_cast<float>(i % 5));
    system.insert(system.end(), 50, silent);
  }
  for (const Case& c : {Case{"30 ms early", 20, 17}, Case{"30 ms late", 17, 20}}) {
    SCOPED_TRACE(c.name);
    const auto first = echoOf(system, c.before, -12.0f, -66.0f), second = echoOf(system, c.after, -12.0f, -66.0f);
    std::vector<float> mic(first.begin(), first.begin() + 12000);
    mic.insert(mic.end(), second.begin() + 12000, second.end());
    mic = wandering(mic, -66.0f, 52);
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    std::size_t echo = 0, muted = 0;
    for (std::size_t i = 100; i < system.size(); ++i) {
      const auto delay = static_cast<std::size_t>(i < 12000 ? c.before : c.after);
      if (!(system[i - delay] - 12.0f > -60.0f)) continue;
      ++echo;
      muted += analysis->keep[i] ? 0 : 1;
    }
    ASSERT_GT(echo, 5000u);
    EXPECT_GE(muted, echo * 98 / 100) << muted << " of " << echo;
  }
}

// A small speaker that distorts: its echo follows the call a syllable at a time, now and then up to
// 5 dB over its usual level and often far under it. Those loud syllables stood over the fixed margin
// above the prediction, were taken for the user and widened, and the recognizer gave the user their
// words; the margin now grows with the echo's spread. The user's words over the echo are kept.
TEST(MicrophoneEchoGateTest, AnEchoThatWandersWidelyIsMutedAndTheUserOverItKept) {
  const auto system = talkLevels(15000, 61);
  auto mic = echoOf(system, 12, -12.0f, -66.0f);
  std::mt19937 random(62);
  std::normal_distribution<float> wander(0.0f, 5.5f);
  float offset = 0;
  for (std::size_t i = 0; i < mic.size(); ++i) {
    if (i % 15 == 0) offset = std::min(5.0f, wander(random));
    if (mic[i] > -65.5f) mic[i] = together(-66.0f, mic[i] + offset);
  }
  std::vector<float> user(system.size(), silent);
  for (std::size_t at = 2000; at + 150 < system.size(); at += 2500)
    for (std::size_t i = at; i < at + 150; ++i) mic[i] = together(mic[i], user[i] = -8.0f);
  EXPECT_TRUE(echoMutedAndUserKept(system, mic, user, 5000));
}

// The user finishes a word just before the remote side starts again: its last, quiet syllable lies
// within the few frames the predicted echo reaches ahead of the delay, where no echo is yet. Taken
// for a pause under the echo, it was muted with the echo that followed; it is kept, and the echo
// after the onset is still muted.
TEST(MicrophoneEchoGateTest, TheUsersLastSyllableJustBeforeTheCallsOnsetIsKept) {
  // The remote side talks in blocks of 1.5 s that start at once, after 0.5 s of silence.
  std::vector<float> system;
  while (system.size() < 12000) {
    for (int i = 0; i < 150; ++i) system.push_back(-15.0f - static_cast<float>(i % 5));
    system.insert(system.end(), 50, silent);
  }
  constexpr std::int64_t delay = 12;
  auto mic = echoOf(system, delay, -12.0f, -66.0f);
  // In every block's silence, a word: loud, then a quiet syllable that ends a frame before the echo.
  std::vector<float> user(system.size(), silent);
  std::vector<std::size_t> lastSyllables;
  for (std::size_t onset = 200 + delay; onset < system.size(); onset += 200) {
    for (std::size_t i = onset - 30; i < onset - 4; ++i) mic[i] = together(mic[i], user[i] = -15.0f);
    for (std::size_t i = onset - 4; i < onset - 1; ++i) {
      mic[i] = together(mic[i], user[i] = -40.0f);
      lastSyllables.push_back(i);
    }
  }
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  std::size_t kept = 0;
  for (const auto i : lastSyllables) kept += analysis->keep[i] ? 1 : 0;
  ASSERT_GT(lastSyllables.size(), 150u);
  EXPECT_EQ(kept, lastSyllables.size());
  const auto heard = echoOnly(system, user, delay, -12.0f, -60.0f, analysis->keep);
  ASSERT_GT(heard.frames, 5000u);
  EXPECT_GE(heard.muted, heard.frames * 97 / 100) << heard.muted << " of " << heard.frames;
}

namespace {

// Typing on the laptop's keyboard as the level meter sees it: each key a press click of a frame at
// about -28 dB dying into the next, and its release 80 to 110 ms later, 6 dB quieter; words of three
// to eight keys, bursts of 3 to 10 s, pauses of 1 to 4 s. Adds the clicks to the microphone and marks
// their frames.
std::vector<bool> addTyping(std::vector<float>& mic, unsigned seed) {
  std::mt19937 random(seed);
  const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  std::vector<bool> clicks(mic.size(), false);
  const auto click = [&](std::size_t at, float level) {
    for (std::size_t k = 0; k < 2 && at + k < mic.size(); ++k) {
      mic[at + k] = together(mic[at + k], level - 12.0f * static_cast<float>(k));
      clicks[at + k] = true;
    }
  };
  for (std::size_t t = static_cast<std::size_t>(uniform(20, 100)); t + 200 < mic.size();) {
    const std::size_t burstEnd = t + static_cast<std::size_t>(uniform(300, 1000));
    while (t < burstEnd && t + 200 < mic.size()) {
      for (int keys = uniform(3, 8); keys > 0; --keys) {
        const float level = -28.0f + static_cast<float>(uniform(-4, 4));
        click(t, level);
        click(t + static_cast<std::size_t>(uniform(8, 11)), level - 6.0f);
        t += static_cast<std::size_t>(uniform(12, 25));
      }
      t += static_cast<std::size_t>(uniform(20, 45));
    }
    t += static_cast<std::size_t>(uniform(100, 400));
  }
  return clicks;
}

// The user's words of 1.5 s every 30 s at `levelDB`, added to the microphone.
std::vector<float> addUserWords(std::vector<float>& mic, float levelDB) {
  std::vector<float> user(mic.size(), silent);
  for (std::size_t at = 2000; at + 150 < mic.size(); at += 3000)
    for (std::size_t i = at; i < at + 150; ++i) mic[i] = together(mic[i], user[i] = levelDB);
  return user;
}

}  // namespace

// The user types while the remote side talks. Each click stands over the predicted echo (or over
// the room in the call's pauses) for a frame or two and is not the user's talk: widened as if it
// were, a click kept 0.3 s of echo around it and steady typing whole stretches, whose words the
// recognizer gave the user. The clicks' own frames may stay; the echo beside them is muted, and the
// user who talks while typing is kept.
TEST(MicrophoneEchoGateTest, KeyClicksAreNotTheUserAndKeepNoEchoAroundThem) {
  const auto system = talkLevels(15000, 71);
  auto mic = echoOf(system, 12, -12.0f, -66.0f);
  const auto clicks = addTyping(mic, 72);
  const auto user = addUserWords(mic, -15.0f);
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  ASSERT_TRUE(analysis);
  ASSERT_TRUE(everyUserFrameKept(user, analysis->keep));
  auto keep = analysis->keep;
  std::size_t clickFrames = 0;
  for (std::size_t i = 0; i < keep.size(); ++i)
    if (clicks[i]) keep[i] = false, ++clickFrames;  // a click's own frames are not the echo's
  ASSERT_GT(clickFrames, 1000u);
  const auto heard = echoOnly(system, user, 12, -12.0f, -60.0f, keep);
  ASSERT_GT(heard.frames, 5000u);
  EXPECT_GE(heard.muted, heard.frames * 97 / 100) << heard.muted << " of " << heard.frames;
}

// Music plays under the remote voices, so the call is never silent: the microphone's floor was read
// from every frame, which is the music's echo, and every frame whose predicted echo lay under it
// was kept as inaudible (the music's echo and the voices' quiet syllables). The floor is read where
// the echo does not explain the microphone.
TEST(MicrophoneEchoGateTest, MusicUnderTheCallsVoicesIsEchoToo) {
  const auto voices = talkLevels(15000, 81);
  std::mt19937 random(82);
  std::uniform_real_distribution<float> note(-39.0f, -33.0f);
  std::vector<float> system(voices.size());
  float music = note(random);
  for (std::size_t i = 0; i < system.size(); ++i) {
    if (i % 30 == 0) music = note(random);
    system[i] = voices[i] > -90 ? together(voices[i], music) : music;
  }
  auto mic = echoOf(system, 12, -12.0f, -66.0f);
  const auto user = addUserWords(mic, -15.0f);
  EXPECT_TRUE(echoMutedAndUserKept(system, mic, user, 10000));
}

// Two echoes one gain does not predict: a microphone whose automatic gain control rides up and
// down by 6 dB over 9 s, and a loudspeaker driven into clipping, whose quiet talker comes out
// louder than the gain read from the loud one predicts. At the top of each swing, and in every
// quiet syllable, the echo stood over the prediction and was taken for the user. The user's words
// are kept.
TEST(MicrophoneEchoGateTest, AnEchoOneGainDoesNotPredictIsMutedAndTheUserKept) {
  struct Case {
    const char* name;
    float (*echoLevel)(float callDB, std::size_t frame);  // the echo of the call's frame, as heard
    float (*micGain)(std::size_t frame);                   // the microphone's own gain
  };
  const auto swing = [](std::size_t i) {
    const double t = static_cast<double>(i) / 100;
    return static_cast<float>(6 * std::sin(2 * M_PI * t / 9 + 0.4));
  };
  const auto none = [](std::size_t) { return 0.0f; };
  for (const Case& c : {Case{"gain riding +-6 dB", [](float callDB, std::size_t) { return callDB - 12.0f; }, swing},
                        Case{"a clipping loudspeaker, whose output hardly grows over -40 dB",
                             [](float callDB, std::size_t) { return callDB < -40.0f ? callDB - 12.0f : -52.0f + 0.1f * (callDB + 40.0f); },
                             none}}) {
    SCOPED_TRACE(c.name);
    // Two remote people, one 10 dB quieter than the other, who has every third turn.
    auto system = talkLevels(15000, 91);
    for (std::size_t i = 1, turn = 0; i < system.size(); ++i) {
      turn += system[i] > -90 && !(system[i - 1] > -90) ? 1 : 0;
      if (turn % 3 == 2 && system[i] > -90) system[i] -= 10.0f;
    }
    std::vector<float> mic(system.size(), -66.0f);
    for (std::size_t i = 12; i < system.size(); ++i)
      if (system[i - 12] > -90) mic[i] = together(-66.0f, c.echoLevel(system[i - 12], i));
    const auto user = addUserWords(mic, -15.0f);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += c.micGain(i);
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    std::size_t echo = 0, muted = 0;
    for (std::size_t i = 12; i < system.size(); ++i) {
      bool nearUser = false;
      for (std::size_t k = i > 15 ? i - 15 : 0; k < std::min(system.size(), i + 16); ++k) nearUser = nearUser || user[k] > -90;
      if (nearUser || !(system[i - 12] > -90) || !(c.echoLevel(system[i - 12], i) + c.micGain(i) > -60.0f)) continue;
      ++echo;
      muted += analysis->keep[i] ? 0 : 1;
    }
    ASSERT_GT(echo, 5000u);
    EXPECT_GE(muted, echo * 97 / 100) << muted << " of " << echo;
    ASSERT_TRUE(everyUserFrameKept(user, analysis->keep));
  }
}

// A headset: the microphone hears none of the call, and the user talks over most of it in a voice
// as loud as the call's. The low quantile of the microphone under the call then lay on the user's
// words, which passed for an echo 10 dB down: the user's quieter syllables and the room between
// them were muted. No echo path is there, since where the user is silent the microphone does not
// follow the call, and nothing is muted.
TEST(MicrophoneEchoGateTest, WithoutAnEchoPathTheUserTalkingOverTheCallLosesNothing) {
  const auto system = talkLevels(20000, 101);
  std::mt19937 random(102);
  std::uniform_real_distribution<float> loudness(-26.0f, -16.0f), wobble(-1.5f, 1.5f);
  std::vector<float> mic(system.size(), -80.0f), user(system.size(), silent);
  float base = loudness(random);
  for (std::size_t i = 0; i < system.size(); ++i) {
    if (i % 17 == 0) base = loudness(random);
    // The user talks wherever the call does, but for one second in seven.
    if (system[i] > -90 && (i / 100) % 7 != 0) {
      const double phase = (static_cast<double>(i % 17) + 0.5) / 17;
      user[i] = base - 14.0f * static_cast<float>(std::abs(2 * phase - 1)) + wobble(random);
      mic[i] = together(mic[i], user[i]);
    }
  }
  const auto analysis = MicrophoneEchoGate().analyze(mic, system);
  if (!analysis) return;
  EXPECT_TRUE(everyUserFrameKept(user, analysis->keep));
  EXPECT_EQ(analysis->mutedShare(), 0.0);
}

// The loudspeaker turned up for a while mid-call and then down past where it was, the user silent
// but for a few words: calls drawn at random (delay, gain, when and how far each turn goes). The
// echo's gain was read once a call, mostly on the quieter stretches, and its ride over that gain
// only where the echo so predicted was heard: the turned-up echo stood far over the prediction and
// was kept as the user's, hardly a frame of it muted. The echo heard alone is muted in every
// stretch, and the user's words are kept.
TEST(MicrophoneEchoGateTest, ALoudspeakerTurnedUpMidCallIsFollowed) {
  std::mt19937 random(2026);
  const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  for (int call = 0; call < 12; ++call) {
    const auto delay = static_cast<std::int64_t>(uniform(2, 45));
    const float gainDB = uniform(-24, -8), upDB = uniform(5, 12), downDB = uniform(-20, 0);
    const auto up = static_cast<std::size_t>(uniform(1500, 3000)), down = static_cast<std::size_t>(uniform(3500, 5000));
    SCOPED_TRACE(::testing::Message() << "call " << call << ": delay " << delay << ", echo " << gainDB << " dB, " << upDB << " dB at "
                                      << up << ", " << downDB << " dB at " << down);
    const auto system = talkLevels(6500, 300 + static_cast<unsigned>(call));
    const auto volumeAt = [&](std::size_t i) { return i >= down ? downDB : i >= up ? upDB : 0.0f; };
    std::vector<float> mic(system.size(), -66.0f);
    for (std::size_t i = static_cast<std::size_t>(delay); i < system.size(); ++i)
      if (system[i - static_cast<std::size_t>(delay)] > -90)
        mic[i] = together(-66.0f, system[i - static_cast<std::size_t>(delay)] + gainDB + volumeAt(i));
    const auto user = addUserWords(mic, -15.0f);
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    ASSERT_TRUE(everyUserFrameKept(user, analysis->keep));
    // The echo heard alone, 10 dB over the room, in each stretch: before the turn up, while up,
    // after the turn down; a second either side of each turn is left to the ride's windows.
    std::array<std::size_t, 3> echo{}, muted{};
    for (std::size_t i = static_cast<std::size_t>(delay); i < system.size(); ++i) {
      const float heard = system[i - static_cast<std::size_t>(delay)] + gainDB + volumeAt(i);
      bool nearUser = false;
      for (std::size_t k = i > 15 ? i - 15 : 0; k < std::min(system.size(), i + 16); ++k) nearUser = nearUser || user[k] > -90;
      const bool nearTurn = (i + 100 > up && i < up + 100) || (i + 100 > down && i < down + 100);
      if (nearUser || nearTurn || !(system[i - static_cast<std::size_t>(delay)] > -90) || !(heard > -56.0f)) continue;
      const std::size_t stretch = i >= down ? 2 : i >= up ? 1 : 0;
      ++echo[stretch];
      muted[stretch] += analysis->keep[i] ? 0 : 1;
    }
    for (std::size_t stretch = 0; stretch < 3; ++stretch) {
      if (echo[stretch] < 200) continue;
      EXPECT_GE(muted[stretch], echo[stretch] * 97 / 100) << "stretch " << stretch << ": " << muted[stretch] << " of " << echo[stretch];
    }
  }
}

// A loudspeaker half a second and more behind the call (a sound server's deep buffers, a monitor's
// own delay, a call relayed through a second device): calls drawn at random, the delay 0.52 to
// 0.68 s, the user silent but for a few words. The whole call's delay was searched only to 0.5 s,
// so the echo was aligned at the wrong lag, stood over its prediction and was kept as the user's.
// The echo heard alone is muted, and the user's words are kept.
TEST(MicrophoneEchoGateTest, AnEchoMoreThanHalfASecondLateIsMuted) {
  std::mt19937 random(20261230);
  const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  for (int call = 0; call < 10; ++call) {
    const auto delay = static_cast<std::int64_t>(uniform(52, 68));
    const float gainDB = uniform(-24, -6);
    SCOPED_TRACE(::testing::Message() << "call " << call << ": delay " << delay << " frames, echo " << gainDB << " dB");
    const auto system = talkLevels(6000, 900 + static_cast<unsigned>(call));
    std::vector<float> mic(system.size(), -66.0f);
    for (std::size_t i = static_cast<std::size_t>(delay); i < system.size(); ++i)
      if (system[i - static_cast<std::size_t>(delay)] > -90)
        mic[i] = together(-66.0f, system[i - static_cast<std::size_t>(delay)] + gainDB);
    const auto user = addUserWords(mic, -15.0f);
    const auto analysis = MicrophoneEchoGate().analyze(mic, system);
    ASSERT_TRUE(analysis);
    EXPECT_NEAR(static_cast<double>(analysis->delayFrames), static_cast<double>(delay), 1.0);
    EXPECT_TRUE(everyUserFrameKept(user, analysis->keep));
    const auto heard = echoOnly(system, user, delay, gainDB, -56.0f, analysis->keep);
    ASSERT_GT(heard.frames, 1000u);
    EXPECT_GE(heard.muted, heard.frames * 97 / 100) << heard.muted << " of " << heard.frames << " frames of the echo alone muted";
  }
}
