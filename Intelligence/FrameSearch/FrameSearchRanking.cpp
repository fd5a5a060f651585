#include "Intelligence/FrameSearch/FrameSearchRanking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

const std::unordered_set<std::string>& FrameSearchRanking::stopwords() {
  static const std::unordered_set<std::string> words{
      "a", "about", "above", "after", "again", "against", "all", "also", "am", "an", "and", "any",
      "are", "aren", "as", "at", "back", "be", "because", "been", "before", "being", "below", "between",
      "both", "but", "by", "can", "cannot", "could", "couldn", "did", "didn", "do", "does", "doesn",
      "doing", "don", "down", "during", "each", "either", "else", "enough", "even", "ever", "every", "few",
      "first", "for", "from", "further", "get", "gets", "getting", "give", "given", "go", "goes", "going",
      "gone", "got", "had", "hadn", "has", "hasn", "have", "haven", "having", "he", "her", "here",
      "hers", "herself", "him", "himself", "his", "how", "however", "i", "if", "in", "into", "is",
      "isn", "it", "its", "itself", "just", "keep", "kept", "know", "known", "last", "least", "less",
      "let", "like", "likely", "ll", "look", "made", "make", "makes", "many", "may", "me", "might",
      "more", "most", "mostly", "much", "must", "my", "myself", "need", "neither", "never", "new", "next",
      "no", "none", "nor", "not", "nothing", "now", "nowhere", "of", "off", "often", "on", "once",
      "one", "only", "onto", "or", "other", "others", "ought", "our", "ours", "ourselves", "out", "over",
      "own", "part", "per", "perhaps", "put", "quite", "rather", "re", "really", "regarding", "right", "said",
      "same", "saw", "say", "saying", "says", "see", "seem", "seemed", "seeming", "seems", "seen", "several",
      "shall", "she", "should", "shouldn", "show", "showed", "shown", "shows", "since", "so", "some", "somehow",
      "someone", "something", "sometime", "sometimes", "somewhere", "still", "such", "take", "taken", "than", "that", "the",
      "their", "theirs", "them", "themselves", "then", "there", "therefore", "these", "they", "thing", "things", "think",
      "this", "those", "though", "through", "throughout", "thru", "thus", "to", "together", "too", "toward", "towards",
      "under", "until", "up", "upon", "us", "use", "used", "using", "various", "ve", "very", "via",
      "was", "wasn", "way", "we", "well", "were", "weren", "what", "whatever", "when", "whenever", "where",
      "wherever", "whether", "which", "while", "who", "whoever", "whole", "whom", "whose", "why", "will", "with",
      "within", "without", "won", "would", "wouldn", "yet", "you", "your", "yours", "yourself", "yourselves"
  };
  return words;
}

std::string FrameSearchRanking::boundedQuery(std::string_view query) {
  return unicode::prefixCharacters(unicode::prefixBytes(query, maxQueryBytes), maxQueryCharacters);
}

std::optional<std::string> FrameSearchRanking::ftsMatchExpression(std::string_view query) {
  const std::string lowered = unicode::lowercased(boundedQuery(query));
  // Words with their lengths in characters.
  std::vector<std::pair<std::string, std::size_t>> words(1);
  for (const auto& character : unicode::characters(lowered)) {
    const auto points = unicode::toCodePoints(character);
    if (!points.empty() && (unicode::isAlphabetic(points.front()) || unicode::isNumeric(points.front()))) {
      words.back().first += character;
      ++words.back().second;
    } else if (words.back().second > 0) {
      words.emplace_back();
    }
  }
  std::vector<std::string> kept;
  for (const auto& [candidate, length] : words) {
    if (kept.size() == maxMatchTerms) break;
    if (length < 2 || stopwords().contains(candidate)) continue;
    if (std::find(kept.begin(), kept.end(), candidate) != kept.end()) continue;
    kept.push_back(candidate);
  }
  if (kept.empty()) return std::nullopt;
  std::string expression;
  for (const auto& term : kept) {
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    for (char c : term) {
      expression += c;
      if (c == '"') expression += '"';
    }
    expression += '"';
  }
  return expression;
}

namespace {

// The dot product and the second vector's sum of squares in one pass, over sixteen lanes the
// compiler keeps in vector registers: a single running sum would be one long dependency chain.
struct DotAndSquares {
  float dot = 0;
  float squares = 0;
};

DotAndSquares dotAndSquares(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t lanes = 16;
  float dot[lanes] = {};
  float squares[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t j = 0; j < lanes; ++j) {
      dot[j] += a[i + j] * b[i + j];
      squares[j] += b[i + j] * b[i + j];
    }
  }
  DotAndSquares result;
  for (; i < n; ++i) {
    result.dot += a[i] * b[i];
    result.squares += b[i] * b[i];
  }
  for (std::size_t j = 0; j < lanes; ++j) {
    result.dot += dot[j];
    result.squares += squares[j];
  }
  return result;
}

bool isUsableNorm(float norm) { return std::isfinite(norm) && norm > 0; }

}  // namespace

std::vector<std::pair<std::int64_t, float>> FrameSearchRanking::cosineRanking(
    const std::vector<float>& query, const std::vector<db::FrameVector>& vectors) {
  std::vector<std::pair<std::int64_t, float>> ranked;
  const std::size_t n = query.size();
  if (n == 0) return ranked;
  const float queryNorm = std::sqrt(dotAndSquares(query.data(), query.data(), n).squares);
  if (!isUsableNorm(queryNorm)) return ranked;
  ranked.reserve(vectors.size());
  for (const auto& vector : vectors) {
    if (vector.values.size() != n) continue;
    const auto [dot, squares] = dotAndSquares(query.data(), vector.values.data(), n);
    const float norm = std::sqrt(squares);
    if (!isUsableNorm(norm)) continue;
    const float score = dot / (queryNorm * norm);
    if (!std::isfinite(score)) continue;
    ranked.emplace_back(vector.timeMs, score);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return ranked;
}

std::vector<std::pair<std::int64_t, double>> FrameSearchRanking::reciprocalRankFusion(
    const std::vector<std::vector<std::int64_t>>& lists, double k) {
  // Hashed: a recording's every frame is in the visual list, and the order comes from the sort.
  std::unordered_map<std::int64_t, double> scores;
  std::size_t entries = 0;
  for (const auto& list : lists) entries = std::max(entries, list.size());
  scores.reserve(entries);
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i) scores[list[i]] += 1.0 / (k + static_cast<double>(i + 1));
  }
  std::vector<std::pair<std::int64_t, double>> fused(scores.begin(), scores.end());
  std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return fused;
}

FrameSearchRanking::Collapsed FrameSearchRanking::collapse(const std::vector<std::pair<std::int64_t, double>>& ranked,
                                                           std::int64_t windowMs, int limit) {
  Collapsed result;
  // Differences of times far apart would overflow; such times are never within a window.
  auto near = [windowMs](std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return false;
    if (difference == std::numeric_limits<std::int64_t>::min()) return false;
    return (difference < 0 ? -difference : difference) < windowMs;
  };
  for (const auto& entry : ranked) {
    const bool suppressed = std::any_of(result.kept.begin(), result.kept.end(),
                                        [&](const auto& kept) { return near(kept.first, entry.first); });
    if (suppressed) continue;
    if (static_cast<long long>(result.kept.size()) >= limit) {
      result.hasMore = true;
      return result;
    }
    result.kept.push_back(entry);
  }
  return result;
}

}  // namespace murmory::ai
