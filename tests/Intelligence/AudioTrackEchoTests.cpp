// The transcription's microphone after the echo is taken out of it, on two-track calls made of
// flite speech: the remote side through the speakers into the microphone, the user talking over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Intelligence/AudioTrackTestSupport.h"
#include "support/FliteSpeech.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

constexpr int rate = 16000;
constexpr std::size_t frame = 160;

double rmsOf(const std::vector<float>& v) {
  double p = 0;
  for (const float s : v) p += static_cast<double>(s) * s;
  return std::sqrt(p / static_cast<double>(std::max<std::size_t>(1, v.size())));
}

// Sentences at `db` dBFS RMS each, placed from `start` with `gap` seconds between them, over `seconds`.
std::vector<float> talk(const std::vector<std::string>& sentences, const std::string& voice, double db, double start, double gap,
                        double seconds, const std::filesystem::path& folder) {
  std::vector<float> track(static_cast<std::size_t>(seconds * rate), 0.0f);
  auto at = static_cast<std::size_t>(start * rate);
  for (std::size_t k = 0; at < track.size(); ++k) {
    auto speech = murmory::testing::fliteSpeech(sentences[k % sentences.size()], rate, folder, voice);
    const auto gain = static_cast<float>(std::pow(10.0, db / 20) / std::max(rmsOf(speech), 1e-9));
    for (std::size_t i = 0; i < speech.size() && at + i < track.size(); ++i) track[at + i] = speech[i] * gain;
    at += speech.size() + static_cast<std::size_t>(gap * rate);
  }
  return track;
}

std::vector<std::int16_t> pcm(const std::vector<float>& v) {
  std::vector<std::int16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(std::clamp(v[i], -1.0f, 1.0f) * 32767));
  return out;
}

double frameDB(const std::vector<float>& v, std::size_t f) {
  double p = 0;
  for (std::size_t i = f * frame; i < std::min(v.size(), (f + 1) * frame); ++i) p += static_cast<double>(v[i]) * v[i];
  return 10 * std::log10(p / frame + 1e-12);
}

std::vector<float> floats(const std::vector<std::int16_t>& v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]) / 32767.0f;
  return out;
}

struct Call {
  std::vector<float> remote, echo, user, noise;
  std::vector<float> microphone() const {
    std::vector<float> mic(remote.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + user[i] + noise[i];
    return mic;
  }
};

// A second loudspeaker (a monitor's beside the laptop's) as loud as the first, this much later.
struct Paths {
  std::optional<double> secondSeconds;
};

// The remote side at -20 dBFS; its echo `echoDB` down and 120 ms late with a reflection 25 ms after
// it; the user's sentences at `userDB` over it; a -66 dBFS room.
Call makeCall(double echoDB, std::optional<double> userDB, const std::filesystem::path& folder, double seconds = 40,
              Paths paths = {}) {
  Call call;
  call.remote = talk({"We shipped a thousand units last week.", "Our customers in Canada want faster delivery.",
                      "They expect a price increase next month.", "Sales were strong in Europe this year."},
                     "kal16", -20, 0.5, 0.6, seconds, folder);
  call.echo.assign(call.remote.size(), 0.0f);
  const double g = std::pow(10.0, echoDB / 20) / (paths.secondSeconds ? std::sqrt(2.0) : 1.0);
  const auto late = static_cast<std::size_t>(paths.secondSeconds.value_or(0) * rate);
  for (std::size_t i = 0; i < call.echo.size(); ++i) {
    const std::size_t d = rate * 120 / 1000, r = d + rate * 25 / 1000;
    call.echo[i] = static_cast<float>(g * ((i >= d ? call.remote[i - d] : 0) + 0.4 * (i >= r ? call.remote[i - r] : 0)));
    if (paths.secondSeconds && i >= d + late) call.echo[i] += static_cast<float>(g * call.remote[i - d - late]);
  }
  call.user = userDB ? talk({"Please send the blue folder to Martha.", "I will water the garden on Sunday.",
                             "The violin teacher plays jazz at night."},
                            "slt", *userDB, 2.0, 1.5, seconds, folder)
                     : std::vector<float>(call.remote.size(), 0.0f);
  std::mt19937 random(7);
  std::normal_distribution<float> white(0, static_cast<float>(std::pow(10.0, -66.0 / 20)));
  call.noise.resize(call.remote.size());
  for (float& n : call.noise) n = white(random);
  return call;
}

struct Outcome {
  double userFramesLost = 0;  // share of the user's frames more than 10 dB under what the user put there
  double echoLeftDB = 0;      // the echo-only frames' mean level over the room's, after
  double echoKept = 0;        // share of the echo-only frames left 10 dB or more over the room there
  bool untouched = false;
};

Outcome run(const Call& call, std::optional<MicrophoneEchoCanceller> canceller, const std::filesystem::path& folder) {
  const auto micFile = folder / "mic.wav", systemFile = folder / "system.wav";
  const auto mic = pcm(call.microphone());
  testing::writeWav(micFile, mic);
  testing::writeWav(systemFile, pcm(call.remote));
  AudioTrackExtractor(AudioTrackExtractor::microphoneEchoGate(), folder, canceller).muteEcho(micFile, systemFile);
  const auto after = testing::readSamples(micFile);
  Outcome outcome;
  outcome.untouched = after == mic;
  const auto out = floats(after);
  std::size_t userFrames = 0, lost = 0, echoFrames = 0, echoKept = 0;
  double echoPower = 0;
  for (std::size_t f = 0; f < call.remote.size() / frame; ++f) {
    const double user = frameDB(call.user, f), echo = frameDB(call.echo, f), level = frameDB(out, f);
    if (user > -50) {
      ++userFrames;
      lost += level < user - 10 ? 1 : 0;
    } else if (echo > -50) {
      // The user silent a quarter second either way.
      bool quiet = true;
      for (std::size_t k = f >= 25 ? f - 25 : 0; k < f + 25 && quiet; ++k) quiet = frameDB(call.user, k) < -70;
      if (!quiet) continue;
      ++echoFrames;
      echoPower += std::pow(10.0, level / 10);
      echoKept += level > frameDB(call.noise, f) + 10 ? 1 : 0;
    }
  }
  outcome.userFramesLost = static_cast<double>(lost) / static_cast<double>(std::max<std::size_t>(1, userFrames));
  outcome.echoLeftDB = 10 * std::log10(echoPower / static_cast<double>(std::max<std::size_t>(1, echoFrames)) + 1e-12) + 66;
  outcome.echoKept = static_cast<double>(echoKept) / static_cast<double>(std::max<std::size_t>(1, echoFrames));
  return outcome;
}

// A quiet user (-30 dBFS) talking over an echo about as loud (-12 dB of a -20 dBFS call): the gate
// alone has to choose between the user and the echo in every frame they share, and muted a share of
// the user's words with the echo. With the canceller in front, the echo goes and the user stays.
TEST(MicrophoneEchoCancelling, AQuietUserInDoubleTalkKeepsTheirWordsAndTheEchoGoes) {
  murmory::testing::TempFolder folder;
  const auto call = makeCall(-12, -30, folder.path());
  const auto gated = run(call, std::nullopt, folder.path());
  const auto cancelled = run(call, AudioTrackExtractor::microphoneEchoCanceller(), folder.path());
  // The fault, shown by the gate alone (70% of the user's frames); with the canceller about 5%.
  EXPECT_GT(gated.userFramesLost, 0.3);
  EXPECT_LE(cancelled.userFramesLost, 0.08) << "the gate alone lost " << gated.userFramesLost;
  // The echo alone is gone as far as the gate took it (muted to silence) or lies under the room.
  EXPECT_LE(cancelled.echoLeftDB, 6.0);
}

// Pink noise at `db` dBFS RMS (Kellet's filter): a fan, an air conditioner.
std::vector<float> pinkNoise(std::size_t samples, double db) {
  std::mt19937 random(11);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> out(samples);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (float& s : out) {
    const double w = white(random);
    b0 = 0.99886 * b0 + w * 0.0555179, b1 = 0.99332 * b1 + w * 0.0750759, b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856, b4 = 0.55000 * b4 + w * 0.5329522, b5 = -0.7616 * b5 - w * 0.0168980;
    s = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
    b6 = w * 0.115926;
  }
  const auto gain = static_cast<float>(std::pow(10.0, db / 20) / std::max(rmsOf(out), 1e-12));
  for (float& s : out) s *= gain;
  return out;
}

// Echo paths the filter cannot take out, the user silent: the call's echo is not handed to the user
// as their own, where the gate alone would have muted it. A second loudspeaker 400 ms after the
// first lies past the filter's length, and its copy removed a few dB in most frames while its best
// tenth read as cancelled; under a pink noise as loud as the echo the filter removes little, which
// read as a microphone that hears none of the call, and the whole microphone was left as recorded.
// A path the filter keeps losing for a moment (a gain control stepping the microphone by a few dB
// every few seconds, a small loudspeaker driven into distortion) leaves in some bands a residue as
// loud as talk, which was taken for the user's talk under the echo and kept where the gate muted
// (the room's noise may be kept there at its own level, where it reads as risen).
TEST(MicrophoneEchoCancelling, AnEchoTheFilterCannotTakeOutIsMutedAsTheGateAloneMutesIt) {
  murmory::testing::TempFolder folder;
  struct Case {
    const char* name;
    Paths paths;
    std::optional<double> noiseDB;
    void (*shape)(Call&);
    bool noiseMayStay = false;
  };
  const auto none = [](Call&) {};
  // The microphone's gain steps within 6 dB every 2 to 5 s, on all it hears.
  const auto ridingGain = [](Call& call) {
    std::mt19937 random(21);
    std::uniform_real_distribution<double> step(-6, 6), hold(2, 5);
    double gain = 1;
    for (std::size_t i = 0, next = 0; i < call.echo.size(); ++i) {
      if (i == next) gain = std::pow(10.0, step(random) / 20), next += static_cast<std::size_t>(hold(random) * rate);
      call.echo[i] = static_cast<float>(call.echo[i] * gain);
      call.noise[i] = static_cast<float>(call.noise[i] * gain);
    }
  };
  // A small loudspeaker, loud: its echo soft-clipped 12 dB into its limit.
  const auto distorting = [](Call& call) {
    const double peak = *std::max_element(call.echo.begin(), call.echo.end()) / 4;
    for (float& e : call.echo) e = static_cast<float>(peak * std::tanh(e / peak));
  };
  for (const Case& c : {Case{"a second loudspeaker 400 ms late", {0.4}, std::nullopt, none}, Case{"pink noise over the echo", {}, -24.0, none},
                        Case{"a riding microphone gain", {}, std::nullopt, ridingGain, true},
                        Case{"a small loudspeaker in distortion", {}, std::nullopt, distorting, true}}) {
    SCOPED_TRACE(c.name);
    auto call = makeCall(-12, std::nullopt, folder.path(), 40, c.paths);
    if (c.noiseDB) {
      const auto pink = pinkNoise(call.noise.size(), *c.noiseDB);
      for (std::size_t i = 0; i < pink.size(); ++i) call.noise[i] += pink[i];
    }
    c.shape(call);
    const auto gated = run(call, std::nullopt, folder.path());
    const auto cancelled = run(call, AudioTrackExtractor::microphoneEchoCanceller(), folder.path());
    EXPECT_FALSE(cancelled.untouched);
    if (!c.noiseMayStay) {
      EXPECT_LE(cancelled.echoLeftDB, gated.echoLeftDB + 1.0) << "the gate alone left " << gated.echoLeftDB << " dB";
    }
    EXPECT_LE(cancelled.echoKept, gated.echoKept + 0.01) << "the gate alone kept " << gated.echoKept;
  }
}

// The user silent while the loudspeaker is turned up mid-call and later down past where it was, over
// a laptop fan speeding up and slowing down (pink noise and its blade tone gliding from 200 to 300
// Hz, from -60 dBFS at the call's ends to -40 halfway) or through a small loudspeaker clipping: calls
// drawn at random (a fixed seed). Where the filter relearns the path after each turn, what it leaves
// of the echo in some bands is the echo itself, as loud as talk and somewhat like what the filter
// took out, and it was kept as the user's talk where the gate muted it: on half the calls more of
// the echo alone than the gate alone kept (4% where the gate kept 0.5 to 1%).
TEST(MicrophoneEchoCancelling, ALoudspeakerTurnedUpAndDownKeepsNoMoreOfTheEchoThanTheGateAlone) {
  murmory::testing::TempFolder folder;
  std::mt19937 random(777);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  for (int call = 0; call < 8; ++call) {
    const double echoDB = uniform(-12, -3), upDB = uniform(5, 10), downDB = uniform(-15, -5);
    const double up = uniform(15, 25), down = uniform(35, 45);
    const bool fan = uniform(0, 1) < 0.5, small = uniform(0, 1) < 0.4;
    SCOPED_TRACE(::testing::Message() << "call " << call << ": echo " << echoDB << " dB, " << upDB << " dB at " << up << " s, " << downDB
                                      << " dB at " << down << " s" << (fan ? ", a fan" : "") << (small ? ", a small loudspeaker" : ""));
    auto c = makeCall(echoDB, std::nullopt, folder.path(), 60);
    const auto pink = pinkNoise(c.noise.size(), 0);
    const double peak = *std::max_element(c.echo.begin(), c.echo.end()) / 4;
    double phase = 0;
    for (std::size_t i = 0; i < c.noise.size(); ++i) {
      const double t = static_cast<double>(i) / rate, speed = 1 - std::abs(2 * t / 60 - 1);
      phase += 2 * M_PI * (200 + 100 * speed) / rate;
      if (fan) c.noise[i] += static_cast<float>(std::pow(10.0, (-60 + 20 * speed) / 20) * (pink[i] + 0.1 * M_SQRT2 * std::sin(phase)));
      c.echo[i] *= static_cast<float>(std::pow(10.0, (t >= down ? downDB : t >= up ? upDB : 0) / 20));
      if (small) c.echo[i] = static_cast<float>(peak * std::tanh(c.echo[i] / peak));
    }
    const auto gated = run(c, std::nullopt, folder.path());
    const auto cancelled = run(c, AudioTrackExtractor::microphoneEchoCanceller(), folder.path());
    EXPECT_LE(cancelled.echoKept, gated.echoKept + 0.01) << "the gate alone kept " << gated.echoKept;
  }
}

// A microphone that hears none of the call (a headset), with the call playing: nothing of it is
// muted. The gate alone muted stretches of its noise wherever the call was loud.
TEST(MicrophoneEchoCancelling, AMicrophoneWithoutEchoIsLeftAsItIs) {
  murmory::testing::TempFolder folder;
  for (const std::optional<double> user : {std::optional<double>{}, std::optional<double>{-26.0}}) {
    SCOPED_TRACE(user ? "the user talking" : "the user silent");
    auto call = makeCall(-12, user, folder.path(), 30);
    std::fill(call.echo.begin(), call.echo.end(), 0.0f);
    for (float& n : call.noise) n *= 10;  // -46 dBFS: a noisy room
    EXPECT_TRUE(run(call, AudioTrackExtractor::microphoneEchoCanceller(), folder.path()).untouched);
  }
}

}  // namespace
}  // namespace murmory::ai
