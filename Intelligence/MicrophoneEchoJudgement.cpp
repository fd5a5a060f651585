#include "Intelligence/MicrophoneEchoJudgement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace murmory::ai {

namespace {

using BandDB = MicrophoneEchoJudgement::BandDB;
constexpr std::size_t bands = MicrophoneEchoJudgement::bandCount;

// The canceller's windows, in 10 ms frames.
constexpr std::int64_t removalWindowFrames = 300;  // 3 s
constexpr std::int64_t removalHopFrames = 100;
constexpr std::int64_t leastJudgedFrames = 30;
// A stretch where the echo alone is removed by less than this is left to the gate on the raw
// microphone: the filter has not followed the path there (a riding gain, a fresh jump).
constexpr float removedEchoDB = 15;
// Removed by less than this over the whole call, the canceller did not follow the path: the
// microphone hears none of the call, and nothing is muted, unless it is like the call at the echo's
// delay this much (a microphone without echo reads under 0.01, an echo under a pink noise as loud
// as itself over 0.1), where the gate's verdict on the raw microphone stands.
constexpr float echoPathDB = 4;
constexpr double echoHeardLikeness = 0.03;
// A frame the gate took for echo holds the user's talk where the canceller removed this much less
// of it than of the echo around it, and what is left is talk-loud; sustained and widened as the
// gate widens the user's sounds.
constexpr float userSurvivesDB = 14;
constexpr float userExplainedDB = 3;
constexpr float userActivityDB = -45;
// A band counts toward the user's talk only where the copy stands this far over its floor there
// (the level its quietest tenth of frames stay under, raised by 3 dB as the gate's floors are), or
// over the noise around the frame where that has risen past it (a fan that has sped up).
constexpr double copyFloorQuantile = 0.1;
constexpr float userOverFloorDB = 3 + 3;
constexpr std::int64_t userLeastFrames = 4, userGapFrames = 3, userPaddingFrames = 15;
// What the copy holds is the echo's, not the user's, where it is this like the filter's estimate of
// the echo: the user's talk under the echo reads under 0.1 or so, the residue of a path the filter
// lost (a stepped gain, a distorting loudspeaker) over, that of a loudspeaker turned up while the
// filter relearns it from 0.2. Such frames are no part of the user's talk, nor of its edges.
constexpr float residueOfEchoLikeness = 0.2f;
// A frame the gate keeps takes the copy only where the copy is this much under the microphone.
constexpr float keptRemovedDB = 0.5f;

// The noise the copy holds around each frame (noiseAround).
constexpr std::int64_t noiseWindowFrames = 300, noiseHopFrames = 20;
constexpr float noiseRemovalDB = 6, noiseErrorDB = 1, noiseSpreadDB = 6;
constexpr double noiseQuantile = 0.1;
// The copy of a muted frame is kept up to this far over that noise, band by band.
constexpr float noiseOverFloorDB = 3;
// Held down further than this, the frame is muted.
constexpr float noiseLeastGainDB = -12;
// Only a noise risen this far over its quietest in the call is kept: a steady one (a hum, the
// room's hiss) the gate's floors already hold, and muting it does not chop it into words.
constexpr float noiseRiseDB = 6;
constexpr double quietestNoiseQuantile = 0.05;
// The echo is judged only where the microphone stands this far over that noise: under a noise as
// loud, all the canceller can take out is lost in the noise.
constexpr float echoOverNoiseDB = 20;

// A window's removal: what the canceller takes out of the frames the gate took for echo. The
// user's talk under the echo survives cancelling, so where they talk over most of a window a median
// read the user: a high quantile reads the echo alone.
float removalOf(std::vector<float>& values) {
  constexpr double removalQuantile = 0.9;
  return MicrophoneEchoJudgement::quantile(values, removalQuantile);
}

float removalBetween(float microphoneDB, float copyDB) {
  const float r = microphoneDB - copyDB;
  return std::isfinite(r) ? std::clamp(r, 0.0f, 60.0f) : 0.0f;
}

float powerSumDB(const BandDB& levels) {
  double power = 0;
  for (const float b : levels) power += std::pow(10.0, b / 10);
  return static_cast<float>(10 * std::log10(power + 1e-30));
}

// What the canceller removed, each frame: over all the bands and band by band.
struct Removal {
  std::vector<float> total;
  std::array<std::vector<float>, bands> band;
};

// Each frame's removal of the echo alone, over all the bands and band by band, from 3-s windows
// every 1 s over the frames `read` as echo alone. A frame takes the least of the windows over it,
// so a stretch where the filter lost the path is not lifted by a window that reaches over into a
// good one; with none over it, the nearest within a window's length, else the whole call's (or,
// with no frame read at all, `echoOnly`: what it removed of every frame the gate took for echo).
Removal windowedRemoval(const Removal& removal, const std::vector<bool>& read, float echoOnly) {
  const auto n = static_cast<std::int64_t>(removal.total.size());
  // Per window: its centre, then the total's removal and each band's.
  using Reading = std::array<float, bands + 1>;
  std::vector<std::pair<std::int64_t, Reading>> windows;
  std::array<std::vector<float>, bands + 1> inWindow;
  // The frames read in [from, to), and their removals into `out` where there are any.
  const auto take = [&](std::int64_t from, std::int64_t to, Reading& out) {
    for (auto& v : inWindow) v.clear();
    for (std::int64_t i = from; i < to; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (!read[at]) continue;
      inWindow[0].push_back(removal.total[at]);
      for (std::size_t b = 0; b < bands; ++b) inWindow[b + 1].push_back(removal.band[b][at]);
    }
    const auto taken = static_cast<std::int64_t>(inWindow[0].size());
    if (taken > 0)
      for (std::size_t k = 0; k <= bands; ++k) out[k] = removalOf(inWindow[k]);
    return taken;
  };
  for (std::int64_t centre = removalWindowFrames / 2; centre - removalWindowFrames / 2 < n; centre += removalHopFrames) {
    Reading reading{};
    if (take(std::max<std::int64_t>(0, centre - removalWindowFrames / 2), std::min(n, centre + removalWindowFrames / 2), reading) >=
        leastJudgedFrames)
      windows.emplace_back(centre, reading);
  }
  Reading wholeCall{};
  if (take(0, n, wholeCall) == 0) wholeCall.fill(echoOnly);
  Removal removed{std::vector<float>(removal.total.size()), {}};
  for (auto& b : removed.band) b.resize(removal.total.size());
  for (std::size_t w = 0, nearest = 0, i = 0; i < removal.total.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    while (w < windows.size() && windows[w].first + removalWindowFrames / 2 <= at) ++w;
    std::optional<Reading> least;
    for (std::size_t k = w; k < windows.size() && windows[k].first - removalWindowFrames / 2 <= at; ++k) {
      if (!least) least = windows[k].second;
      for (std::size_t r = 0; r <= bands; ++r) (*least)[r] = std::min((*least)[r], windows[k].second[r]);
    }
    while (nearest + 1 < windows.size() && std::abs(windows[nearest + 1].first - at) <= std::abs(windows[nearest].first - at)) ++nearest;
    Reading reading = wholeCall;
    if (least) {
      reading = *least;
    } else if (!windows.empty() && std::abs(windows[nearest].first - at) <= removalWindowFrames) {
      reading = windows[nearest].second;
    }
    removed.total[i] = reading[0];
    for (std::size_t b = 0; b < bands; ++b) removed.band[b][i] = reading[b + 1];
  }
  return removed;
}

// The noise the copy holds around each frame, band by band: the low tenth of the frames within
// 1.5 s where the canceller removed little (the echo is not what the microphone hears there), so it
// follows a noise that rises and falls through the call; never over the low tenth of all the frames
// there, so that talk that fills those frames is not taken for the noise. None where too few such
// frames lie near, or where their level spreads as talk does, not as a noise. A copy louder than the
// microphone by more than noiseErrorDB is the filter's error, not a noise.
std::vector<std::optional<BandDB>> noiseAround(const MicrophoneEchoJudgement::Levels& levels, std::size_t count) {
  const auto n = static_cast<std::int64_t>(count);
  std::vector<std::optional<BandDB>> atHop;
  std::array<std::vector<float>, bands> quiet, all;
  std::vector<float> quietTotal;
  for (std::int64_t centre = 0; centre < n + noiseHopFrames; centre += noiseHopFrames) {
    for (std::size_t b = 0; b < bands; ++b) quiet[b].clear(), all[b].clear();
    quietTotal.clear();
    for (std::int64_t j = std::max<std::int64_t>(0, centre - noiseWindowFrames / 2); j < std::min(n, centre + noiseWindowFrames / 2); ++j) {
      const auto at = static_cast<std::size_t>(j);
      const float removed = levels.microphoneDB[at] - levels.copyDB[at];
      const bool noise = removed > -noiseErrorDB && removed < noiseRemovalDB;
      if (noise) quietTotal.push_back(levels.copyDB[at]);
      for (std::size_t b = 0; b < bands; ++b) {
        all[b].push_back(levels.copyBands[at][b]);
        if (noise) quiet[b].push_back(levels.copyBands[at][b]);
      }
    }
    if (static_cast<std::int64_t>(quietTotal.size()) < leastJudgedFrames ||
        MicrophoneEchoJudgement::quantile(quietTotal, 0.5) - MicrophoneEchoJudgement::quantile(quietTotal, noiseQuantile) > noiseSpreadDB) {
      atHop.emplace_back();
      continue;
    }
    BandDB floor{};
    for (std::size_t b = 0; b < bands; ++b)
      floor[b] = std::min(MicrophoneEchoJudgement::quantile(quiet[b], noiseQuantile), MicrophoneEchoJudgement::quantile(all[b], noiseQuantile));
    atHop.emplace_back(floor);
  }
  std::vector<std::optional<BandDB>> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = atHop[(i + noiseHopFrames / 2) / noiseHopFrames];
  return out;
}

// Step 3: the user's talk under the echo, among the frames the gate muted where the filter holds
// the path; with its quiet edges, up to where the canceller removed what it removes of the echo.
// `noise`: the noise the copy holds around each frame, where known.
std::vector<bool> userTalk(const MicrophoneEchoJudgement::Levels& levels, const Removal& removal, const Removal& removed,
                           const std::vector<bool>& cancelled, const std::vector<bool>& gateKeep, const BandDB& copyFloorDB,
                           const std::vector<std::optional<BandDB>>& noise) {
  const std::size_t count = cancelled.size();
  const auto n = static_cast<std::int64_t>(count);
  std::vector<bool> user(count, false), explained(count, false), echoLike(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    echoLike[i] = i < levels.residueLikeness.size() && levels.residueLikeness[i] >= residueOfEchoLikeness;
    if (!cancelled[i] || gateKeep[i]) continue;
    // What is left, talk-loud, in the bands where the canceller removed far less than it removes
    // of the echo there.
    double surviving = 0;
    for (std::size_t b = 0; b < bands; ++b) {
      const float copy = levels.copyBands[i][b];
      const float floor = noise[i] ? std::max(copyFloorDB[b], (*noise[i])[b]) : copyFloorDB[b];
      if (removal.band[b][i] < removed.band[b][i] - userSurvivesDB && copy > floor + userOverFloorDB)
        surviving += std::pow(10.0, copy / 10);
    }
    user[i] = 10 * std::log10(surviving + 1e-30) > userActivityDB && !echoLike[i];
    explained[i] = removal.total[i] >= removed.total[i] - userExplainedDB;
  }
  // Only a sustained sound is the user's talk (a frame or two of the residual is not).
  std::vector<bool> talk(count, false);
  for (std::int64_t i = 0; i < n;) {
    if (!user[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    std::int64_t last = i;
    for (std::int64_t j = i + 1; j < n && j - last <= userGapFrames + 1; ++j)
      if (user[static_cast<std::size_t>(j)]) last = j;
    if (last - i + 1 >= userLeastFrames)
      for (std::int64_t k = i; k <= last; ++k) talk[static_cast<std::size_t>(k)] = !echoLike[static_cast<std::size_t>(k)];
    i = last + 1;
  }
  std::vector<bool> kept(count, false);
  for (std::int64_t i = 0; i < n; ++i) {
    if (!talk[static_cast<std::size_t>(i)]) continue;
    kept[static_cast<std::size_t>(i)] = true;
    for (const int direction : {-1, 1})
      for (std::int64_t j = i + direction, k = 0; k < userPaddingFrames && j >= 0 && j < n; j += direction, ++k) {
        const auto at = static_cast<std::size_t>(j);
        if (!cancelled[at] || explained[at] || echoLike[at]) break;
        kept[at] = true;
      }
  }
  return kept;
}

}  // namespace

float MicrophoneEchoJudgement::quantile(std::vector<float>& values, double q) {
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(values.size() - 1) * q);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

double MicrophoneEchoJudgement::Verdict::cancelledShare() const {
  if (cancelled.empty()) return 0;
  return static_cast<double>(std::count(cancelled.begin(), cancelled.end(), true)) / static_cast<double>(cancelled.size());
}

std::optional<MicrophoneEchoJudgement::Verdict> MicrophoneEchoJudgement::judge(const Levels& levels, const std::vector<bool>& gateKeep) {
  const std::size_t count = std::min({levels.microphoneDB.size(), levels.copyDB.size(), gateKeep.size(), levels.microphoneBands.size(),
                                      levels.copyBands.size()});
  // The gate's verdict on the raw microphone, nothing from the copy.
  Verdict verdict{std::vector<bool>(gateKeep.size(), false), gateKeep, {}};
  const std::vector<bool> keep(gateKeep.begin(), gateKeep.begin() + static_cast<std::ptrdiff_t>(count));

  Removal removal{std::vector<float>(count), {}};
  std::vector<float> echoOnly;
  for (std::size_t i = 0; i < count; ++i) {
    removal.total[i] = removalBetween(levels.microphoneDB[i], levels.copyDB[i]);
    if (!keep[i]) echoOnly.push_back(removal.total[i]);
  }
  for (std::size_t b = 0; b < bands; ++b) {
    removal.band[b].resize(count);
    for (std::size_t i = 0; i < count; ++i) removal.band[b][i] = removalBetween(levels.microphoneBands[i][b], levels.copyBands[i][b]);
  }
  // Too little the gate took for echo to judge the canceller by: the gate's verdict stands.
  if (static_cast<std::int64_t>(echoOnly.size()) < leastJudgedFrames) return verdict;
  // Step 1.
  const float echoOnlyRemoved = removalOf(echoOnly);
  if (!(echoOnlyRemoved >= echoPathDB)) {
    if (levels.echoLikeness >= echoHeardLikeness) return verdict;
    return std::nullopt;
  }

  BandDB copyFloorDB{};
  {
    std::vector<float> column(count);
    for (std::size_t b = 0; b < bands; ++b) {
      for (std::size_t i = 0; i < count; ++i) column[i] = levels.copyBands[i][b];
      copyFloorDB[b] = quantile(column, copyFloorQuantile);
    }
  }
  // The echo is read only where it stands over the noise around it: an echo lost in a noise as
  // loud (a fan that has sped up) is one the canceller takes all it can out of and still removes
  // little of.
  const auto noise = noiseAround(levels, count);
  std::vector<float> noiseDB(count, -120);
  std::vector<float> knownNoiseDB;
  std::vector<bool> audible(count, true);
  for (std::size_t i = 0; i < count; ++i) {
    if (!noise[i]) continue;
    noiseDB[i] = powerSumDB(*noise[i]);
    knownNoiseDB.push_back(noiseDB[i]);
    audible[i] = levels.microphoneDB[i] - noiseDB[i] >= echoOverNoiseDB;
  }

  // Steps 2 and 3, twice: the second reading of the windows leaves out the talk the first found.
  std::vector<bool> readAsEcho(count), cancelled(count), talk(count, false);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < count; ++i) readAsEcho[i] = !keep[i] && !talk[i] && audible[i];
    const Removal removed = windowedRemoval(removal, readAsEcho, echoOnlyRemoved);
    for (std::size_t i = 0; i < count; ++i) cancelled[i] = removed.total[i] >= removedEchoDB;
    talk = userTalk(levels, removal, removed, cancelled, keep, copyFloorDB, noise);
  }
  for (std::size_t i = 0; i < count; ++i) verdict.keep[i] = keep[i] || talk[i];

  // Step 4. Where the echo is cancelled into a noise the microphone holds (a fan that has sped up),
  // muting chopped the noise into bursts the recognizer made words of: the copy is kept there
  // instead, each band held to the noise around it, so what is left of the echo over the noise is
  // not. The noise at its quietest in the call is what the gate's floors, read once, were read on.
  verdict.noiseGain.assign(gateKeep.size(), 0.0f);
  // With no noise read anywhere, no frame has risen over it.
  const float quietestNoiseDB = knownNoiseDB.empty() ? std::numeric_limits<float>::infinity()
                                                     : quantile(knownNoiseDB, quietestNoiseQuantile);
  for (std::size_t i = 0; i < count; ++i) {
    if (verdict.keep[i] || !cancelled[i] || !noise[i] || !(noiseDB[i] >= quietestNoiseDB + noiseRiseDB)) continue;
    float gainDB = 0;
    for (std::size_t b = 0; b < bands; ++b) {
      const float copy = levels.copyBands[i][b], floor = (*noise[i])[b];
      if (copy > -120 && floor > -120) gainDB = std::min(gainDB, floor + noiseOverFloorDB - copy);
    }
    if (gainDB > noiseLeastGainDB) verdict.noiseGain[i] = std::pow(10.0f, gainDB / 20);
  }
  // Step 5. The copy is used wherever the filter holds the path, the user's talk the gate kept
  // included: the echo under it is gone there too. Not where the copy is louder than the
  // microphone: that is the filter's own error where the path moved for a moment (a loaded sound
  // server's start), which the recognizer heard as a word; nor where it took nothing out (a noise
  // alone, which a loaded sound server's path, moving under the filter, filled with what the filter
  // got wrong).
  for (std::size_t i = 0; i < count; ++i)
    verdict.cancelled[i] = cancelled[i] && verdict.keep[i] && (!keep[i] || levels.copyDB[i] < levels.microphoneDB[i] - keptRemovedDB);
  return verdict;
}

}  // namespace murmory::ai
