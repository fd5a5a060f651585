// Gathering the readings of one value into clusters, and merging similar and cut clusters.
#include <algorithm>
#include <numeric>

#include "Intelligence/FrameSearch/Screens/KeyDetailCandidates.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Platform/IcuRegex.h"

namespace murmory::ai {

namespace {

int precedence(KeyDetailKind kind) {
  switch (kind) {
    case KeyDetailKind::credential: return 0;
    case KeyDetailKind::identifier: return 1;
    case KeyDetailKind::secret: return 2;
    case KeyDetailKind::guid: return 3;
    case KeyDetailKind::command: return 4;
    case KeyDetailKind::url: return 5;
    case KeyDetailKind::email: return 6;
    case KeyDetailKind::domain: return 7;
    case KeyDetailKind::added: return 8;
  }
  return 8;
}

constexpr std::size_t maximumCommandWordLists = 16;
constexpr std::size_t maximumFoldedReadings = 8;

// Values at least 0.9 of the longest reading's length, with their counts.
std::vector<std::pair<const std::string*, int>> longEnough(const std::vector<std::pair<std::string, int>>& readings,
                                                           std::vector<std::size_t>* lengths = nullptr) {
  std::vector<std::size_t> ls;
  std::size_t longest = 0;
  for (const auto& [value, count] : readings) {
    ls.push_back(keytext::length(value));
    longest = std::max(longest, ls.back());
  }
  std::vector<std::pair<const std::string*, int>> out;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (static_cast<double>(ls[i]) >= 0.9 * static_cast<double>(longest)) {
      out.emplace_back(&readings[i].first, readings[i].second);
      kept.push_back(ls[i]);
    }
  }
  if (lengths) *lengths = std::move(kept);
  return out;
}

void addCount(std::vector<std::pair<std::string, int>>& readings, const std::string& value, int count) {
  for (auto& [v, c] : readings) {
    if (v == value) {
      c += count;
      return;
    }
  }
  readings.emplace_back(value, count);
}

}  // namespace

KeyDetailCandidates::Cluster KeyDetailCandidates::Cluster::born(const Reading& reading, int sourceIndex) {
  Cluster c;
  c.kind = reading.kind;
  c.label = reading.label;
  c.folded = ScreenKeyReveals::fold(reading.value);
  c.firstSource = sourceIndex;
  c.firstLine = reading.lineIndex;
  c.isTemplate = reading.isTemplate;
  c.listOnly = true;
  return c;
}

void KeyDetailCandidates::Cluster::add(const Reading& reading, int sourceIndex) {
  const bool known = std::any_of(readings.begin(), readings.end(), [&](const auto& r) { return r.first == reading.value; });
  if (reading.kind == KeyDetailKind::command && !known && commandWords.size() < maximumCommandWordLists) {
    auto words = CommandTokens::tokens(reading.value);
    if (std::find(commandWords.begin(), commandWords.end(), words) == commandWords.end()) {
      commandWords.push_back(std::move(words));
    }
  }
  addCount(readings, reading.value, 1);
  listOnly = listOnly && reading.inList;
  if (sourceIndexes.empty() || sourceIndexes.back() != sourceIndex) sourceIndexes.push_back(sourceIndex);
  if (precedence(reading.kind) < precedence(kind)) {
    kind = reading.kind;
    label = reading.label;
  } else if (label.empty() && !reading.label.empty()) {
    label = reading.label;
  }
}

void KeyDetailCandidates::Cluster::merge(const Cluster& other) {
  for (const auto& [value, count] : other.readings) addCount(readings, value, count);
  for (int index : other.sourceIndexes) {
    if (std::find(sourceIndexes.begin(), sourceIndexes.end(), index) == sourceIndexes.end()) sourceIndexes.push_back(index);
  }
  std::sort(sourceIndexes.begin(), sourceIndexes.end());
  if (precedence(other.kind) < precedence(kind)) {
    kind = other.kind;
    label = other.label;
  } else if (label.empty()) {
    label = other.label;
  }
  isTemplate = isTemplate && other.isTemplate;
  listOnly = listOnly && other.listOnly;
  for (const auto& words : other.commandWords) {
    if (commandWords.size() >= maximumCommandWordLists) break;
    if (std::find(commandWords.begin(), commandWords.end(), words) == commandWords.end()) commandWords.push_back(words);
  }
}

std::string KeyDetailCandidates::Cluster::bestValue() const {
  std::vector<std::size_t> lengths;
  const auto kept = longEnough(readings, &lengths);
  if (kept.empty()) return {};
  std::size_t best = 0;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const auto& [value, count] = kept[i];
    const auto& [bestValue, bestCount] = kept[best];
    if (count != bestCount) {
      if (count > bestCount) best = i;
    } else if (lengths[i] != lengths[best]) {
      if (lengths[i] > lengths[best]) best = i;
    } else if (*value < *bestValue) {
      best = i;
    }
  }
  return *kept[best].first;
}

std::vector<std::string> KeyDetailCandidates::Cluster::foldedReadings() const {
  std::vector<std::string> out{folded};
  std::vector<std::size_t> order(readings.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return readings[a].second > readings[b].second; });
  for (std::size_t i : order) {
    if (out.size() >= maximumFoldedReadings) break;
    std::string f = ScreenKeyReveals::fold(readings[i].first);
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

bool KeyDetailCandidates::Cluster::needsCheck() const {
  if (family(kind) != KeyDetailFamily::key) return false;
  const auto kept = longEnough(readings);
  std::vector<int> counts;
  for (const auto& [value, count] : kept) counts.push_back(count);
  if (counts.size() < 2) return false;
  std::sort(counts.begin(), counts.end(), std::greater<>());
  return static_cast<double>(counts[1]) >= std::max(1.0, static_cast<double>(counts[0]) / 4.0);
}

bool KeyDetailCandidates::Cluster::matches(std::string_view known, std::string_view other,
                                           const KeyDetailCandidates& candidates) const {
  const std::size_t lk = keytext::length(known), lo = keytext::length(other);
  const bool knownShorter = lk <= lo;
  const std::string_view shorter = knownShorter ? known : other;
  const std::string_view longer = knownShorter ? other : known;
  const std::size_t ls = knownShorter ? lk : lo, ll = knownShorter ? lo : lk;
  const bool keyFamily = family(kind) == KeyDetailFamily::key;
  double share = candidates.keyConfiguration.keyValueMinimumOverlap;
  if (keyFamily && ls >= 16) share = std::min(share, 0.5);
  if (share * static_cast<double>(ll) > static_cast<double>(ls)) return false;
  switch (kind) {
    case KeyDetailKind::url: return sameURL(known, other);
    case KeyDetailKind::email:
    case KeyDetailKind::domain: return known == other;
    case KeyDetailKind::command: return false;
    default: break;
  }
  if (!sharesRun(shorter, longer, 6)) return false;
  ScreenCaptureConfiguration configuration = candidates.keyConfiguration;
  configuration.keyValueMinimumOverlap = share;
  return ScreenKeyReveals::same(known, other, configuration);
}

bool KeyDetailCandidates::Cluster::accepts(KeyDetailKind valueKind, std::string_view value,
                                           const KeyDetailCandidates& candidates) const {
  if (family(kind) != family(valueKind)) return false;
  if (kind == KeyDetailKind::command) {
    const auto words = CommandTokens::tokens(value);
    return std::any_of(commandWords.begin(), commandWords.end(), [&](const auto& list) {
      return CommandTokens::same(words, list, candidates.configuration.commandMismatchShare);
    });
  }
  const std::string f = ScreenKeyReveals::fold(value);
  for (const auto& known : foldedReadings()) {
    if (matches(known, f, candidates)) return true;
  }
  return false;
}

std::vector<KeyDetailCandidates::Cluster> KeyDetailCandidates::mergingSimilar(std::vector<Cluster> clusters) const {
  std::vector<Cluster> out;
  for (auto& c : clusters) {
    const std::string best = c.bestValue();
    bool merged = false;
    for (auto& e : out) {
      if (e.accepts(c.kind, best, *this)) {
        e.merge(c);
        merged = true;
        break;
      }
    }
    if (!merged) out.push_back(std::move(c));
  }
  return out;
}

std::vector<KeyDetailCandidates::Cluster> KeyDetailCandidates::absorbingCutCommands(std::vector<Cluster> clusters) const {
  const double share = configuration.commandMismatchShare;
  std::vector<std::string> best;
  std::vector<std::size_t> lengths;
  for (const auto& c : clusters) {
    best.push_back(c.bestValue());
    lengths.push_back(keytext::length(best.back()));
  }
  std::vector<std::size_t> order(clusters.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
  std::vector<bool> absorbed(clusters.size(), false);
  std::vector<std::optional<CommandTokens::Tokens>> words(clusters.size());
  auto wordsOf = [&](std::size_t i) -> const CommandTokens::Tokens& {
    if (!words[i]) words[i] = CommandTokens::tokens(best[i]);
    return *words[i];
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t p = order[k];
    if (clusters[p].kind != KeyDetailKind::command) continue;
    const auto& t = wordsOf(p);
    std::vector<std::size_t> targets;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t q = order[j];
      if (absorbed[q] || clusters[q].kind != KeyDetailKind::command || lengths[q] <= lengths[p]) continue;
      const auto& u = wordsOf(q);
      if (CommandTokens::isCut(t, u, share) || CommandTokens::isScrap(t, u, share) || CommandTokens::isNearCopy(t, u, share)) {
        targets.push_back(q);
      }
    }
    if (targets.empty()) continue;
    if (targets.size() == 1) {
      auto& target = clusters[targets[0]];
      for (int index : clusters[p].sourceIndexes) {
        if (std::find(target.sourceIndexes.begin(), target.sourceIndexes.end(), index) == target.sourceIndexes.end())
          target.sourceIndexes.push_back(index);
      }
      std::sort(target.sourceIndexes.begin(), target.sourceIndexes.end());
    }
    absorbed[p] = true;
  }
  std::vector<Cluster> out;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (!absorbed[i]) out.push_back(std::move(clusters[i]));
  }
  return out;
}

bool KeyDetailCandidates::sameURL(std::string_view a, std::string_view b) {
  if (a == b) return true;
  static const platform::IcuRegex lead("^(https?://)?(www\\.)?");
  auto split = [](std::string_view text) {
    std::string rest = lead.replaceAll(text, "");
    const auto cut = rest.find_first_of("/#?");
    if (cut == std::string::npos) return std::make_pair(rest, std::string());
    return std::make_pair(rest.substr(0, cut), rest.substr(cut));
  };
  const auto [siteA, restA] = split(a);
  const auto [siteB, restB] = split(b);
  if (siteA != siteB) return false;
  const std::size_t la = keytext::length(restA), lb = keytext::length(restB);
  if (la < 4 || lb < 4 || (la > lb ? la - lb : lb - la) > 1) return false;
  return CommandTokens::editDistance(restA, restB, 1) <= 1;
}

bool KeyDetailCandidates::sharesRun(std::string_view a, std::string_view b, std::size_t length) {
  const auto ca = keytext::characters(a);
  const auto cb = keytext::characters(b);
  const bool aShort = ca.size() <= cb.size();
  const std::string_view shortText = aShort ? a : b;
  const std::string_view other = aShort ? b : a;
  const auto& chars = aShort ? ca : cb;
  if (chars.size() <= length) return keytext::contains(other, shortText);
  for (std::size_t start = 0; start + length <= chars.size(); ++start) {
    const auto from = static_cast<std::size_t>(chars[start].data() - shortText.data());
    const auto& last = chars[start + length - 1];
    const auto to = static_cast<std::size_t>(last.data() + last.size() - shortText.data());
    if (keytext::contains(other, shortText.substr(from, to - from))) return true;
  }
  return false;
}

}  // namespace murmory::ai
