#include "Intelligence/MicrophoneEchoCanceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <optional>
#include <vector>

#include "Platform/Concurrency.h"
#include "support/EchoSignals.h"

using murmory::ai::MicrophoneEchoCanceller;
namespace echo = murmory::test;

namespace {

// A call: the far end talks from its first sample, the user talks over it from `userStart` on; the
// microphone hears the room's noise, the user and the call's echo `delay(t)` seconds late.
struct Call {
  std::vector<float> echoed, user;
  std::vector<std::int16_t> microphone, system;
};

Call makeCall(double seconds, double userStart, const std::function<double(double)>& delay, unsigned seed = 1,
              double systemSeconds = -1) {
  const auto samples = static_cast<std::size_t>(seconds * echo::echoRate);
  Call call;
  auto far = echo::speechLike(samples, seed, -16, 0.0);
  if (systemSeconds >= 0) far.resize(static_cast<std::size_t>(systemSeconds * echo::echoRate));
  call.echoed = echo::echoOf(far, samples, echo::roomResponse(seed + 1), delay);
  call.user = echo::speechLike(samples, seed + 2, -26, userStart, 1.0, 3.0);
  call.microphone = echo::pcm({call.echoed, call.user, echo::noiseFloor(samples, seed + 3)}, samples);
  call.system = echo::pcm({far}, far.size());
  return call;
}

// The delays the gate would measure: the echo's delay in whole frames, read through `noise`
// frames of noise, so it wobbles by a frame where the true delay lies between two (or, with none,
// steps from one whole frame to the next).
std::vector<std::int64_t> measuredDelays(std::size_t frames, const std::function<double(double)>& delay,
                                         double noiseFrames = 0.4, unsigned seed = 9) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, std::max(noiseFrames, 1e-12));
  std::vector<std::int64_t> delays(frames);
  for (std::size_t f = 0; f < frames; ++f)
    delays[f] = std::llround(delay((static_cast<double>(f) + 0.5) * 0.01) / 0.01 + noise(random));
  return delays;
}

std::vector<std::int16_t> cancelled(const Call& call, std::span<const std::int64_t> delays,
                                    const MicrophoneEchoCanceller& canceller = MicrophoneEchoCanceller()) {
  std::vector<std::int16_t> out;
  canceller.cancel(call.microphone, call.system, delays,
                   [&](std::span<const std::int16_t> block) { out.insert(out.end(), block.begin(), block.end()); });
  return out;
}

struct CallCase {
  std::string name;
  double seconds;
  std::function<double(double)> delay;
  // Where the echo is measured after the filter has learnt the path (after a jump, the path again).
  double settledFrom;
  double delayNoiseFrames = 0.4;
  // The delay handed in for every frame instead, as the gate gives a short call's (a drift of a
  // frame or two over the call under its resolution): the drift is read from the tracks themselves.
  std::optional<double> heldDelay = std::nullopt;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class MicrophoneEchoCancellerCallTest : public testing::TestWithParam<CallCase> {};

// The echo is gone where the far end talks alone, from the call's first seconds on (the call is
// cancelled with what the opening taught the filter), and the user's talk over it keeps its level.
// The delays handed in are whole frames; the clocks' drift moves the echo between them, and half a
// minute of such frames pins the drift only to some 25 ppm (whole frames without wobble, not at
// all): what the filter learns of the path's walk must make up the rest.
TEST_P(MicrophoneEchoCancellerCallTest, RemovesTheEchoAndKeepsTheUser) {
  const CallCase& c = GetParam();
  constexpr double userStart = 8;
  const Call call = makeCall(c.seconds, userStart, c.delay);
  const auto frames = call.microphone.size() / echo::echoFrame;
  const auto delays = c.heldDelay ? std::vector<std::int64_t>(frames, std::llround(*c.heldDelay / 0.01))
                                  : measuredDelays(frames, c.delay, c.delayNoiseFrames);
  const auto out = cancelled(call, delays);
  ASSERT_EQ(out.size(), call.microphone.size());
  const double opening = echo::echoRemovedDB(call.microphone, out, call.echoed, call.user, 0, 3);
  const double settled = echo::echoRemovedDB(call.microphone, out, call.echoed, call.user, c.settledFrom, c.seconds);
  const double kept = echo::userKeptDB(out, call.echoed, call.user, userStart, c.seconds);
  RecordProperty("openingRemovedDB", std::to_string(opening));
  RecordProperty("settledRemovedDB", std::to_string(settled));
  RecordProperty("userKeptDB", std::to_string(kept));
  EXPECT_GE(opening, 25);
  EXPECT_GE(settled, 25);
  EXPECT_NEAR(kept, 0, 1.0);
}

double drifting(double ppm, double t) { return 0.12 + ppm * 1e-6 * t; }

INSTANTIATE_TEST_SUITE_P(
    Calls, MicrophoneEchoCancellerCallTest,
    testing::Values(CallCase{"SteadyDelay", 20, [](double) { return 0.12; }, 5},
                    CallCase{"LongDelay", 20, [](double) { return 0.2; }, 5},
                    CallCase{"Drift100ppm", 30, [](double t) { return drifting(100, t); }, 5},
                    CallCase{"DriftMinus300ppm", 30, [](double t) { return drifting(-300, t); }, 5},
                    CallCase{"Drift300ppmInWholeFrames", 30, [](double t) { return drifting(300, t); }, 5, 0},
                    CallCase{"DriftMinus100ppmInWholeFrames", 30, [](double t) { return drifting(-100, t); }, 5, 0},
                    CallCase{"DriftMinus250ppmHeldAtOneFrame", 60, [](double t) { return drifting(-250, t); }, 5, 0, 0.12},
                    CallCase{"Drift300ppmHeldAtOneFrame", 60, [](double t) { return drifting(300, t); }, 5, 0, 0.12},
                    CallCase{"DelayJump", 40, [](double t) { return t < 20 ? 0.06 : 0.16; }, 23}),
    [](const testing::TestParamInfo<CallCase>& info) { return info.param.name; });

// Every sample of the microphone comes out once, in blocks of about a second, whatever the two
// tracks' lengths (a system track shorter than the microphone, or empty, is silent past its end).
TEST(MicrophoneEchoCancellerTest, GivesOutExactlyTheMicrophonesLength) {
  struct Lengths {
    std::size_t microphone, system;
  };
  for (const Lengths& lengths : {Lengths{0, 0}, Lengths{0, 16000}, Lengths{1, 0}, Lengths{159, 160},
                                 Lengths{160, 1}, Lengths{161, 5000}, Lengths{3 * 16000 + 77, 16000},
                                 Lengths{2 * 16000, 5 * 16000}}) {
    SCOPED_TRACE(testing::Message() << lengths.microphone << " " << lengths.system);
    const auto microphone = echo::pcm({echo::speechLike(lengths.microphone, 1, -20, 0)}, lengths.microphone);
    const auto system = echo::pcm({echo::speechLike(lengths.system, 2, -20, 0)}, lengths.system);
    std::size_t total = 0, largest = 0, calls = 0;
    MicrophoneEchoCanceller().cancel(microphone, system, {}, [&](std::span<const std::int16_t> block) {
      total += block.size();
      largest = std::max(largest, block.size());
      ++calls;
    });
    EXPECT_EQ(total, lengths.microphone);
    EXPECT_LE(largest, 16000u);
    EXPECT_EQ(calls, (lengths.microphone + 15999) / 16000);
  }
}

TEST(MicrophoneEchoCancellerTest, LeavesTheMicrophoneAfterTheSystemTrackEnds) {
  const auto delay = [](double) { return 0.1; };
  const Call call = makeCall(24, 6, delay, 3, 14);
  const auto delays = measuredDelays(call.microphone.size() / echo::echoFrame, delay);
  const auto out = cancelled(call, delays);
  ASSERT_EQ(out.size(), call.microphone.size());
  EXPECT_GE(echo::echoRemovedDB(call.microphone, out, call.echoed, call.user, 0, 14), 25);
  // Past the echo's last sound, only the user and the room: the output is the microphone.
  double along = 0, own = 0;
  for (std::size_t n = 15 * echo::echoRate; n < out.size(); ++n) {
    along += static_cast<double>(out[n]) * call.microphone[n];
    own += static_cast<double>(call.microphone[n]) * call.microphone[n];
  }
  EXPECT_NEAR(20 * std::log10(std::max(along, 1.0) / own), 0, 1.0);
}

// Headphones: the call plays but the microphone hears only the user and the room. Nothing the
// filter could learn is there: the user keeps their level, and what the filter's wandering adds
// where the far end talks alone stays some 45 dB under the call (the -66 dB room comes out a few
// dB louder, inaudible).
TEST(MicrophoneEchoCancellerTest, LeavesAMicrophoneThatHearsNoEcho) {
  constexpr std::size_t samples = 20 * echo::echoRate;
  const auto far = echo::speechLike(samples, 7, -16, 0.0);
  const auto user = echo::speechLike(samples, 8, -30, 2.0, 1.0, 3.0);
  const auto microphone = echo::pcm({user, echo::noiseFloor(samples, 9)}, samples);
  const auto system = echo::pcm({far}, samples);
  std::vector<std::int16_t> out;
  MicrophoneEchoCanceller().cancel(microphone, system, {}, [&](std::span<const std::int16_t> block) {
    out.insert(out.end(), block.begin(), block.end());
  });
  ASSERT_EQ(out.size(), samples);
  double along = 0, own = 0, call = 0, room = 0;
  for (std::size_t f = 0; f < samples / echo::echoFrame; ++f) {
    const bool talking = echo::frameEnergy(user, f) > 0;
    for (std::size_t n = f * echo::echoFrame; n < (f + 1) * echo::echoFrame; ++n) {
      if (talking) {
        along += static_cast<double>(out[n]) * user[n];
        own += static_cast<double>(user[n]) * user[n];
      } else if (echo::sounds(far, f)) {
        call += static_cast<double>(far[n]) * far[n];
        room += static_cast<double>(out[n]) * out[n];
      }
    }
  }
  EXPECT_NEAR(20 * std::log10(std::max(along, 1.0) / own), 0, 1.0);
  EXPECT_LT(echo::powerDB(room) - echo::powerDB(call), -40);
}

// The microphone's likeness to the call, whatever a filter could learn: an echo, however deep
// under a noise, reads as the call's, a microphone without echo as nothing; and a second
// loudspeaker's path past the filter's reach is found where it lies.
TEST(MicrophoneEchoCancellerTest, TellsAnEchoFromItsAbsenceAndFindsALatePath) {
  constexpr std::size_t samples = 30 * echo::echoRate;
  constexpr double delay = 0.12;
  const auto far = echo::speechLike(samples, 21, -16, 0.0);
  const auto system = echo::pcm({far}, samples);
  const std::vector<std::int64_t> frameDelays{12};
  struct Case {
    const char* name;
    bool echoed;
    std::optional<double> secondPath;  // seconds after the first
    double noiseDB;
    double leastCoherence, mostCoherence, latestPath;
  };
  for (const Case& c : {Case{"an echo over a quiet room", true, std::nullopt, -66, 0.2, 1, 0},
                        Case{"an echo under a noise 8 dB louder", true, std::nullopt, -20, 0.03, 1, 0},
                        Case{"a second loudspeaker 400 ms after the first", true, 0.4, -66, 0.2, 1, 0.4},
                        Case{"no echo, a quiet room", false, std::nullopt, -66, 0, 0.01, -1},
                        Case{"no echo, a noisy room", false, std::nullopt, -30, 0, 0.01, -1}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> parts{echo::noiseFloor(samples, 22, c.noiseDB)};
    if (c.echoed) parts.push_back(echo::echoOf(far, samples, echo::roomResponse(23), [](double) { return delay; }));
    if (c.secondPath) parts.push_back(echo::echoOf(far, samples, echo::roomResponse(24), [&](double) { return delay + *c.secondPath; }));
    const auto likeness = MicrophoneEchoCanceller().echoLikeness(echo::pcm(parts, samples), system, frameDelays);
    EXPECT_GE(likeness.coherence, c.leastCoherence);
    EXPECT_LE(likeness.coherence, c.mostCoherence);
    if (c.latestPath >= 0) {
      EXPECT_NEAR(likeness.latestPathSeconds, c.latestPath, 0.01);
    }
  }
}

TEST(MicrophoneEchoCancellerTest, StopsAtTheNextBlockWhenAsked) {
  const std::vector<std::int16_t> microphone(10 * 16000, 100), system(10 * 16000, 50);
  const auto isCancelled = [](const murmory::platform::ConcurrencyError& e) {
    return e.code() == murmory::platform::ConcurrencyErrorCode::cancelled;
  };
  {
    std::stop_source stop;
    stop.request_stop();
    std::size_t blocks = 0;
    try {
      MicrophoneEchoCanceller().cancel(microphone, system, {}, [&](auto) { ++blocks; }, stop.get_token());
      ADD_FAILURE() << "not cancelled";
    } catch (const murmory::platform::ConcurrencyError& e) {
      EXPECT_TRUE(isCancelled(e));
    }
    EXPECT_EQ(blocks, 0u);
  }
  {
    std::stop_source stop;
    std::size_t blocks = 0;
    try {
      MicrophoneEchoCanceller().cancel(
          microphone, system, {},
          [&](auto) {
            ++blocks;
            stop.request_stop();
          },
          stop.get_token());
      ADD_FAILURE() << "not cancelled";
    } catch (const murmory::platform::ConcurrencyError& e) {
      EXPECT_TRUE(isCancelled(e));
    }
    EXPECT_EQ(blocks, 1u);
  }
}

TEST(MicrophoneEchoCancellerTest, RefusesAConfigurationItCannotRun) {
  const std::vector<std::int16_t> microphone(1600, 0);
  const auto with = [](auto change) {
    MicrophoneEchoCanceller::Configuration c;
    change(c);
    return c;
  };
  using C = MicrophoneEchoCanceller::Configuration;
  for (const C& bad : {with([](C& c) { c.frameSamples = 0; }), with([](C& c) { c.sampleRate = -16000; }),
                       with([](C& c) { c.filterSeconds = std::numeric_limits<double>::quiet_NaN(); }),
                       with([](C& c) { c.leadSeconds = -0.05; }),
                       with([](C& c) { c.learnSeconds = std::numeric_limits<double>::infinity(); }),
                       with([](C& c) { c.relearnSeconds = -1; }),
                       with([](C& c) { c.delayJumpFrames = 0; }), with([](C& c) { c.maxClockDrift = -1; })}) {
    EXPECT_THROW(MicrophoneEchoCanceller(bad).cancel(microphone, microphone, {}, [](auto) {}), std::invalid_argument);
  }
}

}  // namespace
