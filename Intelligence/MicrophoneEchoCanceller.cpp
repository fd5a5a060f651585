#include "Intelligence/MicrophoneEchoCanceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/FourierTransform.h"
#include "Platform/Concurrency.h"
#include "Platform/EchoCanceller.h"

namespace murmory::ai {

const MicrophoneEchoCanceller::Configuration MicrophoneEchoCanceller::Configuration::standard{};

namespace {

// The reference is read between its samples through a windowed sinc: 32 taps, the fraction
// rounded to one of 1024 phases (an error under -50 dB up to 7 kHz, far below what the filter
// removes). The cut-off is the Nyquist frequency itself: the read moves by at most a few hundred
// parts per million, so nothing folds over and only the top of the band loses a little.
constexpr int sincTaps = 32;
constexpr int sincHalf = sincTaps / 2;
constexpr int sincPhases = 1024;
constexpr double kaiserBeta = 7.0;

// Two responses of the filter show the same path when they correlate this well at their best lag
// (a path that drifted between them smears them: 0.5 for 200 ppm over 10 s; two unrelated
// responses of this length correlate under 0.1).
constexpr double minimumResponseLikeness = 0.4;
// The drift is measured over at least this much of the opening stretch's second half; the echo
// stands still along the filter when it moved less than this there, and the stretch is learnt at
// most this many times.
constexpr double minimumDriftSeconds = 2;
constexpr double stillShiftSamples = 0.5;
constexpr int maxLearningRounds = 3;

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

struct SincTable {
  // Phase p's taps weigh the samples i - 15 .. i + 16 for a read at i + p / sincPhases.
  std::vector<float> taps;
  SincTable() : taps(static_cast<std::size_t>(sincPhases) * sincTaps) {
    const double norm = besselI0(kaiserBeta);
    for (int p = 0; p < sincPhases; ++p) {
      const double fraction = static_cast<double>(p) / sincPhases;
      std::array<double, sincTaps> weights{};
      double total = 0;
      for (int k = 0; k < sincTaps; ++k) {
        const double t = (k - (sincHalf - 1)) - fraction;
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double edge = t / sincHalf;
        const double window = std::abs(edge) >= 1 ? 0.0 : besselI0(kaiserBeta * std::sqrt(1 - edge * edge)) / norm;
        weights[static_cast<std::size_t>(k)] = sinc * window;
        total += sinc * window;
      }
      for (int k = 0; k < sincTaps; ++k)
        taps[static_cast<std::size_t>(p * sincTaps + k)] =
            static_cast<float>(weights[static_cast<std::size_t>(k)] / total);
    }
  }
};

const SincTable& sincTable() {
  static const SincTable table;
  return table;
}

// The echo's delay in samples over a stretch of the call: intercept + slope * sample.
struct DelayStretch {
  std::int64_t start = 0;
  double intercept = 0;
  double slope = 0;
  // Past the measured frames: the line before held at its value there.
  std::optional<double> heldAt;
};

struct DelayFit {
  std::int64_t frameSamples;
  std::int64_t jumpFrames;
  std::int64_t persistFrames;
  double maxSlope;
};

double median(std::vector<std::int64_t> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return static_cast<double>(*middle);
}

// Least squares over the frames [from, to), then again without the frames the first line
// misses by more than a jump; a slope past what two clocks can drift apart is held at that limit.
DelayStretch fitStretch(std::span<const double> delays, std::size_t from, std::size_t to, const DelayFit& fit) {
  const double frame = static_cast<double>(fit.frameSamples);
  DelayStretch stretch{static_cast<std::int64_t>(from) * fit.frameSamples, 0, 0, std::nullopt};
  double slope = 0, intercept = 0;
  bool fitted = false;
  for (int round = 0; round < 2; ++round) {
    double n = 0, st = 0, sy = 0;
    for (std::size_t f = from; f < to; ++f) {
      const double t = (static_cast<double>(f) + 0.5) * frame, y = delays[f] * frame;
      if (fitted && std::abs(y - (intercept + slope * t)) > static_cast<double>(fit.jumpFrames) * frame) continue;
      n += 1, st += t, sy += y;
    }
    if (n == 0) break;
    const double meanT = st / n, meanY = sy / n;
    double stt = 0, sty = 0;
    for (std::size_t f = from; f < to; ++f) {
      const double t = (static_cast<double>(f) + 0.5) * frame, y = delays[f] * frame;
      if (fitted && std::abs(y - (intercept + slope * t)) > static_cast<double>(fit.jumpFrames) * frame) continue;
      stt += (t - meanT) * (t - meanT);
      sty += (t - meanT) * (y - meanY);
    }
    const double newSlope = stt > 0 ? std::clamp(sty / stt, -fit.maxSlope, fit.maxSlope) : 0.0;
    intercept = meanY - newSlope * meanT;
    slope = newSlope;
    fitted = true;
  }
  stretch.intercept = intercept;
  stretch.slope = slope;
  return stretch;
}

// The echo's delay as a function of the microphone's sample: lines between the jumps of the
// measured delays. A jump is a change of more than `jumpFrames` that holds for `persistFrames`;
// a shorter excursion is a mismeasurement and left out. Past the measured frames the delay stays
// where the last line ends.
std::vector<DelayStretch> fitDelay(std::span<const std::int64_t> frameDelays, std::int64_t limitFrames,
                                   const DelayFit& fit) {
  if (frameDelays.empty()) return {DelayStretch{}};
  std::vector<double> delays(frameDelays.size());
  std::transform(frameDelays.begin(), frameDelays.end(), delays.begin(), [&](std::int64_t d) {
    return static_cast<double>(std::clamp(d, -limitFrames, limitFrames));
  });
  const std::size_t count = delays.size();
  const auto persist = static_cast<std::size_t>(std::max<std::int64_t>(1, fit.persistFrames));
  const double jump = static_cast<double>(fit.jumpFrames);
  const auto windowMedian = [&](std::size_t from) {
    const std::size_t to = std::min(count, from + persist);
    std::vector<std::int64_t> window;
    window.reserve(to - from);
    for (std::size_t f = from; f < to; ++f) window.push_back(static_cast<std::int64_t>(delays[f]));
    return median(std::move(window));
  };
  // The level follows the drift (a frame in some tens of seconds) but not the wobble.
  const double follow = 1.0 / static_cast<double>(persist);
  std::vector<std::size_t> starts{0};
  double level = windowMedian(0);
  for (std::size_t f = 0; f < count; ++f) {
    if (std::abs(delays[f] - level) <= jump) {
      level += (delays[f] - level) * follow;
      continue;
    }
    const double next = windowMedian(f);
    if (std::abs(next - level) > jump && std::abs(delays[f] - next) <= jump) {
      if (f > starts.back()) starts.push_back(f);
      level = next;
    }
  }
  std::vector<DelayStretch> stretches;
  stretches.reserve(starts.size() + 1);
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const std::size_t to = s + 1 < starts.size() ? starts[s + 1] : count;
    stretches.push_back(fitStretch(delays, starts[s], to, fit));
  }
  const DelayStretch& last = stretches.back();
  const double lastCentre = (static_cast<double>(count) - 0.5) * static_cast<double>(fit.frameSamples);
  stretches.push_back(DelayStretch{static_cast<std::int64_t>(count) * fit.frameSamples,
                                   last.intercept + last.slope * lastCentre, 0, lastCentre});
  return stretches;
}

// How far the echo moved along the filter between two of its responses, in samples (a fraction
// included; later is positive), or nothing unless the two clearly show the same path.
std::optional<double> responseShift(const std::vector<std::int32_t>& before, const std::vector<std::int32_t>& after,
                                    int maxLag) {
  if (before.empty() || before.size() != after.size()) return std::nullopt;
  const auto size = static_cast<int>(before.size());
  maxLag = std::min(maxLag, size / 4);
  double energyBefore = 0, energyAfter = 0;
  for (int k = 0; k < size; ++k) {
    energyBefore += static_cast<double>(before[static_cast<std::size_t>(k)]) * before[static_cast<std::size_t>(k)];
    energyAfter += static_cast<double>(after[static_cast<std::size_t>(k)]) * after[static_cast<std::size_t>(k)];
  }
  if (energyBefore <= 0 || energyAfter <= 0 || maxLag < 1) return std::nullopt;
  std::vector<double> correlation(static_cast<std::size_t>(2 * maxLag + 1));
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double sum = 0;
    for (int k = std::max(0, -lag); k < std::min(size, size - lag); ++k)
      sum += static_cast<double>(before[static_cast<std::size_t>(k)]) * after[static_cast<std::size_t>(k + lag)];
    correlation[static_cast<std::size_t>(lag + maxLag)] = sum;
  }
  const auto peak = static_cast<int>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());
  if (peak == 0 || peak == 2 * maxLag) return std::nullopt;
  const double centre = correlation[static_cast<std::size_t>(peak)];
  if (centre < minimumResponseLikeness * std::sqrt(energyBefore * energyAfter)) return std::nullopt;
  const double left = correlation[static_cast<std::size_t>(peak - 1)];
  const double right = correlation[static_cast<std::size_t>(peak + 1)];
  const double curve = left - 2 * centre + right;
  const double fraction = curve < 0 ? 0.5 * (left - right) / curve : 0.0;
  return peak - maxLag + fraction;
}

// Reads the system track where each microphone frame's echo comes from, ahead by the lead.
class ReferenceReader {
 public:
  ReferenceReader(std::span<const std::int16_t> system, std::vector<DelayStretch> stretches, double lead)
      : system_(system), stretches_(std::move(stretches)), lead_(lead), table_(sincTable().taps.data()) {}

  // Turns stretch `s`'s line by `drift` about microphone sample `at`.
  void correctDrift(std::size_t s, std::int64_t at, double drift) {
    stretches_[s].slope += drift;
    stretches_[s].intercept -= drift * static_cast<double>(at);
    if (s + 1 < stretches_.size() && stretches_[s + 1].heldAt)
      stretches_[s + 1].intercept = stretches_[s].intercept + stretches_[s].slope * *stretches_[s + 1].heldAt;
  }

  std::size_t stretchAt(std::int64_t sample) const {
    std::size_t s = 0;
    while (s + 1 < stretches_.size() && stretches_[s + 1].start <= sample) ++s;
    return s;
  }

  // `frame` starts at microphone sample `start`; frames are asked for in increasing order, from
  // the call's start again for the second pass.
  void read(std::int64_t start, std::span<std::int16_t> frame) {
    if (cursor_ > 0 && stretches_[cursor_].start > start) cursor_ = 0;
    while (cursor_ + 1 < stretches_.size() && stretches_[cursor_ + 1].start <= start) ++cursor_;
    const DelayStretch& stretch = stretches_[cursor_];
    const double step = 1 - stretch.slope;
    const double origin = lead_ - stretch.intercept;
    const auto size = static_cast<std::int64_t>(system_.size());
    for (std::size_t k = 0; k < frame.size(); ++k) {
      const double position = static_cast<double>(start + static_cast<std::int64_t>(k)) * step + origin;
      const double whole = std::floor(position);
      auto index = static_cast<std::int64_t>(whole);
      auto phase = static_cast<int>((position - whole) * sincPhases + 0.5);
      if (phase == sincPhases) ++index, phase = 0;
      const float* taps = table_ + phase * sincTaps;
      const std::int64_t first = index - (sincHalf - 1);
      float sum = 0;
      if (first >= 0 && first + sincTaps <= size) {
        const std::int16_t* samples = system_.data() + first;
        std::array<float, 8> partial{};
        for (int j = 0; j < sincTaps; j += 8)
          for (int q = 0; q < 8; ++q) partial[static_cast<std::size_t>(q)] += taps[j + q] * samples[j + q];
        for (float p : partial) sum += p;
      } else if (first + sincTaps > 0 && first < size) {
        for (int j = 0; j < sincTaps; ++j)
          if (first + j >= 0 && first + j < size) sum += taps[j] * system_[static_cast<std::size_t>(first + j)];
      }
      frame[k] = static_cast<std::int16_t>(std::lrint(std::clamp(sum, -32768.0f, 32767.0f)));
    }
  }

 private:
  std::span<const std::int16_t> system_;
  std::vector<DelayStretch> stretches_;
  double lead_;
  const float* table_;
  std::size_t cursor_ = 0;
};

// The likeness's stretches: 512 ms of the microphone every half of that against 1.024 s of the
// call, read so that paths from 64 ms before the measured delay to 448 ms after it lie wholly
// inside; at most this many spread over the call (what stretches that share nothing read is one
// over their number), over stretches where the call sounds above -60 dBFS. A path is one the
// whitened correlation shows at a third of its peak or more, at least 100 ms after the measured
// delay and no later than 600 ms after it.
constexpr std::size_t likenessSamples = 16384;
constexpr std::int64_t likenessLeadSamples = 1024;
constexpr std::size_t maxLikenessStretches = 300;
constexpr double soundingCallPower = 1e-6 * 32768.0 * 32768.0;
constexpr double likenessLowHz = 300, likenessHighHz = 3400;
constexpr double secondPathShare = 1.0 / 3, secondPathAfterSeconds = 0.1, latestPathSeconds = 0.6;
// Paths are read only from a likeness this high: a correlation smeared by a delay the measured one
// misses by a millisecond here and there (a drift), or buried under a loud noise, shows its own
// noise as paths.
constexpr double pathsReadLikeness = 0.1;

// The delay to the sample, read from the tracks themselves: the gate's delays are whole frames, and
// over a short call it may hold one frame throughout while the clocks drift the echo a frame or two
// along, which no filter follows (a minute at 250 ppm left 4 to 7 dB of the echo removed). Every
// `pinStepSamples` where the call sounds, a stretch of the microphone is read against the call at
// the line's delay by their whitened correlation within `pinReachSamples` of it (short of a second
// loudspeaker's path); a sharp peak pins the echo's delay there. A line through the pins of a
// stretch between jumps (the most that lie within `pinAgreeSamples` of one line, then their least
// squares) replaces the frames' line where enough of them agree over long enough. A long stretch
// is read at `maxPinsPerStretch` places spread over it (a line needs no more), which bounds the
// cost of a call hour as the likeness's stretches are bounded.
constexpr std::size_t pinSamples = 16384;
constexpr std::int64_t pinStepSamples = 32000, pinReachSamples = 800;
constexpr double pinSharpness = 6, pinAgreeSamples = 1.5, pinAgreeShare = 0.5;
constexpr std::size_t leastPins = 6, pinCandidateLines = 200;
constexpr std::int64_t maxPinsPerStretch = 120;
constexpr std::int64_t leastPinnedSamples = 160000;

struct DelayPin {
  double at, delay;
};

// The echo's delay about microphone sample `start` + pinSamples / 2, near `near`, or none where no
// sharp peak shows it.
std::optional<double> pinDelay(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system, std::int64_t start,
                               double near, std::int64_t sampleRate, const std::vector<std::complex<double>>& twiddles,
                               const std::vector<double>& window, std::vector<std::complex<double>>& z,
                               std::vector<std::complex<double>>& whitened) {
  const std::size_t n = pinSamples;
  const auto guess = static_cast<std::int64_t>(std::llround(near));
  const std::int64_t from = start - guess;
  if (from < 0 || from + static_cast<std::int64_t>(n) > static_cast<std::int64_t>(system.size()) ||
      start + static_cast<std::int64_t>(n) > static_cast<std::int64_t>(microphone.size()))
    return std::nullopt;
  double power = 0;
  for (std::size_t k = 0; k < n; ++k) power += static_cast<double>(system[static_cast<std::size_t>(from) + k]) * system[static_cast<std::size_t>(from) + k];
  if (power / static_cast<double>(n) <= soundingCallPower) return std::nullopt;
  for (std::size_t k = 0; k < n; ++k)
    z[k] = {window[k] * microphone[static_cast<std::size_t>(start) + k], window[k] * system[static_cast<std::size_t>(from) + k]};
  fourierTransform(z, twiddles);
  const auto binOf = [&](double hz) { return static_cast<std::size_t>(hz * static_cast<double>(n) / static_cast<double>(sampleRate)); };
  const std::size_t low = std::max<std::size_t>(1, binOf(likenessLowHz)), high = std::min(n / 2, binOf(likenessHighHz));
  std::fill(whitened.begin(), whitened.end(), std::complex<double>{});
  for (std::size_t k = low; k < high; ++k) {
    const auto a = z[k], b = std::conj(z[n - k]);
    const std::complex<double> x = 0.5 * (a + b), y = std::complex<double>(0, -0.5) * (a - b);
    const double magnitude = std::abs(x) * std::abs(y);
    // The inverse transform as the forward one of the conjugate.
    if (magnitude > 0) whitened[k] = std::conj(x * std::conj(y) / magnitude);
  }
  z.swap(whitened);
  fourierTransform(z, twiddles);
  // Lag m (the echo m samples later than the guess) at index m, a negative one from the end.
  const auto at = [&](std::int64_t m) { return z[static_cast<std::size_t>((m + static_cast<std::int64_t>(n)) % static_cast<std::int64_t>(n))].real(); };
  std::int64_t peak = -pinReachSamples;
  double energy = 0;
  for (std::int64_t m = -pinReachSamples; m <= pinReachSamples; ++m) {
    energy += at(m) * at(m);
    if (at(m) > at(peak)) peak = m;
  }
  const double rms = std::sqrt(energy / static_cast<double>(2 * pinReachSamples + 1));
  if (peak == -pinReachSamples || peak == pinReachSamples || !(at(peak) >= pinSharpness * rms)) return std::nullopt;
  const double left = at(peak - 1), centre = at(peak), right = at(peak + 1);
  const double curve = left - 2 * centre + right;
  const double fraction = curve < 0 ? std::clamp(0.5 * (left - right) / curve, -0.5, 0.5) : 0.0;
  return static_cast<double>(guess + peak) + fraction;
}

// The line most of `pins` lie on, within `maxSlope`, or none where too few agree.
std::optional<std::pair<double, double>> lineThrough(const std::vector<DelayPin>& pins, double maxSlope) {
  if (pins.size() < leastPins) return std::nullopt;
  std::vector<bool> best;
  std::size_t bestCount = 0;
  std::vector<bool> on(pins.size());
  const std::size_t gap = pins.size() / 3;
  const std::size_t pairs = pins.size() - gap;
  for (std::size_t t = 0; t < std::min(pairs, pinCandidateLines); ++t) {
    const std::size_t i = t * pairs / std::min(pairs, pinCandidateLines), j = i + gap;
    const double slope = (pins[j].delay - pins[i].delay) / (pins[j].at - pins[i].at);
    if (!(std::abs(slope) <= maxSlope)) continue;
    std::size_t count = 0;
    for (std::size_t k = 0; k < pins.size(); ++k) {
      on[k] = std::abs(pins[k].delay - (pins[i].delay + slope * (pins[k].at - pins[i].at))) <= pinAgreeSamples;
      count += on[k] ? 1 : 0;
    }
    if (count > bestCount) bestCount = count, best = on;
  }
  if (bestCount < leastPins || static_cast<double>(bestCount) < pinAgreeShare * static_cast<double>(pins.size())) return std::nullopt;
  double count = 0, st = 0, sy = 0;
  for (std::size_t k = 0; k < pins.size(); ++k)
    if (best[k]) count += 1, st += pins[k].at, sy += pins[k].delay;
  const double meanT = st / count, meanY = sy / count;
  double stt = 0, sty = 0;
  for (std::size_t k = 0; k < pins.size(); ++k)
    if (best[k]) stt += (pins[k].at - meanT) * (pins[k].at - meanT), sty += (pins[k].at - meanT) * (pins[k].delay - meanY);
  const double slope = stt > 0 ? sty / stt : 0.0;
  if (!(std::abs(slope) <= maxSlope)) return std::nullopt;
  return std::pair{meanY - slope * meanT, slope};
}

// Each stretch's line (but the held end) read again to the sample where the tracks pin it.
void pinToTheSample(std::vector<DelayStretch>& stretches, std::span<const std::int16_t> microphone, std::span<const std::int16_t> system,
                    std::int64_t sampleRate, double maxSlope, std::stop_token stop) {
  const auto twiddles = fourierTwiddles(pinSamples);
  std::vector<std::complex<double>> z(pinSamples), whitened(pinSamples);
  std::vector<double> window(pinSamples);
  for (std::size_t k = 0; k < pinSamples; ++k)
    window[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(k) + 0.5) / static_cast<double>(pinSamples));
  const auto length = static_cast<std::int64_t>(pinSamples);
  for (std::size_t s = 0; s + 1 < stretches.size(); ++s) {
    DelayStretch& stretch = stretches[s];
    const std::int64_t end = std::min(stretches[s + 1].start, static_cast<std::int64_t>(microphone.size()));
    if (end - stretch.start < leastPinnedSamples) continue;
    std::vector<DelayPin> pins;
    const std::int64_t step = std::max(pinStepSamples, (end - stretch.start) / maxPinsPerStretch);
    for (std::int64_t start = stretch.start; start + length <= end; start += step) {
      if (stop.stop_requested()) platform::throwCancelled();
      const double centre = static_cast<double>(start + length / 2);
      if (const auto d = pinDelay(microphone, system, start, stretch.intercept + stretch.slope * centre, sampleRate, twiddles, window, z, whitened))
        pins.push_back({centre, *d});
    }
    if (pins.empty() || pins.back().at - pins.front().at < static_cast<double>(leastPinnedSamples) / 2) continue;
    if (const auto line = lineThrough(pins, maxSlope)) {
      stretch.intercept = line->first, stretch.slope = line->second;
      if (stretches[s + 1].heldAt) stretches[s + 1].intercept = stretch.intercept + stretch.slope * *stretches[s + 1].heldAt;
    }
  }
}

std::int64_t samplesOf(double seconds, std::int64_t sampleRate, const char* what) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
    throw std::invalid_argument(std::string("The echo canceller's ") + what + " must be a finite duration.");
  return static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(sampleRate)));
}

}  // namespace

void MicrophoneEchoCanceller::cancel(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system,
                                     std::span<const std::int64_t> frameDelays,
                                     const std::function<void(std::span<const std::int16_t>)>& out, std::stop_token stop,
                                     double latestPathSeconds) const {
  const Configuration& c = configuration;
  if (c.sampleRate <= 0 || c.sampleRate > 1'000'000 || c.frameSamples <= 0 || c.frameSamples > c.sampleRate)
    throw std::invalid_argument("The echo canceller's rate and frame must be positive, the frame at most a second.");
  const std::int64_t frameSamples = c.frameSamples;
  const std::int64_t leadSamples = samplesOf(c.leadSeconds, c.sampleRate, "lead");
  // A later path than the filter reaches (a second loudspeaker) is reached, with its room's tail.
  const std::int64_t latestPathSamples =
      samplesOf(std::clamp(std::isfinite(latestPathSeconds) ? latestPathSeconds : 0.0, 0.0, c.maxFilterSeconds), c.sampleRate, "latest path");
  const std::int64_t filterSamples =
      std::max({frameSamples, samplesOf(c.filterSeconds, c.sampleRate, "filter"),
                std::min(samplesOf(c.maxFilterSeconds, c.sampleRate, "longest filter"),
                         latestPathSamples > 0 ? leadSamples + latestPathSamples + samplesOf(c.pathTailSeconds, c.sampleRate, "path's tail") : 0)});
  const std::int64_t learnSamples = samplesOf(c.learnSeconds, c.sampleRate, "learning stretch");
  const std::int64_t relearnSamples = samplesOf(c.relearnSeconds, c.sampleRate, "second learning stretch");
  const std::int64_t persistFrames = samplesOf(c.delayJumpSeconds, c.sampleRate, "jump's hold") / frameSamples;
  if (c.delayJumpFrames < 1 || !std::isfinite(c.maxClockDrift) || c.maxClockDrift < 0 || c.maxClockDrift > 0.1)
    throw std::invalid_argument("The echo canceller's jump must be a frame or more, its drift finite and small.");
  if (stop.stop_requested()) platform::throwCancelled();
  if (microphone.empty()) return;

  const auto frame = static_cast<std::size_t>(frameSamples);
  const auto micSize = static_cast<std::int64_t>(microphone.size());
  const std::int64_t totalFrames = (micSize + frameSamples - 1) / frameSamples;
  const std::int64_t limitFrames = (std::max(micSize, static_cast<std::int64_t>(system.size())) / frameSamples) + 1;
  auto stretches = fitDelay(frameDelays, limitFrames, DelayFit{frameSamples, c.delayJumpFrames, persistFrames, c.maxClockDrift});
  pinToTheSample(stretches, microphone, system, c.sampleRate, c.maxClockDrift, stop);
  ReferenceReader reader(system, std::move(stretches), static_cast<double>(leadSamples));
  platform::EchoCanceller canceller(frameSamples, filterSamples, c.sampleRate, c.suppressResidual);
  const std::int64_t blockFrames = std::max<std::int64_t>(1, c.sampleRate / frameSamples);

  std::vector<std::int16_t> micFrame(frame), reference(frame), cancelled(frame);
  const auto microphoneFrame = [&](std::int64_t f) -> std::span<const std::int16_t> {
    const std::int64_t start = f * frameSamples;
    if (start + frameSamples <= micSize) return microphone.subspan(static_cast<std::size_t>(start), frame);
    std::fill(micFrame.begin(), micFrame.end(), std::int16_t{0});
    if (start < micSize)
      std::copy(microphone.begin() + start, microphone.end(), micFrame.begin());
    return micFrame;
  };

  // The learning runs give nothing out. The delays' line is only so exact over a short call (a
  // minute's frame delays may miss the drift by tens of ppm): how far the echo walked along the
  // filter over the opening stretch's second half tells what the line missed, and the stretch is
  // learnt again along the corrected line until the echo stands still there. Then the stretch's
  // first seconds once more, so the filter starts the call with the path as it is at its start
  // (learnt 20 s on, it may lie a sample off there).
  const std::int64_t learnFrames = std::min(totalFrames, (learnSamples + frameSamples - 1) / frameSamples);
  const std::int64_t relearnFrames = std::min(learnFrames, (relearnSamples + frameSamples - 1) / frameSamples);
  const auto learn = [&](std::int64_t frames, std::int64_t keepResponseAt, std::vector<std::int32_t>& response) {
    for (std::int64_t f = 0; f < frames; ++f) {
      if (f % blockFrames == 0 && stop.stop_requested()) platform::throwCancelled();
      reader.read(f * frameSamples, reference);
      canceller.process(microphoneFrame(f), reference, cancelled);
      if (f + 1 == keepResponseAt) response = canceller.impulseResponse();
    }
  };
  const std::int64_t middleFrame = learnFrames / 2;
  const std::int64_t from = middleFrame * frameSamples, to = learnFrames * frameSamples;
  const bool measurable = from >= static_cast<std::int64_t>(minimumDriftSeconds * static_cast<double>(c.sampleRate)) &&
                          reader.stretchAt(from) == reader.stretchAt(to - 1);
  const int maxLag = static_cast<int>(std::ceil(c.maxClockDrift * static_cast<double>(to - from))) + 1;
  std::vector<std::int32_t> middle;
  for (int round = 0; round < maxLearningRounds; ++round) {
    middle.clear();
    learn(learnFrames, measurable ? middleFrame : -1, middle);
    const auto shift = middle.empty() ? std::nullopt : responseShift(middle, canceller.impulseResponse(), maxLag);
    if (!shift) break;
    reader.correctDrift(reader.stretchAt(to - 1), to, *shift / static_cast<double>(to - from));
    if (std::abs(*shift) < stillShiftSamples) break;
  }
  learn(relearnFrames, -1, middle);

  // The pass that gives out runs the latency's frames past the end, and drops as many samples at
  // its start (what the suppressor still held of the learning).
  const auto latency = static_cast<std::int64_t>(canceller.latencySamples());
  const std::int64_t passFrames = totalFrames + (latency + frameSamples - 1) / frameSamples;
  std::vector<std::int16_t> block;
  block.reserve(static_cast<std::size_t>(blockFrames * frameSamples));
  std::int64_t skip = latency, written = 0;
  for (std::int64_t f = 0; f < passFrames && written < micSize; ++f) {
    if (f % blockFrames == 0 && stop.stop_requested()) platform::throwCancelled();
    reader.read(f * frameSamples, reference);
    canceller.process(microphoneFrame(f), reference, cancelled);
    const std::int64_t dropped = std::min(skip, frameSamples);
    skip -= dropped;
    const std::int64_t left = micSize - written - static_cast<std::int64_t>(block.size());
    const std::int64_t kept = std::min(frameSamples - dropped, left);
    block.insert(block.end(), cancelled.begin() + dropped, cancelled.begin() + dropped + kept);
    if (static_cast<std::int64_t>(block.size()) >= blockFrames * frameSamples) {
      written += static_cast<std::int64_t>(block.size());
      out(block);
      block.clear();
    }
  }
  if (!block.empty()) out(block);
}

MicrophoneEchoCanceller::Likeness MicrophoneEchoCanceller::echoLikeness(std::span<const std::int16_t> microphone,
                                                                        std::span<const std::int16_t> system,
                                                                        std::span<const std::int64_t> frameDelays,
                                                                        std::stop_token stop) const {
  const Configuration& c = configuration;
  if (c.sampleRate <= 0 || c.frameSamples <= 0) throw std::invalid_argument("The echo canceller's rate and frame must be positive.");
  const std::size_t n = likenessSamples, heard = n / 2;
  const auto length = static_cast<std::int64_t>(n), span = static_cast<std::int64_t>(heard) - likenessLeadSamples;
  const auto micSize = static_cast<std::int64_t>(microphone.size()), systemSize = static_cast<std::int64_t>(system.size());
  // The delay as the filter's reference follows it, to the sample: the measured frames' delays
  // step by whole frames as the clocks drift, and stretches read a few milliseconds apart cancel
  // each other's likeness out.
  const std::int64_t persistFrames = samplesOf(c.delayJumpSeconds, c.sampleRate, "jump's hold") / c.frameSamples;
  std::vector<DelayStretch> stretches =
      fitDelay(frameDelays, std::max(micSize, systemSize) / c.frameSamples + 1,
               DelayFit{c.frameSamples, std::max<std::int64_t>(1, c.delayJumpFrames), persistFrames, c.maxClockDrift});
  pinToTheSample(stretches, microphone, system, c.sampleRate, c.maxClockDrift, stop);
  const auto delayAt = [&](std::int64_t sample) {
    std::size_t s = 0;
    while (s + 1 < stretches.size() && stretches[s + 1].start <= sample) ++s;
    return static_cast<std::int64_t>(std::llround(stretches[s].intercept + stretches[s].slope * static_cast<double>(sample)));
  };
  // The stretches where the call sounds, with where their reference starts: `span` before the
  // measured delay, so that the microphone's stretch is the echo of the call's from there on.
  std::vector<std::pair<std::size_t, std::size_t>> sounding;
  for (std::int64_t start = 0; start + static_cast<std::int64_t>(heard) <= micSize; start += static_cast<std::int64_t>(heard) / 2) {
    const std::int64_t from = start - delayAt(start + static_cast<std::int64_t>(heard) / 2) - span;
    if (from < 0 || from + length > systemSize) continue;
    double power = 0;
    for (std::int64_t k = from + span; k < from + length; ++k) power += static_cast<double>(system[static_cast<std::size_t>(k)]) * system[static_cast<std::size_t>(k)];
    if (power / static_cast<double>(heard) > soundingCallPower) sounding.emplace_back(static_cast<std::size_t>(start), static_cast<std::size_t>(from));
  }
  if (sounding.empty()) return {};
  const auto twiddles = fourierTwiddles(n);
  std::vector<std::complex<double>> z(n);
  std::vector<double> window(heard);
  for (std::size_t k = 0; k < heard; ++k)
    window[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(k) + 0.5) / static_cast<double>(heard));
  const auto binOf = [&](double hz) { return static_cast<std::size_t>(hz * static_cast<double>(n) / static_cast<double>(c.sampleRate)); };
  const std::size_t low = std::max<std::size_t>(1, binOf(likenessLowHz)), high = std::min(n / 2, binOf(likenessHighHz));
  if (low >= high) return {};
  std::vector<double> micPower(high - low), systemPower(high - low);
  std::vector<std::complex<double>> cross(high - low);
  const std::size_t used = std::min(sounding.size(), maxLikenessStretches);
  for (std::size_t s = 0; s < used; ++s) {
    if (stop.stop_requested()) platform::throwCancelled();
    const auto [start, from] = sounding[s * sounding.size() / used];
    // Both real tracks in one transform: the microphone as the real part, the call as the imaginary.
    for (std::size_t k = 0; k < n; ++k) z[k] = {k < heard ? window[k] * microphone[start + k] : 0.0, static_cast<double>(system[from + k])};
    fourierTransform(z, twiddles);
    for (std::size_t k = low; k < high; ++k) {
      const auto a = z[k], b = std::conj(z[n - k]);
      const std::complex<double> x = 0.5 * (a + b), y = std::complex<double>(0, -0.5) * (a - b);
      micPower[k - low] += std::norm(x);
      systemPower[k - low] += std::norm(y);
      cross[k - low] += x * std::conj(y);
    }
  }
  Likeness likeness;
  // The cross-spectrum whitened by both tracks' spectra (each bin weighed by its coherence's root),
  // back to lags: a sharp peak at every path, the speech's own colour taken out.
  std::fill(z.begin(), z.end(), std::complex<double>{});
  for (std::size_t k = 0; k < cross.size(); ++k) {
    const double denominator = micPower[k] * systemPower[k];
    if (!(denominator > 0)) continue;
    likeness.coherence += std::norm(cross[k]) / denominator;
    // The inverse transform as the forward one of the conjugate.
    z[k + low] = std::conj(cross[k] / std::sqrt(denominator));
  }
  // Less what stretches that share nothing read (one over their number), so that a short call
  // without echo reads as near nothing as a long one.
  const double chance = 1.0 / static_cast<double>(used);
  likeness.coherence = std::max(0.0, (likeness.coherence / static_cast<double>(cross.size()) - chance) / (1 - chance));
  fourierTransform(z, twiddles);
  // A path `span` into the call's stretch (the measured delay's, less the lead) peaks at index
  // n - span, a path later by d at n - span + d, up to n.
  const auto indexOf = [&](double seconds) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        length - span + static_cast<std::int64_t>(std::lround(seconds * static_cast<double>(c.sampleRate))), length - span, length - 1));
  };
  const std::size_t earliest = heard, latest = indexOf(latestPathSeconds);
  std::size_t peak = earliest;
  for (std::size_t k = earliest; k <= latest; ++k)
    if (std::abs(z[k]) > std::abs(z[peak])) peak = k;
  // Whichever path is the loudest, the latest one stands apart from the measured delay's.
  const auto after = indexOf(secondPathAfterSeconds);
  for (std::size_t k = latest + 1; likeness.coherence >= pathsReadLikeness && k-- > after;) {
    if (std::abs(z[k]) >= secondPathShare * std::abs(z[peak])) {
      likeness.latestPathSeconds =
          static_cast<double>(static_cast<std::int64_t>(k) - (length - span)) / static_cast<double>(c.sampleRate);
      break;
    }
  }
  return likeness;
}

std::vector<float> MicrophoneEchoCanceller::residueLikeness(std::span<const std::int16_t> microphone,
                                                             std::span<const std::int16_t> cancelled, std::int64_t reachFrames) const {
  if (configuration.frameSamples <= 0) throw std::invalid_argument("The echo canceller's frame must be positive.");
  const auto frame = static_cast<std::size_t>(configuration.frameSamples);
  const std::size_t samples = std::min(microphone.size(), cancelled.size());
  const std::size_t frames = (microphone.size() + frame - 1) / frame;
  // Each frame's sums; pre-emphasis takes the speech's own slope out, so a talker's low formants
  // and the call's do not correlate by their colour alone.
  constexpr double emphasis = 0.95;
  std::vector<std::array<double, 3>> sums(frames);  // copy x estimate, copy^2, estimate^2
  double lastCopy = 0, lastEstimate = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double copy = cancelled[i], estimate = static_cast<double>(microphone[i]) - copy;
    const double c = copy - emphasis * lastCopy, e = estimate - emphasis * lastEstimate;
    lastCopy = copy, lastEstimate = estimate;
    auto& s = sums[i / frame];
    s[0] += c * e, s[1] += c * c, s[2] += e * e;
  }
  const auto reach = static_cast<std::size_t>(std::clamp<std::int64_t>(reachFrames, 0, 1000));
  // Under this much power a frame (a quantized silence, the filter taking nothing out) tells nothing.
  const double least = static_cast<double>(frame) * 4;
  std::vector<float> likeness(frames, 0.0f);
  std::array<double, 3> window{};
  for (std::size_t f = 0, added = 0, removed = 0; f < frames; ++f) {
    for (; added < std::min(frames, f + reach + 1); ++added)
      for (std::size_t k = 0; k < 3; ++k) window[k] += sums[added][k];
    for (; removed + reach < f; ++removed)
      for (std::size_t k = 0; k < 3; ++k) window[k] -= sums[removed][k];
    if (window[1] > least && window[2] > least)
      likeness[f] = static_cast<float>(std::min(1.0, std::abs(window[0]) / std::sqrt(window[1] * window[2])));
  }
  return likeness;
}

}  // namespace murmory::ai
