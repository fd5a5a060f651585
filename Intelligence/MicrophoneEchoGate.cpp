#include "Intelligence/MicrophoneEchoGate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

namespace murmory::ai {

const MicrophoneEchoGate::Configuration MicrophoneEchoGate::Configuration::standard{};

namespace {

constexpr float floorDB = -90.0f;

inline double clamped(float level) { return std::max(level, floorDB); }

// Seconds to frames, rounding half away from zero. A configuration that is not finite, or whose
// quotient would not fit the integer, gives a bounded count rather than undefined conversion.
std::int64_t framesOf(double seconds, double frameDuration) {
  const double q = seconds / frameDuration;
  if (std::isnan(q)) return 0;
  constexpr double bound = 1e15;
  return static_cast<std::int64_t>(std::round(std::clamp(q, -bound, bound)));
}

struct Frames {
  std::int64_t W, H, T, A, N, G, M, K, U, P, L0, F, C, Ac, R, KT, S, Gap, RW, RH;
};

Frames framesOf(const MicrophoneEchoGate::Configuration& c) {
  const double fd = c.frameDuration;
  Frames f{};
  f.W = std::max<std::int64_t>(1, framesOf(c.windowDuration, fd));
  f.H = std::max<std::int64_t>(1, framesOf(c.windowHop, fd));
  f.T = std::max<std::int64_t>(1, framesOf(c.trackingRange, fd));
  f.A = std::max<std::int64_t>(1, framesOf(c.minimumWindowActivity, fd));
  f.N = framesOf(c.nearRange, fd);
  f.G = framesOf(c.delayAgreement, fd);
  f.M = framesOf(c.stepMargin, fd);
  f.K = framesOf(c.echoTail, fd);
  f.U = framesOf(c.userPadding, fd);
  f.P = std::max<std::int64_t>(1, framesOf(c.userPauseDuration, fd));
  f.L0 = framesOf(c.maxEchoDelay, fd);
  f.F = std::max<std::int64_t>(1, c.coarseFactor);
  f.C = framesOf(c.maxDriftDelay, fd) / f.F;
  f.Ac = std::max<std::int64_t>(1, framesOf(c.minimumWindowActivity, fd) / f.F);
  f.R = std::max<std::int64_t>(2, f.G + framesOf(c.echoAlignmentSlack, fd));
  f.KT = std::clamp<std::int64_t>(framesOf(c.maxEchoTail, fd), 0, 100000);
  f.S = framesOf(c.userMinimumDuration, fd);
  f.Gap = std::max<std::int64_t>(0, framesOf(c.userSoundGap, fd));
  f.RW = std::max<std::int64_t>(1, framesOf(c.echoRideWindow, fd));
  f.RH = std::max<std::int64_t>(1, framesOf(c.echoRideHop, fd));
  return f;
}

// dB a frame; a configuration that is not finite gives a tail held at full level.
float decayPerFrame(double decay, double frameDuration) {
  const double perFrame = decay * frameDuration;
  return std::isfinite(perFrame) ? static_cast<float>(std::clamp(perFrame, 0.0, 1000.0)) : 0.0f;
}

float echoTailDecayPerFrame(const MicrophoneEchoGate::Configuration& c) { return decayPerFrame(c.echoTailDecay, c.frameDuration); }

struct Scored {
  std::int64_t lag = 0;
  double score = 0;
};

// Pearson correlation of microphone frame i with system frame i - lag over [max(lag, from), to),
// with both levels floored, leaving out the frames `skip` marks; none without `least` frames,
// `least` active system frames, or variance.
std::optional<double> lagScore(std::span<const float> mic, std::span<const float> sys, std::int64_t lag,
                               std::int64_t from, std::int64_t to, std::int64_t least, float threshold,
                               const std::vector<bool>* skip = nullptr) {
  const std::int64_t begin = std::max(lag, from);
  if (to - begin < least || to <= begin) return std::nullopt;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  std::int64_t active = 0, used = 0;
  for (std::int64_t i = begin; i < to; ++i) {
    if (skip && (*skip)[static_cast<std::size_t>(i)]) continue;
    const float rawY = sys[static_cast<std::size_t>(i - lag)];
    if (rawY > threshold) ++active;
    const double x = clamped(mic[static_cast<std::size_t>(i)]);
    const double y = clamped(rawY);
    ++used;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  if (used < least || active < least) return std::nullopt;
  const double m = static_cast<double>(used);
  const double vx = sxx - sx * sx / m;
  const double vy = syy - sy * sy / m;
  if (!(vx > 0) || !(vy > 0)) return std::nullopt;
  return (sxy - sx * sy / m) / std::sqrt(vx * vy);
}

// The first lag with the strictly highest score; ties go to the smaller lag.
std::optional<Scored> bestLag(std::span<const float> mic, std::span<const float> sys, std::int64_t lowLag,
                              std::int64_t highLag, std::int64_t from, std::int64_t to, std::int64_t least,
                              float threshold, const std::vector<bool>* skip = nullptr) {
  std::optional<Scored> best;
  // Lags at or past the range's end pair no frames.
  highLag = std::min(highLag, to - 1);
  for (std::int64_t lag = std::max<std::int64_t>(0, lowLag); lag <= highLag; ++lag) {
    const auto score = lagScore(mic, sys, lag, from, to, least, threshold, skip);
    if (score && (!best || *score > best->score)) best = Scored{lag, *score};
  }
  return best;
}

// The value below which a share q of the values lies (q clamped to 0...1, the middle one when it is
// not a number), reordering them; values is not empty. A long array is first counted into bins of
// its range, and only the bin holding that rank is searched: the same value, a few times faster
// than selecting over the whole array, which the delay search does for every lag.
float selectQuantile(std::span<float> values, double q) {
  q = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 0.5;
  const auto k = static_cast<std::size_t>(static_cast<double>(values.size() - 1) * q);
  constexpr std::size_t binnedFrom = 4096;
  constexpr int bins = 2048;
  if (values.size() >= binnedFrom) {
    float lo = values[0], hi = values[0];
    bool finite = true;
    for (const float v : values) {
      finite = finite && std::isfinite(v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (finite && lo < hi) {
      const double scale = bins / (static_cast<double>(hi) - lo);
      // Monotonic in the value, so every bin's values lie between its neighbours'.
      const auto binOf = [&](float v) { return std::min(bins - 1, static_cast<int>((static_cast<double>(v) - lo) * scale)); };
      std::array<std::size_t, bins> counts{};
      for (const float v : values) ++counts[static_cast<std::size_t>(binOf(v))];
      std::size_t below = 0;
      int b = 0;
      while (below + counts[static_cast<std::size_t>(b)] <= k) below += counts[static_cast<std::size_t>(b++)];
      std::size_t inBin = 0;
      for (std::size_t i = 0; i < values.size(); ++i)
        if (binOf(values[i]) == b) std::swap(values[inBin++], values[i]);
      const auto at = values.begin() + static_cast<std::ptrdiff_t>(k - below);
      std::nth_element(values.begin(), at, values.begin() + static_cast<std::ptrdiff_t>(inBin));
      return *at;
    }
  }
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

float quantile(std::vector<float> values, double q) { return selectQuantile(values, q); }

// How the microphone follows the call at a lag from below: the level under which a share q of the
// frames i in [max(lag, from), to) whose system frame i - lag is active lie, relative to that
// system frame. An echo is there whenever the call plays, so at the echo's delay this is about
// the echo's gain; at another lag the microphone is now and then quiet while the call is loud, and
// it is far lower. None with fewer than `least` active frames. `differences` is the caller's
// buffer, reused from lag to lag.
std::optional<float> echoPresence(std::span<const float> mic, std::span<const float> sys, std::int64_t lag,
                                  std::int64_t from, std::int64_t to, std::int64_t least, float threshold, double q,
                                  std::vector<float>& differences) {
  differences.clear();
  for (std::int64_t i = std::max(from, lag); i < to; ++i) {
    const float y = sys[static_cast<std::size_t>(i - lag)];
    if (y > threshold) differences.push_back(static_cast<float>(clamped(mic[static_cast<std::size_t>(i)])) - y);
  }
  if (static_cast<std::int64_t>(differences.size()) < std::max<std::int64_t>(1, least)) return std::nullopt;
  return selectQuantile(differences, q);
}

// The microphone's noise floor: the level a share q of its frames stay at or under where the echo
// does not explain them (the aligned call is silent, or the microphone stands `margin` over the
// echo predicted). A call never silent (music under the voices) left too few silent frames, and the
// floor was read from every frame, which is the echo itself: the echo under it was judged too quiet
// to hear and kept. With fewer than `least` such frames the echo explains the microphone throughout,
// and the floor lies under all of it.
float microphoneFloorOf(std::span<const float> mic, std::span<const float> aligned, std::span<const float> predicted,
                        float threshold, float margin, float audibleMargin, std::int64_t least, double q) {
  std::vector<float> unexplained, explained;
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const auto m = static_cast<float>(clamped(mic[i]));
    (!(aligned[i] > threshold) || m > predicted[i] + margin ? unexplained : explained).push_back(m);
  }
  // The floor lies under the quietest echo the microphone holds, within the margin an echo needs to
  // be heard: what stands over that (the user's words) is not the floor.
  if (!explained.empty()) {
    const float quietestEcho = quantile(std::move(explained), q) + audibleMargin;
    std::erase_if(unexplained, [&](float m) { return m > quietestEcho; });
  }
  if (static_cast<std::int64_t>(unexplained.size()) < std::max<std::int64_t>(1, least)) return floorDB;
  return quantile(std::move(unexplained), q);
}

// The echo's level as a function of the call's, fitted per call: for each band of the call's level,
// the microphone's level under the call at the gain's quantile; no higher for a louder band (a
// loudspeaker driven into distortion compresses its loud syllables, so one gain read over the whole
// call left its quiet syllables over the prediction), and never a quieter echo for a louder call.
// Linear between the bands' middles, a band without `least` frames taking its nearest neighbour's;
// the one gain where no band has them.
class EchoCurve {
 public:
  EchoCurve(std::span<const float> mic, std::span<const float> aligned, float threshold, float band, std::int64_t least,
            double q, float gain)
      : from_(threshold), band_(std::isfinite(band) && band >= 0.1f ? band : 3.0f) {
    float loudest = threshold;
    for (const float a : aligned)
      if (a > threshold && std::isfinite(a)) loudest = std::max(loudest, a);
    // A threshold that is not a number leaves one band.
    const float span = std::ceil((loudest - threshold) / band_);
    const auto bands = static_cast<std::size_t>(std::isfinite(span) ? std::clamp(span, 1.0f, 400.0f) : 1.0f);
    std::vector<std::vector<float>> differences(bands);
    for (std::size_t i = 0; i < aligned.size(); ++i)
      if (aligned[i] > threshold && std::isfinite(aligned[i]))
        differences[std::min(bands - 1, static_cast<std::size_t>((aligned[i] - threshold) / band_))].push_back(
            static_cast<float>(clamped(mic[i])) - aligned[i]);
    std::vector<std::optional<float>> fitted(bands);
    std::vector<std::size_t> counts(bands);
    for (std::size_t b = 0; b < bands; ++b) {
      counts[b] = differences[b].size();
      if (static_cast<std::int64_t>(counts[b]) >= std::max<std::int64_t>(1, least)) fitted[b] = quantile(std::move(differences[b]), q);
    }
    gains_.assign(bands, gain);
    for (std::size_t b = 0; b < bands; ++b) {
      for (std::size_t d = 0; d < bands; ++d) {
        if (b >= d && fitted[b - d]) {
          gains_[b] = *fitted[b - d];
          break;
        }
        if (b + d < bands && fitted[b + d]) {
          gains_[b] = *fitted[b + d];
          break;
        }
      }
    }
    // The gains made to fall with the call's level by pooling neighbours that rise into their mean,
    // weighted by their frames: a maximum carried down took the band most lifted by the user's talk.
    std::vector<std::pair<double, double>> pools;  // gain times weight, weight
    std::vector<std::size_t> widths;
    for (std::size_t b = 0; b < bands; ++b) {
      const double w = std::max<double>(1, static_cast<double>(counts[b]));
      pools.emplace_back(gains_[b] * w, w);
      widths.push_back(1);
      while (pools.size() > 1 && pools[pools.size() - 2].first / pools[pools.size() - 2].second < pools.back().first / pools.back().second) {
        pools[pools.size() - 2].first += pools.back().first;
        pools[pools.size() - 2].second += pools.back().second;
        widths[widths.size() - 2] += widths.back();
        pools.pop_back();
        widths.pop_back();
      }
    }
    for (std::size_t p = 0, b = 0; p < pools.size(); ++p)
      for (std::size_t k = 0; k < widths[p]; ++k) gains_[b++] = static_cast<float>(pools[p].first / pools[p].second);
    for (std::size_t b = 1; b < bands; ++b) gains_[b] = std::max(gains_[b], gains_[b - 1] - band_);
  }

  float operator()(float callDB) const {
    const float x = (callDB - from_) / band_ - 0.5f;
    if (!(x > 0)) return callDB + gains_.front();
    const auto k = static_cast<std::size_t>(std::min(x, static_cast<float>(gains_.size())));
    if (k + 1 >= gains_.size()) return callDB + gains_.back();
    return callDB + gains_[k] + (x - static_cast<float>(k)) * (gains_[k + 1] - gains_[k]);
  }

 private:
  float from_, band_;
  std::vector<float> gains_;
};

// How far the echo rides over the curve's prediction as the microphone's gain moves (an automatic
// gain control): for windows of `window` frames every `hop`, the microphone's level over the
// prediction at quantile q on the frames `judged` marks, less the whole call's; linear between the
// windows' middles, a window without `least` frames or whose median lies more than `spread` over
// that quantile left out, from 0 to `most` dB. The user only adds to the microphone, so a low
// quantile follows the echo and not the talk over it; a ride under the call's gain is not followed,
// since predicting the echo too loud there only mutes echo.
std::vector<float> echoRideOf(std::span<const float> mic, std::span<const float> predicted, const std::vector<bool>& judged,
                              std::int64_t window, std::int64_t hop, std::int64_t least, double q, float spread, float most) {
  const auto n = static_cast<std::int64_t>(mic.size());
  std::vector<float> ride(mic.size(), 0.0f);
  std::vector<float> all;
  for (std::int64_t i = 0; i < n; ++i)
    if (judged[static_cast<std::size_t>(i)]) all.push_back(static_cast<float>(clamped(mic[static_cast<std::size_t>(i)])) - predicted[static_cast<std::size_t>(i)]);
  least = std::max<std::int64_t>(1, least);
  if (static_cast<std::int64_t>(all.size()) < least || !(most > 0)) return ride;
  const float whole = quantile(std::move(all), q);
  std::vector<std::pair<std::int64_t, float>> points;
  std::vector<float> inWindow;
  for (std::int64_t centre = hop / 2; centre < n; centre += hop) {
    inWindow.clear();
    for (std::int64_t i = std::max<std::int64_t>(0, centre - window / 2); i < std::min(n, centre + window / 2); ++i)
      if (judged[static_cast<std::size_t>(i)])
        inWindow.push_back(static_cast<float>(clamped(mic[static_cast<std::size_t>(i)])) - predicted[static_cast<std::size_t>(i)]);
    if (static_cast<std::int64_t>(inWindow.size()) < least) continue;
    const float low = selectQuantile(inWindow, q);
    // The user's talk over the echo, unlike a gain, spreads the window widely above its low
    // quantile: such a window is left to its neighbours.
    if (!(selectQuantile(inWindow, 1 - q) - low <= spread)) continue;
    const float shift = low - whole;
    points.emplace_back(centre, std::isfinite(shift) ? std::clamp(shift, 0.0f, most) : 0.0f);
  }
  // Each window's ride reaches half a window beyond its middle, and joins its neighbour's within a
  // window of it.
  for (std::size_t p = 0; p < points.size(); ++p) {
    const auto [c0, s0] = points[p];
    for (std::int64_t i = std::max<std::int64_t>(0, c0 - window / 2); i < std::min(n, c0 + window / 2 + 1); ++i)
      ride[static_cast<std::size_t>(i)] = std::max(ride[static_cast<std::size_t>(i)], s0);
    if (p + 1 == points.size() || points[p + 1].first - c0 > window) continue;
    const auto [c1, s1] = points[p + 1];
    for (std::int64_t i = c0; i < c1; ++i)
      ride[static_cast<std::size_t>(i)] = s0 + static_cast<float>(i - c0) / static_cast<float>(c1 - c0) * (s1 - s0);
  }
  return ride;
}

// Whether the microphone follows the call where the user is silent: over the frames `judged` marks
// whose predicted echo stands `margin` over the floor, the microphone's loudest frame within `reach`
// either way (the delay's agreement) against the prediction, at quantile q, is less than `shortfall`
// under it. An echo is under every loud frame of the call; without one, the microphone falls to its
// floor wherever the user pauses. Too few such frames to tell leaves the judgement to audibility.
bool microphoneFollowsTheCall(std::span<const float> mic, std::span<const float> predicted, const std::vector<bool>& judged,
                              float micFloor, const MicrophoneEchoGate::Configuration& c, std::int64_t reach, std::int64_t least) {
  const auto loudest = MicrophoneEchoGate::slidingMax(mic, reach, reach);
  std::vector<float> shortfalls;
  for (std::size_t i = 0; i < mic.size(); ++i)
    if (judged[i] && predicted[i] > micFloor + c.echoPathMarginDB) shortfalls.push_back(static_cast<float>(clamped(loudest[i])) - predicted[i]);
  if (static_cast<std::int64_t>(shortfalls.size()) < std::max<std::int64_t>(1, least)) return true;
  return !(quantile(std::move(shortfalls), c.echoPathQuantile) <= -c.echoPathShortfallDB);
}

// How far above the predicted echo the microphone must be to be the user: the configured margin,
// raised where the call's audible echo spreads further below the prediction's quantile than a clean
// path's does.
float userMarginOf(std::span<const float> mic, std::span<const float> aligned, std::span<const float> predicted, float audible,
                   float threshold, const MicrophoneEchoGate::Configuration& c) {
  std::vector<float> differences;
  for (std::size_t i = 0; i < aligned.size(); ++i)
    if (aligned[i] > threshold && predicted[i] > audible) differences.push_back(static_cast<float>(clamped(mic[i])) - predicted[i]);
  if (differences.empty()) return c.userMarginDB;
  const float spread = quantile(differences, c.echoGainQuantile) - quantile(differences, c.echoSpreadQuantile);
  const float rise = c.userMarginPerSpreadDB * (spread - c.cleanEchoSpreadDB);
  // A configuration that is not finite raises nothing.
  return c.userMarginDB + (std::isfinite(rise) ? std::clamp(rise, 0.0f, std::max(0.0f, c.maxUserMarginRiseDB)) : 0.0f);
}

// The system level at i - delay, -90 dB before the track's start.
float alignedLevel(std::span<const float> sys, std::int64_t i, std::int64_t delay) {
  const std::int64_t j = i - delay;
  return j >= 0 && j < static_cast<std::int64_t>(sys.size()) ? sys[static_cast<std::size_t>(j)] : floorDB;
}

// The loudest echo of the call that microphone frame i can hold, at the call's level: the call's
// frames up to `after` ahead of and behind the delay at full level (alignment is a frame or two off
// either way), and its tail, up to `before` frames back, fading by `decay` dB a frame as a room's
// reverberation does. A tail held at full level hid the user's words in the remote side's short
// pauses.
template <typename Level>
float echoEnvelopeOf(Level level, std::int64_t i, std::int64_t before, std::int64_t after, float decay,
                     std::int64_t hold) {
  float loudest = floorDB;
  for (std::int64_t k = -after; k <= before; ++k)
    loudest = std::max(loudest, level(i - k) - decay * static_cast<float>(std::max<std::int64_t>(0, k - hold)));
  return loudest;
}

float echoEnvelopeAt(std::span<const float> sys, std::int64_t i, std::int64_t delay, std::int64_t before,
                     std::int64_t after, float decay, std::int64_t hold) {
  return echoEnvelopeOf([&](std::int64_t at) { return alignedLevel(sys, at, delay); }, i, before, after, decay, hold);
}

// The echo's gain: how much quieter than the call the microphone is where the call plays. Where the
// user talks too the microphone is louder than the echo alone, so a low quantile, not the median,
// finds the echo under double talk; without any echo the microphone is mostly far quieter than the
// call there, and the gain found puts the echo under the microphone's floor.
std::optional<float> echoGainOf(std::span<const float> mic, std::span<const float> aligned, float threshold,
                                double gainQuantile) {
  std::vector<float> differences;
  for (std::size_t i = 0; i < aligned.size(); ++i)
    if (aligned[i] > threshold) differences.push_back(static_cast<float>(clamped(mic[i])) - aligned[i]);
  if (differences.empty()) return std::nullopt;
  return quantile(std::move(differences), gainQuantile);
}

// How fast the echo's tail fades in this call, in dB a frame: where the call's sound stops and stays
// silent a while, the microphone's typical level k frames on, against the echo the call predicted
// just before, for each k while that level stands clear of the microphone's floor. A line fitted to
// those levels, made to lie under the prediction held `reach` frames and fading from there, gives
// the fade. A room's long tail read as the user's words in the remote side's pauses; a tail that
// vanishes within the hold (no room to speak of) leaves the fastest fade.
float estimatedTailDecay(std::span<const float> mic, std::span<const float> aligned, float gain, float micFloor,
                         float threshold, std::int64_t reach, std::int64_t longest, float fastest, float slowest) {
  const auto n = static_cast<std::int64_t>(aligned.size());
  constexpr std::size_t leastOffsets = 10;
  constexpr float clearOfFloorDB = 3;
  std::vector<std::vector<float>> relative(static_cast<std::size_t>(longest + 1)), levels(relative.size());
  for (std::int64_t j = 0; j + 1 < n; ++j) {
    if (!(aligned[static_cast<std::size_t>(j)] > threshold) || aligned[static_cast<std::size_t>(j + 1)] > threshold) continue;
    float predicted = floorDB;
    for (std::int64_t k = std::max<std::int64_t>(0, j - reach); k <= j; ++k) predicted = std::max(predicted, aligned[static_cast<std::size_t>(k)]);
    predicted += gain;
    for (std::int64_t k = 1; k <= longest && j + k < n && !(aligned[static_cast<std::size_t>(j + k)] > threshold); ++k) {
      const auto m = static_cast<float>(clamped(mic[static_cast<std::size_t>(j + k)]));
      relative[static_cast<std::size_t>(k)].push_back(m - predicted);
      levels[static_cast<std::size_t>(k)].push_back(m);
    }
  }
  // The curve from the end of the hold on, while it is measured and above the floor. The tail is
  // under every pause, the user's words only in some: a low quantile follows the tail and not the
  // user who talks in the remote side's pauses.
  constexpr double tailQuantile = 0.25;
  std::vector<std::pair<double, double>> curve;
  for (std::int64_t k = reach + 1; k <= longest; ++k) {
    auto& at = relative[static_cast<std::size_t>(k)];
    if (at.size() < leastOffsets || !(quantile(levels[static_cast<std::size_t>(k)], tailQuantile) > micFloor + clearOfFloorDB)) break;
    curve.emplace_back(static_cast<double>(k), quantile(std::move(at), tailQuantile));
  }
  if (curve.size() < 3) return fastest;
  double sk = 0, sm = 0, skk = 0, skm = 0;
  for (const auto& [k, m] : curve) sk += k, sm += m, skk += k * k, skm += k * m;
  const double count = static_cast<double>(curve.size());
  const double variance = skk - sk * sk / count;
  if (!(variance > 0)) return fastest;
  const double decay = -(skm - sk * sm / count) / variance;
  const double intercept = (sm + decay * sk) / count;  // the fitted level at k = 0 is intercept - decay * 0
  // The prediction, held to `reach` and fading at d, lies over the fitted line at both ends.
  double bound = decay;
  for (const double k : {curve.front().first, curve.back().first})
    bound = std::min(bound, (decay * k - intercept) / (k - static_cast<double>(reach)));
  if (!std::isfinite(bound)) return fastest;
  return static_cast<float>(std::clamp(bound, static_cast<double>(slowest), static_cast<double>(std::max(slowest, fastest))));
}

}  // namespace

double MicrophoneEchoGate::Analysis::mutedShare() const {
  if (keep.empty()) return 0;
  const auto muted = std::count(keep.begin(), keep.end(), false);
  return static_cast<double>(muted) / static_cast<double>(keep.size());
}

std::vector<float> MicrophoneEchoGate::maxPooled(std::span<const float> levels, std::size_t count,
                                                 std::int64_t factor) {
  count = std::min(count, levels.size());
  if (factor < 2) return {levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(count)};
  const auto f = static_cast<std::size_t>(factor);
  std::vector<float> pooled;
  pooled.reserve((count + f - 1) / f);
  for (std::size_t start = 0; start < count; start += f) {
    const std::size_t end = std::min(start + f, count);
    float best = floorDB;
    bool any = false;
    for (std::size_t i = start; i < end; ++i) {
      best = any ? std::max(best, levels[i]) : levels[i];
      any = true;
    }
    pooled.push_back(best);
  }
  return pooled;
}

std::vector<float> MicrophoneEchoGate::slidingMax(std::span<const float> levels, std::int64_t before,
                                                  std::int64_t after) {
  const auto n = static_cast<std::int64_t>(levels.size());
  std::vector<float> out(levels.size(), floorDB);
  if (n == 0) return out;
  before = std::clamp<std::int64_t>(before, -n - 1, n + 1);
  after = std::clamp<std::int64_t>(after, -n - 1, n + 1);
  // Both ends of the range only move forward with i, so a monotonic queue keeps this linear.
  std::deque<std::int64_t> queue;
  std::int64_t next = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(0, i - before);
    const std::int64_t hi = std::min(i + after, n - 1);
    for (; next <= hi; ++next) {
      while (!queue.empty() && levels[static_cast<std::size_t>(queue.back())] <= levels[static_cast<std::size_t>(next)])
        queue.pop_back();
      queue.push_back(next);
    }
    while (!queue.empty() && queue.front() < lo) queue.pop_front();
    if (lo <= hi && !queue.empty()) out[static_cast<std::size_t>(i)] = levels[static_cast<std::size_t>(queue.front())];
  }
  return out;
}

float MicrophoneEchoGate::median(std::vector<float> levels) {
  if (levels.empty()) return 0;
  const auto mid = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), mid, levels.end());
  if (levels.size() % 2 == 1) return *mid;
  return (*std::max_element(levels.begin(), mid) + *mid) / 2.0f;
}

double MicrophoneEchoGate::levelMismatch(std::span<const float> microphoneDB, std::span<const float> systemDB,
                                         std::int64_t frame, std::int64_t delay) {
  const std::int64_t j = frame - delay;
  if (j < 0) return 0;
  return std::abs(clamped(microphoneDB[static_cast<std::size_t>(frame)]) - clamped(systemDB[static_cast<std::size_t>(j)]));
}

std::int64_t MicrophoneEchoGate::echoDelayFrames(std::span<const float> microphoneDB,
                                                 std::span<const float> systemDB) const {
  const auto n = static_cast<std::int64_t>(std::min(microphoneDB.size(), systemDB.size()));
  const std::int64_t limit = std::min(n - 2, framesOf(configuration).L0);
  if (limit < 1) return 0;
  double best = -std::numeric_limits<double>::infinity();
  std::int64_t bestLag = 0;
  for (std::int64_t d = 0; d <= limit; ++d) {
    const double m = static_cast<double>(n - d);
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t k = 0; k < n - d; ++k) {
      const double x = clamped(microphoneDB[static_cast<std::size_t>(d + k)]);
      const double y = clamped(systemDB[static_cast<std::size_t>(k)]);
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
    const double vx = sxx - sx * sx / m;
    const double vy = syy - sy * sy / m;
    if (!(vx > 0) || !(vy > 0)) continue;
    const double r = (sxy - sx * sy / m) / std::sqrt(vx * vy);
    if (r > best) {
      best = r;
      bestLag = d;
    }
  }
  // A user who answers the remote side a fixed fraction of a second after it starts correlates
  // with the call at that lag as well as the echo does, or better when the echo is faint. The
  // echo, unlike the user, is under every loud frame of the call: a lag that the microphone
  // follows from below clearly better wins.
  const float threshold = configuration.activityThresholdDB;
  const double q = configuration.echoPresenceQuantile;
  std::optional<float> bestPresence, atBest;
  std::int64_t presentLag = bestLag;
  std::vector<float> differences;
  for (std::int64_t d = 0; d <= limit; ++d) {
    const auto presence =
        echoPresence(microphoneDB.first(static_cast<std::size_t>(n)), systemDB, d, 0, n, 1, threshold, q, differences);
    if (d == bestLag) atBest = presence;
    if (presence && (!bestPresence || *presence > *bestPresence)) {
      bestPresence = presence;
      presentLag = d;
    }
  }
  if (bestPresence && atBest && *bestPresence >= *atBest + configuration.delayPresenceMarginDB) return presentLag;
  return bestLag;
}

// windowedDelays in its steps over one call: each window's search from the delay the windows before
// it settled on and the rule that accepts what it found, then the windows' delays filled, spread
// over the frames, and their steps placed at the least mismatch.
class MicrophoneEchoGate::DelaySearch {
 public:
  using WindowDelays = std::vector<std::optional<std::int64_t>>;

  DelaySearch(const Configuration& configuration, std::span<const float> mic, std::span<const float> sys,
              std::int64_t globalDelay)
      : configuration_(configuration),
        f_(framesOf(configuration)),
        threshold_(configuration.activityThresholdDB),
        mic_(mic),
        sys_(sys),
        n_(static_cast<std::int64_t>(mic.size())),
        globalDelay_(globalDelay),
        pooledMic_(maxPooled(mic, mic.size(), f_.F)),
        pooledSys_(maxPooled(sys, sys.size(), f_.F)),
        windows_((n_ + f_.H - 1) / f_.H),
        userLike_(mic.size(), false) {
    // The user's own words are left out of the delay searches: the echo lies under them, but their
    // loudness would decide the correlation, and a user who answers the remote side a fraction of a
    // second after it starts correlates with the call at that lag about as well as the echo does. A
    // frame is taken for the user's where the microphone is well above the echo the prior delay
    // predicts at the gain found at the global delay.
    std::vector<float> alignedAtGlobal(mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i) alignedAtGlobal[i] = alignedLevel(sys, static_cast<std::int64_t>(i), globalDelay);
    globalGain_ = echoGainOf(mic, alignedAtGlobal, threshold_, configuration.echoGainQuantile);
  }

  // Every window's delay, none where the window found none to trust.
  WindowDelays windowDelays() {
    WindowDelays found(static_cast<std::size_t>(windows_));
    for (std::int64_t w = 0; w < windows_; ++w) {
      const Window window = windowAt(w);
      const std::int64_t prior = lastDelay_.value_or(globalDelay_);
      if (globalGain_) markUserLike(window, prior);
      const auto candidate = candidateFor(window, prior);
      const auto farJump = std::exchange(pendingJump_, std::nullopt);
      if (!candidate || candidate->score < configuration_.minimumWindowCorrelation) continue;
      const auto [delay, byBoth] = accepted(*candidate, window, prior, farJump);
      if (!delay) continue;
      if (byBoth) found[static_cast<std::size_t>(w - 1)] = delay;
      found[static_cast<std::size_t>(w)] = delay;
      lastDelay_ = delay;
    }
    return found;
  }

  // A window without a delay takes the nearest earlier one; leading ones take the first; with none
  // at all, every window takes the whole recording's.
  std::vector<std::int64_t> filled(const WindowDelays& found) const {
    std::vector<std::int64_t> out(found.size(), globalDelay_);
    const auto first = std::find_if(found.begin(), found.end(), [](const auto& d) { return d.has_value(); });
    if (first == found.end()) return out;
    std::int64_t current = **first;
    for (std::size_t w = 0; w < out.size(); ++w) {
      if (found[w]) current = *found[w];
      out[w] = current;
    }
    return out;
  }

  // Each frame takes its window's delay. A window that found no delay of its own (under double talk
  // the user's words hide the echo's match) borrows a neighbour's. It is trusted with the whole
  // recording's delay, but not with another one, which may be a chance match found far away.
  void spreadOverFrames(WindowedDelays& result, const WindowDelays& found, const std::vector<std::int64_t>& filled) const {
    for (std::int64_t i = 0; i < n_; ++i) {
      const auto w = static_cast<std::size_t>(std::min(i / f_.H, windows_ - 1));
      result.delays[static_cast<std::size_t>(i)] = filled[w];
      if (!found[w] && std::abs(filled[w] - globalDelay_) > f_.G) result.verified[static_cast<std::size_t>(i)] = false;
    }
  }

  // Where neighbouring windows' delays differ, the frames step from one to the other at the split
  // of least mismatch within the three hops before the boundary and the one after, and the frames
  // around the split are not trusted with either.
  void placeSteps(WindowedDelays& result, const std::vector<std::int64_t>& filled) const {
    std::vector<double> before;
    for (std::int64_t k = 1; k < windows_; ++k) {
      const std::int64_t a = filled[static_cast<std::size_t>(k - 1)];
      const std::int64_t b = filled[static_cast<std::size_t>(k)];
      if (a == b) continue;
      const std::int64_t lo = std::max<std::int64_t>(0, (k - 3) * f_.H);
      const std::int64_t hi = std::min(n_, (k + 1) * f_.H);
      if (hi - lo < 3) continue;
      const std::int64_t s = lo + leastMismatchSplit(lo, hi, a, b, before);
      for (std::int64_t i = lo; i < hi; ++i) result.delays[static_cast<std::size_t>(i)] = i < s ? a : b;
      for (std::int64_t i = std::max<std::int64_t>(0, s - f_.M); i < std::min(n_, s + f_.M); ++i)
        result.verified[static_cast<std::size_t>(i)] = false;
    }
  }

 private:
  struct Window {
    std::int64_t start = 0, end = 0;
  };

  Window windowAt(std::int64_t w) const {
    const std::int64_t centre = w * f_.H + f_.H / 2;
    const std::int64_t start = std::max<std::int64_t>(0, std::min(centre - f_.W / 2, n_ - f_.W));
    return {start, std::min(n_, start + f_.W)};
  }

  // The window's frames well above the echo the prior delay predicts are the user's.
  void markUserLike(Window window, std::int64_t prior) {
    // Windows overlap: frames already judged against the same delay keep their judgement.
    const std::int64_t from = prior == userLikeDelay_ ? std::max(window.start, userLikeEnd_) : window.start;
    userLikeDelay_ = prior;
    userLikeEnd_ = window.end;
    const float tailDecay = echoTailDecayPerFrame(configuration_);
    for (std::int64_t i = from; i < window.end; ++i) {
      const float mu = mic_[static_cast<std::size_t>(i)];
      userLike_[static_cast<std::size_t>(i)] =
          mu > threshold_ && mu > echoEnvelopeAt(sys_, i, prior, f_.K, 2, tailDecay, 2) + *globalGain_ + configuration_.userMarginDB;
    }
  }

  std::optional<Scored> scoredNear(Window window, std::int64_t low, std::int64_t high) const {
    return bestLag(mic_, sys_, low, high, window.start, window.end, f_.A, threshold_, globalGain_ ? &userLike_ : nullptr);
  }

  // The window's best lag: near the prior delay first, then over the near range, then over the whole
  // drift range on the pooled levels, each only while the one before scored too low.
  std::optional<Scored> candidateFor(Window window, std::int64_t prior) const {
    auto candidate = scoredNear(window, prior - f_.T, prior + f_.T);
    const auto better = [&](const std::optional<Scored>& other) {
      if (other && (candidate ? other->score > candidate->score : other->score > -1)) candidate = other;
    };
    if (!candidate || candidate->score < configuration_.minimumWindowCorrelation) better(scoredNear(window, prior - f_.N, prior + f_.N));
    if (!candidate || candidate->score < configuration_.nearWindowCorrelation) {
      const auto pooledCount = static_cast<std::int64_t>(pooledMic_.size());
      const std::int64_t pooledFrom = window.start / f_.F;
      const std::int64_t pooledTo = std::min(pooledCount, (window.start + f_.W) / f_.F);
      std::optional<Scored> coarse;
      for (std::int64_t c = 0; c <= std::min(f_.C, pooledTo - 1); ++c) {
        const auto score = lagScore(pooledMic_, pooledSys_, c, pooledFrom, pooledTo, f_.Ac, threshold_);
        if (score && (!coarse || *score > coarse->score)) coarse = Scored{c, *score};
      }
      if (coarse) {
        const std::int64_t centreLag = coarse->lag * f_.F;
        better(scoredNear(window, centreLag - f_.F, centreLag + f_.F));
      }
    }
    return candidate;
  }

  // A physical echo path moves little: a delay is left for one beyond the tracking's reach only
  // when the microphone follows the call's level at the new delay from below clearly better than at
  // the old one. The user's words add to the microphone but never take the echo away, so talk over
  // talk cannot make a wrong delay look better there.
  bool movesTo(std::int64_t prior, std::int64_t lag, Window window) {
    const double q = configuration_.echoPresenceQuantile;
    const auto atPrior = echoPresence(mic_, sys_, prior, window.start, window.end, f_.A, threshold_, q, differences_);
    const auto atLag = echoPresence(mic_, sys_, lag, window.start, window.end, f_.A, threshold_, q, differences_);
    return atLag && (!atPrior || *atLag >= *atPrior + configuration_.delayPresenceMarginDB);
  }

  struct Acceptance {
    std::optional<std::int64_t> delay;
    bool byBoth = false;  // the window before takes it too
  };

  // The delay a window takes for the lag it found, if any; a far lag found once is held pending.
  Acceptance accepted(const Scored& candidate, Window window, std::int64_t prior, const std::optional<std::int64_t>& farJump) {
    const std::int64_t L = candidate.lag;
    const double r = candidate.score;
    if (lastDelay_ && std::abs(L - *lastDelay_) <= f_.G) return {lastDelay_};
    if (std::abs(L - globalDelay_) <= f_.G) return {globalDelay_};
    // Not a drift the tracking follows, and the echo is still heard as well at the delay it has.
    if (std::abs(L - prior) > f_.T && !movesTo(prior, L, window)) return {};
    // The far delay the window before found is found again: a real move, taken by both.
    if (farJump && std::abs(L - *farJump) <= f_.G && r >= configuration_.nearWindowCorrelation) return {farJump, true};
    if (std::abs(L - prior) <= f_.N) return {r >= configuration_.nearWindowCorrelation ? std::optional(L) : std::nullopt};
    // Among the hundreds of lags the far search tries, one matches a window of talk over talk by
    // chance now and then: a far delay counts only once the next window finds it too.
    if (r >= configuration_.strongWindowCorrelation) pendingJump_ = L;
    return {};
  }

  // The split t of [lo, hi) of least cost(t), the mismatch with a over [lo, lo + t) and with b over
  // [lo + t, hi), the earliest on ties; `before` is the caller's buffer.
  std::int64_t leastMismatchSplit(std::int64_t lo, std::int64_t hi, std::int64_t a, std::int64_t b,
                                  std::vector<double>& before) const {
    const std::int64_t len = hi - lo;
    before.assign(static_cast<std::size_t>(len + 1), 0);
    for (std::int64_t t = 0; t < len; ++t)
      before[static_cast<std::size_t>(t + 1)] = before[static_cast<std::size_t>(t)] + levelMismatch(mic_, sys_, lo + t, a);
    double after = 0;
    for (std::int64_t t = 0; t < len; ++t) after += levelMismatch(mic_, sys_, lo + t, b);
    double bestCost = std::numeric_limits<double>::infinity();
    std::int64_t bestT = 0;
    for (std::int64_t t = 0; t <= len; ++t) {
      const double cost = before[static_cast<std::size_t>(t)] + after;
      if (cost < bestCost) {
        bestCost = cost;
        bestT = t;
      }
      if (t < len) after -= levelMismatch(mic_, sys_, lo + t, b);
    }
    return bestT;
  }

  const Configuration& configuration_;
  const Frames f_;
  const float threshold_;
  const std::span<const float> mic_, sys_;
  const std::int64_t n_, globalDelay_;
  const std::vector<float> pooledMic_, pooledSys_;
  const std::int64_t windows_;
  std::optional<float> globalGain_;
  std::vector<bool> userLike_;
  std::int64_t userLikeDelay_ = -1, userLikeEnd_ = 0;  // the delay and end userLike_ was last judged at
  std::vector<float> differences_;                      // movesTo's buffer
  std::optional<std::int64_t> lastDelay_;
  std::optional<std::int64_t> pendingJump_;  // a far delay one window found, not yet confirmed
};

MicrophoneEchoGate::WindowedDelays MicrophoneEchoGate::windowedDelays(std::span<const float> microphoneDB,
                                                                      std::span<const float> systemDB,
                                                                      std::int64_t globalDelay) const {
  const std::size_t count = std::min(microphoneDB.size(), systemDB.size());
  WindowedDelays result{std::vector<std::int64_t>(count, globalDelay), std::vector<bool>(count, true)};
  if (static_cast<std::int64_t>(count) <= framesOf(configuration).W) return result;
  DelaySearch search(configuration, microphoneDB.first(count), systemDB.first(count), globalDelay);
  const auto found = search.windowDelays();
  const auto filled = search.filled(found);
  search.spreadOverFrames(result, found, filled);
  search.placeSteps(result, filled);
  return result;
}

std::optional<MicrophoneEchoGate::Analysis> MicrophoneEchoGate::analyze(std::span<const float> microphoneDB,
                                                                       std::span<const float> systemDB) const {
  const std::size_t count = std::min(microphoneDB.size(), systemDB.size());
  if (count == 0) return std::nullopt;
  const auto mic = microphoneDB.first(count);
  const auto sys = systemDB.first(count);
  const float threshold = configuration.activityThresholdDB;
  const Frames f = framesOf(configuration);

  const auto active = std::count_if(sys.begin(), sys.end(), [&](float level) { return level > threshold; });
  if (static_cast<double>(active) * configuration.frameDuration < configuration.minimumRemoteActivity) return std::nullopt;

  const std::int64_t g = echoDelayFrames(mic, sys);
  auto windowed = windowedDelays(mic, sys, g);

  std::vector<float> aligned(count, floorDB);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t j = static_cast<std::int64_t>(i) - windowed.delays[i];
    if (j >= 0 && j < static_cast<std::int64_t>(count)) aligned[i] = sys[static_cast<std::size_t>(j)];
  }

  // The gain is read over every frame the call is active in, not only where a delay was verified:
  // a chance match under double talk must not decide it.
  bool anyVerified = false;
  for (std::size_t i = 0; i < count; ++i) anyVerified = anyVerified || (aligned[i] > threshold && windowed.verified[i]);
  const auto echoGain = echoGainOf(mic, aligned, threshold, configuration.echoGainQuantile);
  if (!anyVerified || !echoGain) return std::nullopt;
  const float gain = *echoGain;

  Analysis analysis;
  analysis.delayFrames = g;
  analysis.echoGainDB = gain;
  analysis.keep.assign(count, true);

  const auto n = static_cast<std::int64_t>(count);
  const auto curveOf = [&](std::span<const float> heard) {
    return EchoCurve(heard, aligned, threshold, configuration.echoCurveBandDB, f.A, configuration.echoGainQuantile, gain);
  };
  const auto echoOf = [&](const EchoCurve& by) {
    std::vector<float> levels(count);
    for (std::size_t i = 0; i < count; ++i) levels[i] = by(aligned[i]);
    return levels;
  };
  EchoCurve curve = curveOf(mic);
  std::vector<float> curveEcho = echoOf(curve);

  // An echo is heard only above the microphone's own noise.
  const float micFloor =
      microphoneFloorOf(mic, aligned, curveEcho, threshold, configuration.explainedEchoMarginDB, configuration.audibleEchoMarginDB, f.A,
                        configuration.microphoneFloorQuantile);
  const float audible = micFloor + configuration.audibleEchoMarginDB;
  // The echo's gain is followed through the call as its delay is: a loudspeaker turned up for a
  // while puts its echo far over a curve read once a call, mostly on the quieter rest of it, and
  // over the microphone's floor where that curve has it under. Its ride is first read over the call
  // at the one gain, where that echo or the microphone is heard (the curve, bent by the stretches at
  // other gains, spreads the echo over it as the user's talk does); where it rides, the curve is read
  // again on the microphone less that ride, and the echo is that curve at that ride. Where it rides
  // no further than the margin over the echo, the ride is read over the curve read once (a
  // loudspeaker in distortion under a riding gain control).
  std::vector<bool> judged(count);
  const auto rideOver = [&](const std::vector<float>& echo, bool whereHeard) {
    for (std::size_t i = 0; i < count; ++i)
      judged[i] = aligned[i] > threshold && windowed.verified[i] && (echo[i] > audible || (whereHeard && mic[i] > audible));
    return echoRideOf(mic, echo, judged, f.RW, f.RH, f.RW / 3, configuration.echoRideQuantile, configuration.echoRideSpreadDB,
                      configuration.maxEchoRideDB);
  };
  std::vector<float> oneGain(count);
  for (std::size_t i = 0; i < count; ++i) oneGain[i] = aligned[i] + gain;
  const std::vector<float> gainRide = rideOver(oneGain, true);
  // A ride within the margin over the echo is covered by it; past it the echo passes for the user.
  const bool rides = std::any_of(gainRide.begin(), gainRide.end(), [&](float r) { return r > configuration.userMarginDB; });
  if (rides) {
    std::vector<float> steady(count);
    for (std::size_t i = 0; i < count; ++i) steady[i] = static_cast<float>(clamped(mic[i])) - gainRide[i];
    curve = curveOf(steady);
    curveEcho = echoOf(curve);
  }
  const std::vector<float> ride = rides ? gainRide : rideOver(curveEcho, false);
  // The echo predicted for each frame at the call's level there.
  std::vector<float> predicted(count);
  for (std::size_t i = 0; i < count; ++i) predicted[i] = curveEcho[i] + ride[i];

  // When most of the call's echo would lie less than half the audible margin above the floor (a
  // microphone that hears no echo at all gives such a gain), or the microphone does not follow the
  // call where the user is silent, there is nothing to mute.
  std::vector<float> echoes;
  for (std::size_t i = 0; i < count; ++i)
    if (aligned[i] > threshold) echoes.push_back(predicted[i]);
  for (std::size_t i = 0; i < count; ++i) judged[i] = aligned[i] > threshold && windowed.verified[i];
  const float medianEcho = median(std::move(echoes));
  const bool follows = microphoneFollowsTheCall(mic, predicted, judged, micFloor, configuration, f.R, f.A);
  if (!(medianEcho > micFloor + configuration.audibleEchoMarginDB / 2) || !follows) {
    analysis.frameDelays = std::move(windowed.delays);
    return analysis;
  }

  // A steady noise on the microphone (a hum, a fan) lifts its floor over the activity threshold:
  // only what stands clear of the floor is the user.
  const float userThreshold = std::max(threshold, micFloor + configuration.userFloorMarginDB);
  const float userMargin = userMarginOf(mic, aligned, predicted, audible, threshold, configuration);
  constexpr std::int64_t hold = 2;
  const float tailDecay =
      estimatedTailDecay(mic, aligned, gain, micFloor, threshold, hold, f.KT, echoTailDecayPerFrame(configuration),
                         decayPerFrame(configuration.slowestEchoTailDecay, configuration.frameDuration));
  // The predicted echo: the call's level from R frames ahead of the delay (an echo that comes early)
  // to `hold` behind it, then fading as the call's tail does, for as long as it takes; an echo that
  // comes late lies under the start of that fade. Whether the call is heard at all is read from
  // its own levels, how loud its echo is from the curve's, which keeps their order, at the ride of
  // the microphone's gain in that frame.
  const auto envelopeOf = [&](const std::vector<float>& levels0, std::int64_t ahead, const std::vector<float>* rideBy) {
    std::vector<float> levels = slidingMax(levels0, hold, ahead);
    for (std::size_t i = 1; i < count; ++i) levels[i] = std::max(levels[i], levels[i - 1] - tailDecay);
    if (rideBy)
      for (std::size_t i = 0; i < count; ++i) levels[i] += (*rideBy)[i];
    return levels;
  };
  const std::vector<float> envelope = envelopeOf(aligned, f.R, nullptr);
  const std::vector<float> echoEnvelope = envelopeOf(curveEcho, f.R, &ride);
  // The echo the user's pauses must lie under reaches only as far ahead as a verified delay is off.
  const std::vector<float> pauseEnvelope = envelopeOf(
      curveEcho, std::clamp<std::int64_t>(framesOf(configuration.pauseEchoReach, configuration.frameDuration), 0, f.R), &ride);
  // Enough look-back for the tail to fall 60 dB where the envelope is found frame by frame.
  const std::int64_t tailFrames = tailDecay > 0 ? std::min<std::int64_t>(f.KT, static_cast<std::int64_t>(std::ceil(60 / tailDecay))) : f.KT;
  std::vector<bool>& keep = analysis.keep;
  std::vector<bool> user(count, false);
  std::vector<bool> explained(count, false), nearlyExplained(count, false), lifted(count, false);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const float mu = mic[at];
    float e = envelope[at], echo = echoEnvelope[at];
    // Where the delay steps, the echo may still come at the old delay or already at the new one,
    // or at the whole recording's: the loudest of them is what the microphone must rise above.
    if (!windowed.verified[at]) {
      for (const std::int64_t d : {g, windowed.delays[static_cast<std::size_t>(std::max<std::int64_t>(0, i - f.M))],
                                   windowed.delays[static_cast<std::size_t>(std::min(n - 1, i + f.M))]}) {
        e = std::max(e, echoEnvelopeAt(sys, i, d, tailFrames + hold, f.R, tailDecay, hold));
        echo = std::max(echo, echoEnvelopeOf([&](std::int64_t j) { return curve(alignedLevel(sys, j, d)); }, i, tailFrames + hold, f.R,
                                             tailDecay, hold) +
                                  ride[at]);
      }
    }
    // Where the remote side is silent the system track explains nothing the microphone holds.
    if (!(e > threshold)) {
      user[at] = lifted[at] = mu > userThreshold;
      continue;
    }
    // What the echo cannot explain is kept, however quiet; only what is loud enough to be talk
    // widens the kept region.
    const bool aboveEcho = mu > echo + userMargin;
    user[at] = aboveEcho && mu > userThreshold;
    // An echo under the microphone's floor is not heard: muting there would only cut the user.
    keep[at] = aboveEcho || !(echo > audible);
    const float pause = windowed.verified[at] ? std::min(echo, pauseEnvelope[at]) : echo;
    explained[at] = !keep[at] && mu <= pause;
    nearlyExplained[at] = !keep[at] && mu <= pause + configuration.userPauseMarginDB;
    lifted[at] = mu > echo + configuration.userPauseMarginDB;
  }
  // A sound over the echo that does not last (a key click, a knock) keeps its own frames but is not
  // the user's talk: widened, each click kept 0.3 s of the echo beside it and steady typing whole
  // stretches, whose words the recognizer gave the user. A sound is a run of frames over what the
  // echo explains (over the user threshold where the call is silent), its gaps at most Gap frames;
  // the user's talk lifts the microphone through a syllable, a click for a frame or two.
  for (std::int64_t i = 0; i < n;) {
    if (!lifted[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    std::int64_t last = i;
    for (std::int64_t j = i + 1; j < n && j - last <= f.Gap + 1; ++j)
      if (lifted[static_cast<std::size_t>(j)]) last = j;
    if (last - i + 1 < f.S)
      for (std::int64_t k = i; k <= last; ++k) user[static_cast<std::size_t>(k)] = false;
    i = last + 1;
  }

  // Just before the user starts and after they stop, the pause also passes over the echo's
  // wandering a little above its prediction: kept with the words, that echo gave the user the remote
  // side's words. Between words, where the padding reaches from both sides, it must lie under the
  // prediction itself, so as not to cut the user's quieter syllables.
  {
    std::vector<std::int64_t> nextUser(count);
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t i = n - 1; i >= 0; --i) {
      if (user[static_cast<std::size_t>(i)]) next = i;
      nextUser[static_cast<std::size_t>(i)] = next;
    }
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (user[at]) last = i;
      const bool between = last >= i - f.U && nextUser[at] <= i + f.U;
      if (!between) explained[at] = nearlyExplained[at];
    }
  }
  // The widening keeps the user's quiet edges, but it also kept the echo heard alone in the user's
  // short pauses between words, whose remote words the recognizer then gave the user: it passes
  // over stretches of at least P frames where the microphone is no louder than the echo predicted.
  for (std::int64_t i = 0; i < n;) {
    std::int64_t j = i;
    while (j < n && explained[static_cast<std::size_t>(j)]) ++j;
    if (j - i < f.P)
      for (std::int64_t k = i; k < j; ++k) explained[static_cast<std::size_t>(k)] = false;
    i = std::max(j, i + 1);
  }
  // Widen around user frames, in one sweep: each user frame reaches U frames either side.
  std::int64_t reach = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (user[static_cast<std::size_t>(i)]) {
      const std::int64_t from = std::max<std::int64_t>(0, i - f.U);
      for (std::int64_t j = std::max(from, reach + 1); j <= std::min(i + f.U, n - 1); ++j)
        keep[static_cast<std::size_t>(j)] = keep[static_cast<std::size_t>(j)] || !explained[static_cast<std::size_t>(j)];
      reach = std::max(reach, std::min(i + f.U, n - 1));
    }
  }
  analysis.frameDelays = std::move(windowed.delays);
  return analysis;
}

}  // namespace murmory::ai
