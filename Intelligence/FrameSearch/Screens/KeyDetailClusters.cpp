// Gathering the readings of one value into clusters, and merging similar and cut clusters.
#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>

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

// An address without its scheme and "www.", up to its path, query or fragment.
std::pair<std::string, std::string> siteAndRest(std::string_view address) {
  static const platform::IcuRegex lead("^(https?://)?(www\\.)?");
  std::string rest = lead.replaceAll(address, "");
  const auto cut = rest.find_first_of("/#?");
  if (cut == std::string::npos) return {std::move(rest), std::string()};
  return {rest.substr(0, cut), rest.substr(cut)};
}

// Finds the first cluster, in order, that takes a value: what the plain loop over every cluster
// finds, without putting the value to each one (a long recording has hundreds of clusters and
// thousands of distinct readings). Only clusters of the value's family are asked, and of those
// only the ones holding a folded reading with something the rule cannot do without: for an
// address the same site, for a key a common run of three bytes (the rule wants a common run of
// six characters, or the whole of a shorter value). The asked ones go in cluster order, so the
// first that takes the value is the plain loop's answer.
class ClusterSearch {
 public:
  explicit ClusterSearch(const KeyDetailCandidates& rules) : rules_(rules) {}

  // `folded` is `value` folded.
  std::size_t first(const std::vector<KeyDetailCandidates::Cluster>& clusters, KeyDetailKind kind,
                    std::string_view value, const std::string& folded) {
    static const std::vector<std::string> none;
    const KeyDetailFamily f = family(kind);
    CommandTokens::Tokens words;
    if (f == KeyDetailFamily::command) words = CommandTokens::tokens(value);
    for (std::size_t i : asked(f, folded)) {
      const auto& cluster = clusters[i];
      const auto& known = f == KeyDetailFamily::command ? none : knownOf(cluster, i);
      if (cluster.accepts(kind, words, folded, known, rules_)) return i;
    }
    return clusters.size();
  }

  // Cluster `i` was made (it stands at the end of the list).
  void made(std::size_t i, const KeyDetailCandidates::Cluster& cluster) {
    const auto f = static_cast<std::size_t>(family(cluster.kind));
    members_[f].push_back(i);
    if (known_.size() <= i) {
      known_.resize(i + 1);
      indexed_.resize(i + 1);
    }
    index(i, family(cluster.kind), cluster.folded);
  }

  // Cluster `i` took a reading (`folded` is its value folded) or was merged with another.
  void took(std::size_t i, const KeyDetailCandidates::Cluster& cluster, const std::string& folded) {
    known_[i].reset();
    index(i, family(cluster.kind), folded);
  }

 private:
  static constexpr std::size_t gram = 3;

  void index(std::size_t i, KeyDetailFamily f, const std::string& folded) {
    if (f == KeyDetailFamily::command || !indexed_[i].insert(folded).second) return;
    if (f == KeyDetailFamily::address) {
      sites_[siteAndRest(folded).first].push_back(i);
    } else if (folded.size() < gram) {
      shortKeys_.push_back(i);
    } else {
      for (std::size_t p = 0; p + gram <= folded.size(); ++p) {
        auto& list = grams_[folded.substr(p, gram)];
        if (list.empty() || list.back() != i) list.push_back(i);
      }
    }
  }

  std::vector<std::size_t> asked(KeyDetailFamily f, const std::string& folded) const {
    const auto& all = members_[static_cast<std::size_t>(f)];
    if (f == KeyDetailFamily::command || (f == KeyDetailFamily::key && folded.size() < gram)) return all;
    std::vector<std::size_t> out;
    if (f == KeyDetailFamily::address) {
      if (auto found = sites_.find(siteAndRest(folded).first); found != sites_.end()) out = found->second;
    } else {
      out = shortKeys_;
      for (std::size_t p = 0; p + gram <= folded.size(); ++p) {
        if (auto found = grams_.find(folded.substr(p, gram)); found != grams_.end()) {
          out.insert(out.end(), found->second.begin(), found->second.end());
        }
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // foldedReadings() folds and sorts every reading; kept until the cluster changes.
  const std::vector<std::string>& knownOf(const KeyDetailCandidates::Cluster& cluster, std::size_t i) {
    if (!known_[i]) known_[i] = cluster.foldedReadings();
    return *known_[i];
  }

  const KeyDetailCandidates& rules_;
  std::vector<std::size_t> members_[3];  // by family, in cluster order
  std::vector<std::optional<std::vector<std::string>>> known_;
  std::vector<std::set<std::string>> indexed_;  // the folded readings indexed per cluster
  std::unordered_map<std::string, std::vector<std::size_t>> sites_;
  std::unordered_map<std::string, std::vector<std::size_t>> grams_;
  std::vector<std::size_t> shortKeys_;  // key clusters with a folded reading shorter than a gram
};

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
  if (kind == KeyDetailKind::command) return accepts(valueKind, CommandTokens::tokens(value), {}, {}, candidates);
  return accepts(valueKind, {}, ScreenKeyReveals::fold(value), foldedReadings(), candidates);
}

bool KeyDetailCandidates::Cluster::accepts(KeyDetailKind valueKind, const CommandTokens::Tokens& words,
                                           std::string_view folded, const std::vector<std::string>& known,
                                           const KeyDetailCandidates& candidates) const {
  if (family(kind) != family(valueKind)) return false;
  if (kind == KeyDetailKind::command) {
    return std::any_of(commandWords.begin(), commandWords.end(), [&](const auto& list) {
      return CommandTokens::same(words, list, candidates.configuration.commandMismatchShare);
    });
  }
  for (const auto& k : known) {
    if (matches(k, folded, candidates)) return true;
  }
  return false;
}

std::vector<KeyDetailCandidates::Cluster> KeyDetailCandidates::clusters(const std::vector<Source>& sources) const {
  std::vector<Cluster> found;
  ClusterSearch search(*this);
  std::unordered_map<std::string, std::size_t> grouping;
  for (std::size_t p = 0; p < sources.size(); ++p) {
    const int sourceIndex = static_cast<int>(p);
    for (const auto& reading : readings(lines(sources[p].ocrText))) {
      const std::string folded = ScreenKeyReveals::fold(reading.value);
      std::string key = std::string(rawValue(family(reading.kind))) + "|" + folded;
      std::size_t index = found.size();
      if (auto known = grouping.find(key); known != grouping.end()) {
        index = known->second;
      } else {
        index = search.first(found, reading.kind, reading.value, folded);
        if (index == found.size()) {
          found.push_back(Cluster::born(reading, sourceIndex));
          search.made(index, found.back());
        }
        grouping.emplace(std::move(key), index);
      }
      found[index].add(reading, sourceIndex);
      search.took(index, found[index], folded);
    }
  }
  return absorbingCutCommands(mergingSimilar(std::move(found)));
}

std::vector<KeyDetailCandidates::Cluster> KeyDetailCandidates::mergingSimilar(std::vector<Cluster> clusters) const {
  std::vector<Cluster> out;
  ClusterSearch search(*this);
  for (auto& c : clusters) {
    const std::string best = c.bestValue();
    const std::size_t i = search.first(out, c.kind, best, ScreenKeyReveals::fold(best));
    if (i == out.size()) {
      out.push_back(std::move(c));
      search.made(i, out.back());
    } else {
      out[i].merge(c);
    }
    for (const auto& [value, count] : out[i].readings) search.took(i, out[i], ScreenKeyReveals::fold(value));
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
  const auto [siteA, restA] = siteAndRest(a);
  const auto [siteB, restB] = siteAndRest(b);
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
