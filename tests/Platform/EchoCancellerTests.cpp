#include "Platform/EchoCanceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/EchoSignals.h"

using murmory::platform::EchoCanceller;
namespace echo = murmory::test;

namespace {

// Runs whole frames through the canceller and gives the output lined up with the microphone again
// (the canceller's latency taken off its start, its tail flushed with silence).
std::vector<std::int16_t> runAll(EchoCanceller& canceller, const std::vector<std::int16_t>& microphone,
                                 const std::vector<std::int16_t>& reference) {
  const std::size_t frame = canceller.frameSamples(), latency = canceller.latencySamples();
  std::vector<std::int16_t> out, silence(frame, 0), piece(frame);
  for (std::size_t at = 0; at < microphone.size() + latency; at += frame) {
    const bool inside = at + frame <= microphone.size();
    canceller.process(inside ? std::span<const std::int16_t>(microphone).subspan(at, frame) : silence,
                      inside ? std::span<const std::int16_t>(reference).subspan(at, frame) : silence, piece);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(latency));
  out.resize(microphone.size());
  return out;
}

struct BadArguments {
  std::int64_t frame, filter, rate;
};

TEST(EchoCancellerTest, RefusesSizesThatAreNotPositive) {
  for (const BadArguments& bad : {BadArguments{0, 4800, 16000}, BadArguments{-160, 4800, 16000},
                                  BadArguments{160, 100, 16000}, BadArguments{160, -4800, 16000},
                                  BadArguments{160, 4800, 0}, BadArguments{160, 4800, -16000}}) {
    SCOPED_TRACE(testing::Message() << bad.frame << " " << bad.filter << " " << bad.rate);
    EXPECT_THROW(EchoCanceller(bad.frame, bad.filter, bad.rate, true), std::invalid_argument);
  }
}

TEST(EchoCancellerTest, TakesExactlyOneFrameOfEachSignal) {
  EchoCanceller canceller(160, 1600, 16000, true);
  std::vector<std::int16_t> frame(160), shorter(159), longer(161);
  EXPECT_THROW(canceller.process(shorter, frame, frame), std::invalid_argument);
  EXPECT_THROW(canceller.process(frame, longer, frame), std::invalid_argument);
  EXPECT_THROW(canceller.process(frame, frame, shorter), std::invalid_argument);
  EchoCanceller moved = std::move(canceller);
  EXPECT_NO_THROW(moved.process(frame, frame, frame));
  EXPECT_THROW(canceller.process(frame, frame, frame), std::invalid_argument);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(canceller.impulseResponse().empty());                             // NOLINT(bugprone-use-after-move)
}

struct Setting {
  bool suppressResidual;
  // How loud the user talks over the echo (which sounds around -28 dBFS).
  double userDB;
};

// In test listings and failures, the case as words rather than its bytes.
void PrintTo(const Setting& setting, std::ostream* out) {
  *out << (setting.suppressResidual ? "residual suppressed" : "filter only") << ", the user at " << setting.userDB
       << " dBFS";
}

class EchoCancellerCallTest : public testing::TestWithParam<Setting> {};
class EchoCancellerSilenceTest : public testing::TestWithParam<bool> {};

// With nothing played, the microphone comes out as it went in, `latencySamples()` late: the
// suppressor takes nothing from talk or the room's noise when no echo is predicted. (The filter's
// input stage takes out what lies under 50 Hz, so the two are compared by level and by the
// output's part along the input, not sample by sample.)
TEST_P(EchoCancellerSilenceTest, KeepsTheMicrophoneWhenNothingIsPlayed) {
  constexpr std::size_t samples = 10 * echo::echoRate;
  const auto user = echo::speechLike(samples, 5, -24);
  const auto microphone = echo::pcm({user, echo::noiseFloor(samples, 6)}, samples);
  EchoCanceller canceller(160, 4800, echo::echoRate, GetParam());
  const auto out = runAll(canceller, microphone, std::vector<std::int16_t>(samples, 0));
  double along = 0, own = 0, level = 0;
  for (std::size_t n = echo::echoRate; n < samples; ++n) {
    along += static_cast<double>(out[n]) * microphone[n];
    own += static_cast<double>(microphone[n]) * microphone[n];
    level += static_cast<double>(out[n]) * out[n];
  }
  EXPECT_NEAR(echo::powerDB(level) - echo::powerDB(own), 0, 0.5);
  EXPECT_NEAR(20 * std::log10(std::max(along, 1.0) / own), 0, 1.0);
}

// The call's echo (40 ms late, 12 dB down, a room's short tail) is taken out where the far end
// talks alone, and the user's talk over it keeps its level, even well under the echo.
TEST_P(EchoCancellerCallTest, RemovesTheEchoAndKeepsTheUserInDoubleTalk) {
  constexpr std::size_t samples = 30 * echo::echoRate;
  const auto call = echo::speechLike(samples, 1, -16);
  const auto room = echo::roomResponse(2);
  const auto echoed = echo::echoOf(call, samples, room, [](double) { return 0.04; });
  const auto user = echo::speechLike(samples, 3, GetParam().userDB, 12.0, 1.0, 3.0);
  const auto microphone = echo::pcm({echoed, user, echo::noiseFloor(samples, 4)}, samples);
  EchoCanceller canceller(160, 4800, echo::echoRate, GetParam().suppressResidual);
  const auto out = runAll(canceller, microphone, echo::pcm({call}, samples));
  const double removed = echo::echoRemovedDB(microphone, out, echoed, user, 5, 30);
  const double kept = echo::userKeptDB(out, echoed, user, 12, 30);
  RecordProperty("echoRemovedDB", std::to_string(removed));
  RecordProperty("userKeptDB", std::to_string(kept));
  EXPECT_GE(removed, 25);
  EXPECT_NEAR(kept, 0, 1.0);
  // What the filter learnt is the path: its strongest tap is the room's, 40 ms on.
  const auto strongest = [](const auto& taps) {
    std::size_t at = 0;
    for (std::size_t k = 1; k < taps.size(); ++k)
      if (std::abs(static_cast<double>(taps[k])) > std::abs(static_cast<double>(taps[at]))) at = k;
    return at;
  };
  const auto response = canceller.impulseResponse();
  ASSERT_EQ(response.size(), 4800u);
  EXPECT_EQ(strongest(response), strongest(room) + 640);
}

INSTANTIATE_TEST_SUITE_P(Suppression, EchoCancellerSilenceTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ResidualSuppressed" : "FilterOnly";
                         });
INSTANTIATE_TEST_SUITE_P(Suppression, EchoCancellerCallTest,
                         testing::Values(Setting{false, -26}, Setting{true, -26}, Setting{false, -40},
                                         Setting{true, -40}),
                         [](const testing::TestParamInfo<Setting>& info) {
                           return std::string(info.param.suppressResidual ? "ResidualSuppressed" : "FilterOnly") +
                                  (info.param.userDB < -30 ? "QuietUser" : "User");
                         });

}  // namespace
