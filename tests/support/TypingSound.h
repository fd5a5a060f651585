#pragma once
// Typing on a laptop's keyboard as its microphone hears it, for tests and benchmarks: bursts of
// words of three to eight keys, each key a press click and a quieter release 70 to 110 ms later;
// every click a few milliseconds of broadband noise with a low thump, dying within about 10 ms.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace murmory::testing {

// `seconds` of typing at `sampleRate`, each press click's peak `clickDB` dBFS (+-4 dB), deterministic
// for a seed.
inline std::vector<float> typingSound(double seconds, int sampleRate, unsigned seed, double clickDB = -12) {
  std::mt19937 random(seed);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  std::normal_distribution<float> white(0.0f, 1.0f);
  const auto samples = static_cast<std::size_t>(seconds * sampleRate);
  std::vector<float> out(samples, 0.0f);
  const auto click = [&](double at, double peakDB) {
    const auto start = static_cast<std::size_t>(at * sampleRate);
    const double peak = std::pow(10.0, peakDB / 20);
    const double thump = 2 * M_PI * uniform(150, 250) / sampleRate;
    const auto length = static_cast<std::size_t>(0.012 * sampleRate);
    for (std::size_t i = 0; i < length && start + i < samples; ++i) {
      const double t = static_cast<double>(i) / sampleRate;
      const double decay = std::exp(-t / 0.0018);
      out[start + i] += static_cast<float>(peak * decay * (0.7 * white(random) / 3 + 0.3 * std::sin(thump * static_cast<double>(i))));
    }
  };
  for (double t = uniform(0.2, 1.0); t < seconds - 0.2;) {
    const double burstEnd = t + uniform(3, 10);
    while (t < std::min(burstEnd, seconds - 0.2)) {
      for (int keys = static_cast<int>(uniform(3, 9)); keys > 0 && t < seconds - 0.2; --keys) {
        const double level = clickDB + uniform(-4, 4);
        click(t, level);
        click(t + uniform(0.07, 0.11), level - 6);
        t += uniform(0.12, 0.25);
      }
      t += uniform(0.2, 0.45);  // the space between words
    }
    t += uniform(1, 4);  // a pause in the typing
  }
  return out;
}

}  // namespace murmory::testing
