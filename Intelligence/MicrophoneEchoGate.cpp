#include "Intelligence/MicrophoneEchoGate.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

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
  std::int64_t W, H, T, A, N, G, M, K, U, L0, F, C, Ac;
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
  f.L0 = framesOf(c.maxEchoDelay, fd);
  f.F = std::max<std::int64_t>(1, c.coarseFactor);
  f.C = framesOf(c.maxDriftDelay, fd) / f.F;
  f.Ac = std::max<std::int64_t>(1, framesOf(c.minimumWindowActivity, fd) / f.F);
  return f;
}

struct Scored {
  std::int64_t lag = 0;
  double score = 0;
};

// Pearson correlation of microphone frame i with system frame i - lag over [max(lag, from), to),
// with both levels floored; none without `least` frames, `least` active system frames, or variance.
std::optional<double> lagScore(std::span<const float> mic, std::span<const float> sys, std::int64_t lag,
                               std::int64_t from, std::int64_t to, std::int64_t least, float threshold) {
  const std::int64_t begin = std::max(lag, from);
  if (to - begin < least || to <= begin) return std::nullopt;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  std::int64_t active = 0;
  for (std::int64_t i = begin; i < to; ++i) {
    const float rawY = sys[static_cast<std::size_t>(i - lag)];
    if (rawY > threshold) ++active;
    const double x = clamped(mic[static_cast<std::size_t>(i)]);
    const double y = clamped(rawY);
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  if (active < least) return std::nullopt;
  const double m = static_cast<double>(to - begin);
  const double vx = sxx - sx * sx / m;
  const double vy = syy - sy * sy / m;
  if (!(vx > 0) || !(vy > 0)) return std::nullopt;
  return (sxy - sx * sy / m) / std::sqrt(vx * vy);
}

// The first lag with the strictly highest score; ties go to the smaller lag.
std::optional<Scored> bestLag(std::span<const float> mic, std::span<const float> sys, std::int64_t lowLag,
                              std::int64_t highLag, std::int64_t from, std::int64_t to, std::int64_t least,
                              float threshold) {
  std::optional<Scored> best;
  // Lags at or past the range's end pair no frames.
  highLag = std::min(highLag, to - 1);
  for (std::int64_t lag = std::max<std::int64_t>(0, lowLag); lag <= highLag; ++lag) {
    const auto score = lagScore(mic, sys, lag, from, to, least, threshold);
    if (score && (!best || *score > best->score)) best = Scored{lag, *score};
  }
  return best;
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
  std::sort(levels.begin(), levels.end());
  const std::size_t mid = levels.size() / 2;
  if (levels.size() % 2 == 1) return levels[mid];
  return (levels[mid - 1] + levels[mid]) / 2.0f;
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
  return bestLag;
}

MicrophoneEchoGate::WindowedDelays MicrophoneEchoGate::windowedDelays(std::span<const float> microphoneDB,
                                                                      std::span<const float> systemDB,
                                                                      std::int64_t globalDelay) const {
  const std::size_t count = std::min(microphoneDB.size(), systemDB.size());
  const auto n = static_cast<std::int64_t>(count);
  const auto mic = microphoneDB.first(count);
  const auto sys = systemDB.first(count);
  const Frames f = framesOf(configuration);
  const float threshold = configuration.activityThresholdDB;
  WindowedDelays result{std::vector<std::int64_t>(count, globalDelay), std::vector<bool>(count, true)};
  if (n <= f.W) return result;

  const auto pooledMic = maxPooled(mic, count, f.F);
  const auto pooledSys = maxPooled(sys, count, f.F);
  const auto pooledCount = static_cast<std::int64_t>(pooledMic.size());
  const std::int64_t windows = (n + f.H - 1) / f.H;
  std::vector<std::optional<std::int64_t>> windowDelay(static_cast<std::size_t>(windows));
  std::optional<std::int64_t> lastDelay;
  std::optional<std::int64_t> pendingJump;  // a far delay one window found, not yet confirmed

  for (std::int64_t w = 0; w < windows; ++w) {
    const std::int64_t centre = w * f.H + f.H / 2;
    const std::int64_t start = std::max<std::int64_t>(0, std::min(centre - f.W / 2, n - f.W));
    const std::int64_t end = std::min(n, start + f.W);
    const std::int64_t p = lastDelay.value_or(globalDelay);

    auto candidate = bestLag(mic, sys, p - f.T, p + f.T, start, end, f.A, threshold);
    if (!candidate || candidate->score < configuration.minimumWindowCorrelation) {
      const auto near = bestLag(mic, sys, p - f.N, p + f.N, start, end, f.A, threshold);
      if (near) {
        if (candidate ? near->score > candidate->score : near->score > -1) candidate = near;
      }
    }
    if (!candidate || candidate->score < configuration.nearWindowCorrelation) {
      const std::int64_t pooledFrom = start / f.F;
      const std::int64_t pooledTo = std::min(pooledCount, (start + f.W) / f.F);
      std::optional<Scored> coarse;
      for (std::int64_t c = 0; c <= std::min(f.C, pooledTo - 1); ++c) {
        const auto score = lagScore(pooledMic, pooledSys, c, pooledFrom, pooledTo, f.Ac, threshold);
        if (score && (!coarse || *score > coarse->score)) coarse = Scored{c, *score};
      }
      if (coarse) {
        const std::int64_t centreLag = coarse->lag * f.F;
        const auto fine = bestLag(mic, sys, centreLag - f.F, centreLag + f.F, start, end, f.A, threshold);
        if (fine) {
          if (candidate ? fine->score > candidate->score : fine->score > -1) candidate = fine;
        }
      }
    }

    const auto farJump = pendingJump;
    pendingJump.reset();
    if (!candidate || candidate->score < configuration.minimumWindowCorrelation) continue;
    const std::int64_t L = candidate->lag;
    const double r = candidate->score;
    std::optional<std::int64_t> accepted;
    if (lastDelay && std::abs(L - *lastDelay) <= f.G) {
      accepted = *lastDelay;
    } else if (std::abs(L - globalDelay) <= f.G) {
      accepted = globalDelay;
    } else if (farJump && std::abs(L - *farJump) <= f.G && r >= configuration.nearWindowCorrelation) {
      // The far delay the window before found is found again: a real move, taken by both.
      accepted = *farJump;
      windowDelay[static_cast<std::size_t>(w - 1)] = accepted;
    } else if (std::abs(L - p) <= f.N) {
      if (r >= configuration.nearWindowCorrelation) accepted = L;
    } else if (r >= configuration.strongWindowCorrelation) {
      // Among the hundreds of lags the far search tries, one matches a window of talk over talk
      // by chance now and then: a far delay counts only once the next window finds it too.
      pendingJump = L;
    }
    if (accepted) {
      windowDelay[static_cast<std::size_t>(w)] = accepted;
      lastDelay = accepted;
    }
  }

  // Fill: a window without a delay takes the nearest earlier one; leading ones take the first.
  std::vector<std::int64_t> filled(static_cast<std::size_t>(windows), globalDelay);
  const auto first = std::find_if(windowDelay.begin(), windowDelay.end(), [](const auto& d) { return d.has_value(); });
  if (first != windowDelay.end()) {
    std::int64_t current = **first;
    for (std::size_t w = 0; w < filled.size(); ++w) {
      if (windowDelay[w]) current = *windowDelay[w];
      filled[w] = current;
    }
  }

  // A window that found no delay of its own (under double talk the user's words hide the echo's
  // match) borrows a neighbour's. It is trusted with the whole recording's delay, but not with
  // another one, which may be a chance match found far away.
  for (std::int64_t i = 0; i < n; ++i) {
    const auto w = static_cast<std::size_t>(std::min(i / f.H, windows - 1));
    result.delays[static_cast<std::size_t>(i)] = filled[w];
    if (!windowDelay[w] && std::abs(filled[w] - globalDelay) > f.G) result.verified[static_cast<std::size_t>(i)] = false;
  }

  std::vector<double> before;
  for (std::int64_t k = 1; k < windows; ++k) {
    const std::int64_t a = filled[static_cast<std::size_t>(k - 1)];
    const std::int64_t b = filled[static_cast<std::size_t>(k)];
    if (a == b) continue;
    const std::int64_t lo = std::max<std::int64_t>(0, (k - 3) * f.H);
    const std::int64_t hi = std::min(n, (k + 1) * f.H);
    if (hi - lo < 3) continue;
    // cost(t) = sum of a-mismatch over [lo, lo+t) + sum of b-mismatch over [lo+t, hi).
    const std::int64_t len = hi - lo;
    before.assign(static_cast<std::size_t>(len + 1), 0);
    for (std::int64_t t = 0; t < len; ++t)
      before[static_cast<std::size_t>(t + 1)] = before[static_cast<std::size_t>(t)] + levelMismatch(mic, sys, lo + t, a);
    double after = 0;
    for (std::int64_t t = 0; t < len; ++t) after += levelMismatch(mic, sys, lo + t, b);
    double bestCost = std::numeric_limits<double>::infinity();
    std::int64_t bestT = 0;
    for (std::int64_t t = 0; t <= len; ++t) {
      const double cost = before[static_cast<std::size_t>(t)] + after;
      if (cost < bestCost) {
        bestCost = cost;
        bestT = t;
      }
      if (t < len) after -= levelMismatch(mic, sys, lo + t, b);
    }
    const std::int64_t s = lo + bestT;
    for (std::int64_t i = lo; i < hi; ++i) result.delays[static_cast<std::size_t>(i)] = i < s ? a : b;
    for (std::int64_t i = std::max<std::int64_t>(0, s - f.M); i < std::min(n, s + f.M); ++i)
      result.verified[static_cast<std::size_t>(i)] = false;
  }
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

  // The echo's gain: how much quieter than the call the microphone is where the call plays. Where
  // the user talks too the microphone is louder than the echo alone, so a low quantile, not the
  // median, finds the echo under double talk; without any echo the microphone is mostly far
  // quieter than the call there, and the gain found is so low that nothing is muted. It is read
  // over every frame the call is active in, not only where a delay was verified: a chance match
  // under double talk must not decide it.
  std::vector<float> differences;
  bool anyVerified = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!(aligned[i] > threshold)) continue;
    anyVerified = anyVerified || windowed.verified[i];
    differences.push_back(static_cast<float>(clamped(mic[i])) - aligned[i]);
  }
  if (!anyVerified) return std::nullopt;
  const double quantile = std::isfinite(configuration.echoGainQuantile) ? std::clamp(configuration.echoGainQuantile, 0.0, 1.0) : 0.5;
  const auto at = differences.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(differences.size() - 1) * quantile);
  std::nth_element(differences.begin(), at, differences.end());
  const float gain = *at;

  const auto envelope = slidingMax(aligned, f.K, 2);
  std::vector<bool> keep(count, false);
  std::vector<bool> user(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const float mu = mic[i];
    const float e = envelope[i];
    // Where the remote side is silent, or its predicted echo would be too quiet to hear, the
    // system track explains nothing the microphone holds.
    if (!(e > threshold) || !(e + gain > threshold)) {
      keep[i] = true;
      user[i] = mu > threshold;
      continue;
    }
    if (mu > threshold && windowed.verified[i]) {
      user[i] = mu > e + gain + configuration.userMarginDB;
    } else {
      user[i] = mu > threshold;
    }
    keep[i] = !windowed.verified[i] || user[i];
  }

  // Widen around user frames, in one sweep: each user frame reaches U frames either side.
  const auto n = static_cast<std::int64_t>(count);
  std::int64_t reach = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (user[static_cast<std::size_t>(i)]) {
      const std::int64_t from = std::max<std::int64_t>(0, i - f.U);
      for (std::int64_t j = std::max(from, reach + 1); j <= std::min(i + f.U, n - 1); ++j) keep[static_cast<std::size_t>(j)] = true;
      reach = std::max(reach, std::min(i + f.U, n - 1));
    }
  }

  Analysis analysis;
  analysis.keep = std::move(keep);
  analysis.delayFrames = g;
  analysis.frameDelays = std::move(windowed.delays);
  analysis.echoGainDB = gain;
  return analysis;
}

}  // namespace murmory::ai
