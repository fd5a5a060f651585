#pragma once
// The synthetic vocabulary of the search benchmarks: words spelled in a consonant-vowel rhythm (so
// the tokenizer takes them for words), drawn with a Zipf-like spread (word k weighs 1 / (k + 10)).
#include <random>
#include <string>
#include <vector>

namespace murmory::bench {

inline std::string syntheticWord(int index) {
  std::string word;
  static const char consonants[] = "bcdfghklmnprstvw";
  static const char vowels[] = "aeiou";
  int n = index + 17;
  do {
    word += consonants[n % 16];
    n /= 16;
    word += vowels[n % 5];
    n /= 5;
  } while (n > 0);
  return word;
}

struct SyntheticVocabulary {
  explicit SyntheticVocabulary(int size) {
    std::vector<double> weights(size);
    for (int k = 0; k < size; ++k) {
      weights[k] = 1.0 / (k + 10);
      words.push_back(syntheticWord(k));
    }
    pick = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
  template <class Random>
  const std::string& draw(Random& random) {
    return words[pick(random)];
  }
  std::vector<std::string> words;
  std::discrete_distribution<int> pick;
};

}  // namespace murmory::bench
