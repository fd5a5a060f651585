#pragma once
// Synthetic calls for the echo canceller's tests: speech-like talk (a voice's pulses and breath
// through two formants that move every syllable, in utterances with pauses), the room's echo of
// the call (a delay, then a short decaying and band-limited response, optionally drifting as a
// second clock would make it), and what comes out measured per 10-ms frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace murmory::test {

constexpr int echoRate = 16000;
constexpr std::size_t echoFrame = 160;

inline double powerDB(double power) { return 10 * std::log10(std::max(power, 1e-20)); }

// Talk at about `levelDB` dBFS (RMS while it sounds): utterances of 1 to 3 s of syllables of 100 to
// 250 ms, pauses of `pauseFrom` to `pauseTo` seconds, starting after `startSeconds`.
inline std::vector<float> speechLike(std::size_t samples, unsigned seed, double levelDB, double startSeconds = 0.2,
                                     double pauseFrom = 0.3, double pauseTo = 1.2) {
  std::mt19937 random(seed);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  std::normal_distribution<double> breath(0.0, 1.0);
  std::vector<float> out(samples, 0.0f);
  const double amplitude = std::pow(10.0, levelDB / 20) * 32768;
  auto at = static_cast<std::size_t>(startSeconds * echoRate);
  // Two resonators' states, and the pitch pulse's phase.
  double y1[2]{}, y2[2]{}, phase = 0, rebound = 0;
  std::vector<double> voice;
  while (at < samples) {
    const auto utterance = static_cast<std::size_t>(uniform(1.0, 3.0) * echoRate);
    const double pitch = uniform(90, 220);
    voice.clear();
    for (std::size_t done = 0; done < utterance;) {
      const auto syllable = static_cast<std::size_t>(uniform(0.10, 0.25) * echoRate);
      const double formants[2]{uniform(300, 900), uniform(900, 2600)};
      const double voiced = uniform(0.3, 1.0);
      double a1[2], a2[2];
      for (int r = 0; r < 2; ++r) {
        const double radius = std::exp(-std::numbers::pi * 120.0 / echoRate);
        a1[r] = 2 * radius * std::cos(2 * std::numbers::pi * formants[r] / echoRate);
        a2[r] = -radius * radius;
      }
      for (std::size_t k = 0; k < syllable; ++k) {
        phase += pitch / echoRate;
        // The pulse and its rebound, so the voice carries nothing under its pitch.
        double excitation = (1 - voiced) * breath(random) * 0.3 - rebound;
        rebound = 0;
        if (phase >= 1) phase -= 1, excitation += voiced * 4, rebound = voiced * 4;
        // The two formants in cascade, the first also heard alone.
        double x = excitation, first = 0;
        for (int r = 0; r < 2; ++r) {
          const double y = x + a1[r] * y1[r] + a2[r] * y2[r];
          y2[r] = y1[r], y1[r] = y;
          x = y * 0.05;
          if (r == 0) first = x;
        }
        x += first;
        const double envelope = std::sin(std::numbers::pi * (k + 0.5) / syllable);
        voice.push_back(x * envelope);
      }
      done += syllable;
    }
    double energy = 0;
    for (double v : voice) energy += v * v;
    const double scale = amplitude / std::sqrt(std::max(energy / static_cast<double>(voice.size()), 1e-12));
    // Peaks held near 12 dB over the talk's level, as a voice's are, so the call never clips.
    const double peak = 4 * amplitude;
    for (std::size_t k = 0; k < voice.size() && at + k < samples; ++k)
      out[at + k] = static_cast<float>(peak * std::tanh(voice[k] * scale / peak));
    at += voice.size() + static_cast<std::size_t>(uniform(pauseFrom, pauseTo) * echoRate);
  }
  return out;
}

// A room's response: the direct sound, then 20 ms of decaying reflections, smoothed so the top
// of the band falls off as a small speaker's does; `gainDB` is the whole path's energy gain.
inline std::vector<double> roomResponse(unsigned seed, double gainDB = -12) {
  std::mt19937 random(seed);
  std::normal_distribution<double> tap(0.0, 1.0);
  std::vector<double> raw(320);
  raw[0] = 1;
  for (std::size_t k = 1; k < raw.size(); ++k) raw[k] = 0.5 * tap(random) * std::exp(-static_cast<double>(k) / 64.0);
  const double smooth[5]{0.1, 0.2, 0.4, 0.2, 0.1};
  std::vector<double> response(raw.size() + 4, 0.0);
  for (std::size_t k = 0; k < raw.size(); ++k)
    for (std::size_t j = 0; j < 5; ++j) response[k + j] += raw[k] * smooth[j];
  double energy = 0;
  for (double h : response) energy += h * h;
  const double scale = std::pow(10.0, gainDB / 20) / std::sqrt(energy);
  for (double& h : response) h *= scale;
  return response;
}

// The echo of `call`: it reaches the microphone `delaySeconds(t)` after it was played (at the
// microphone's time t), through `response`. The delay is read between samples with a long
// windowed sinc, as a second clock's drift would place it.
template <class Delay>
std::vector<float> echoOf(const std::vector<float>& call, std::size_t samples, const std::vector<double>& response,
                          Delay delaySeconds) {
  constexpr int half = 32, phases = 2048;
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<std::size_t>(phases + 1) * 2 * half);
    for (int p = 0; p <= phases; ++p)
      for (int k = 0; k < 2 * half; ++k) {
        const double x = (k - (half - 1)) - static_cast<double>(p) / phases;
        const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / half);
        t[static_cast<std::size_t>(p * 2 * half + k)] = sinc * w;
      }
    return t;
  }();
  std::vector<double> delayed(samples, 0.0);
  const auto size = static_cast<std::int64_t>(call.size());
  for (std::size_t n = 0; n < samples; ++n) {
    const double position = static_cast<double>(n) - delaySeconds(static_cast<double>(n) / echoRate) * echoRate;
    const double whole = std::floor(position);
    const auto index = static_cast<std::int64_t>(whole);
    const auto phase = static_cast<int>(std::lround((position - whole) * phases));
    if (index + half < 0 || index - half >= size) continue;
    if (phase == 0 || phase == phases) {
      // On a sample: the sinc is that sample alone.
      const std::int64_t i = index + (phase == 0 ? 0 : 1);
      delayed[n] = i >= 0 && i < size ? call[static_cast<std::size_t>(i)] : 0.0;
      continue;
    }
    double sum = 0;
    for (int k = 0; k < 2 * half; ++k) {
      const std::int64_t i = index - (half - 1) + k;
      if (i >= 0 && i < size)
        sum += table[static_cast<std::size_t>(phase * 2 * half + k)] * call[static_cast<std::size_t>(i)];
    }
    delayed[n] = sum;
  }
  // Each sample spreads over the response after it (the call's pauses cost nothing).
  std::vector<double> spread(samples + response.size(), 0.0);
  for (std::size_t n = 0; n < samples; ++n) {
    const double x = delayed[n];
    if (x == 0) continue;
    double* to = spread.data() + n;
    for (std::size_t k = 0; k < response.size(); ++k) to[k] += response[k] * x;
  }
  return std::vector<float>(spread.begin(), spread.begin() + static_cast<std::ptrdiff_t>(samples));
}

// White noise at `levelDB` dBFS.
inline std::vector<float> noiseFloor(std::size_t samples, unsigned seed, double levelDB = -66) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(std::pow(10.0, levelDB / 20) * 32768));
  std::vector<float> out(samples);
  for (float& x : out) x = noise(random);
  return out;
}

inline std::vector<std::int16_t> pcm(const std::vector<std::vector<float>>& parts, std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    double sum = 0;
    for (const auto& part : parts)
      if (n < part.size()) sum += part[n];
    out[n] = static_cast<std::int16_t>(std::lrint(std::clamp(sum, -32768.0, 32767.0)));
  }
  return out;
}

inline double frameEnergy(std::span<const float> signal, std::size_t frame) {
  double energy = 0;
  for (std::size_t k = frame * echoFrame; k < std::min(signal.size(), (frame + 1) * echoFrame); ++k)
    energy += static_cast<double>(signal[k]) * signal[k];
  return energy;
}

// A frame sounds when it is within 45 dB of full scale (a frame's mean square, in samples' units).
inline bool sounds(std::span<const float> signal, std::size_t frame) {
  return powerDB(frameEnergy(signal, frame) / echoFrame / (32768.0 * 32768.0)) > -45;
}

// How much quieter the output is than the microphone over the frames of [from, to) seconds where
// only the echo sounds (the user silent in the frame and the two around it).
inline double echoRemovedDB(std::span<const std::int16_t> microphone, std::span<const std::int16_t> out,
                            std::span<const float> echo, std::span<const float> user, double from, double to) {
  double before = 0, after = 0;
  const auto first = static_cast<std::size_t>(from * echoRate) / echoFrame;
  const auto last = std::min(microphone.size(), static_cast<std::size_t>(to * echoRate)) / echoFrame;
  for (std::size_t f = first; f < last; ++f) {
    if (!sounds(echo, f)) continue;
    bool quiet = true;
    for (std::size_t g = f == 0 ? 0 : f - 1; g <= f + 1; ++g)
      if (frameEnergy(user, g) > 0) quiet = false;
    if (!quiet) continue;
    for (std::size_t k = f * echoFrame; k < (f + 1) * echoFrame; ++k) {
      before += static_cast<double>(microphone[k]) * microphone[k];
      after += static_cast<double>(out[k]) * out[k];
    }
  }
  return before > 0 ? powerDB(before) - powerDB(after) : 0;
}

// The user's level in the output against their level at the microphone, over the frames of
// [from, to) seconds where both the user and the echo sound: the output's part along the user's
// signal, so whatever echo is left does not count.
inline double userKeptDB(std::span<const std::int16_t> out, std::span<const float> echo, std::span<const float> user,
                         double from, double to) {
  double along = 0, own = 0;
  const auto first = static_cast<std::size_t>(from * echoRate) / echoFrame;
  const auto last = std::min(out.size(), static_cast<std::size_t>(to * echoRate)) / echoFrame;
  for (std::size_t f = first; f < last; ++f) {
    if (!sounds(echo, f) || !sounds(user, f)) continue;
    for (std::size_t k = f * echoFrame; k < (f + 1) * echoFrame; ++k) {
      along += static_cast<double>(out[k]) * user[k];
      own += static_cast<double>(user[k]) * user[k];
    }
  }
  return own > 0 && along > 0 ? 20 * std::log10(along / own) : -100;
}

}  // namespace murmory::test
