#include "Intelligence/RAG/HostedModelMaskReadings.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace murmory::ai::maskreadings {

namespace {

using S = Said;

// What no spellout rule gives: the recognizer's homophones of digits and the radio operators'
// ("to", "niner"), "oh" and "nought" for zero, "zwo" and an umlaut written out ("fuenf"), "double"
// and "triple", the marks, case words, hesitations and spelling aids said between a value's parts,
// the spelling alphabet and the letters' names. French counts 70 to 99 in twenties ("soixante-dix",
// "quatre-vingt-dix"): these few words say how its parts add up, in place of what the rules give.
constexpr SaidWord table[] = {
    {"oh", S::digit, 0}, {"nought", S::digit, 0}, {"naught", S::digit, 0}, {"won", S::homophone, 1},
    {"to", S::homophone, 2}, {"too", S::homophone, 2}, {"for", S::homophone, 4}, {"ate", S::homophone, 8},
    {"niner", S::digit, 9}, {"fower", S::digit, 4}, {"fife", S::digit, 5}, {"and", S::conjunction, 0},
    {"double", S::repeated, 2}, {"triple", S::repeated, 3}, {"doppel", S::repeated, 2}, {"doble", S::repeated, 2},
    {"doppio", S::repeated, 2}, {"duplo", S::repeated, 2}, {"dubbel", S::repeated, 2}, {"zwo", S::digit, 2}, {"fuenf", S::digit, 5},
    {"soixante", S::tensTeen, 6}, {"vingt", S::score, 2}, {"vingts", S::score, 2}, {"dix", S::tens, 1},
    // Marks between a value's parts.
    {"at", S::mark, 0}, {"backslash", S::mark, 0}, {"colon", S::mark, 0}, {"dash", S::mark, 0},
    {"dot", S::mark, 0}, {"hyphen", S::mark, 0}, {"minus", S::mark, 0}, {"period", S::mark, 0},
    {"plus", S::mark, 0}, {"point", S::mark, 0}, {"slash", S::mark, 0}, {"underscore", S::mark, 0},
    {"bindestrich", S::mark, 0}, {"strich", S::mark, 0}, {"punkt", S::mark, 0}, {"tiret", S::mark, 0},
    {"guion", S::mark, 0}, {"punto", S::mark, 0}, {"trattino", S::mark, 0}, {"ponto", S::mark, 0},
    {"traco", S::mark, 0}, {"hifen", S::mark, 0}, {"barra", S::mark, 0}, {"arroba", S::mark, 0},
    {"streepje", S::mark, 0}, {"punt", S::mark, 0}, {"unterstrich", S::mark, 0}, {"klammeraffe", S::mark, 0},
    {"schragstrich", S::mark, 0}, {"arobase", S::mark, 0}, {"barre", S::mark, 0}, {"chiocciola", S::mark, 0},
    {"sublinhado", S::mark, 0}, {"koppelteken", S::mark, 0}, {"apenstaartje", S::mark, 0}, {"streep", S::mark, 0},
    // The words that make a mark's name of two ("tiret bas", "guion bajo", "schuine streep").
    {"bas", S::filler, 0}, {"bajo", S::filler, 0}, {"basso", S::filler, 0}, {"laag", S::filler, 0},
    {"oblique", S::filler, 0}, {"schuine", S::filler, 0},
    // Words said before a letter for its case.
    {"capital", S::caseWord, 0}, {"capitals", S::caseWord, 0}, {"cap", S::caseWord, 0}, {"caps", S::caseWord, 0},
    {"upper", S::caseWord, 0}, {"uppercase", S::caseWord, 0}, {"lower", S::caseWord, 0},
    {"lowercase", S::caseWord, 0}, {"case", S::caseWord, 0}, {"big", S::caseWord, 0}, {"small", S::caseWord, 0},
    {"little", S::caseWord, 0}, {"all", S::caseWord, 0}, {"gross", S::caseWord, 0}, {"klein", S::caseWord, 0},
    {"grossbuchstabe", S::caseWord, 0}, {"kleinbuchstabe", S::caseWord, 0}, {"majuscule", S::caseWord, 0},
    {"minuscule", S::caseWord, 0}, {"mayuscula", S::caseWord, 0}, {"minuscula", S::caseWord, 0},
    {"maiuscola", S::caseWord, 0}, {"minuscola", S::caseWord, 0}, {"maiuscula", S::caseWord, 0},
    {"hoofdletter", S::caseWord, 0}, {"grote", S::caseWord, 0}, {"kleine", S::caseWord, 0},
    {"as", S::asIn, 0}, {"like", S::asIn, 0}, {"for", S::asIn, 0}, {"wie", S::asIn, 0}, {"comme", S::asIn, 0},
    {"como", S::asIn, 0}, {"come", S::asIn, 0}, {"de", S::asIn, 0}, {"van", S::asIn, 0}, {"als", S::asIn, 0},
    // A speaker's hesitations, and the words with which one part is led up to the next.
    {"um", S::filler, 0}, {"umm", S::filler, 0}, {"uh", S::filler, 0}, {"uhh", S::filler, 0}, {"uhm", S::filler, 0},
    {"er", S::filler, 0}, {"erm", S::filler, 0}, {"ah", S::filler, 0}, {"eh", S::filler, 0}, {"ehm", S::filler, 0},
    {"hm", S::filler, 0}, {"hmm", S::filler, 0}, {"mm", S::filler, 0}, {"ahm", S::filler, 0}, {"euh", S::filler, 0},
    {"eeh", S::filler, 0}, {"then", S::filler, 0}, {"letter", S::filler, 0}, {"buchstabe", S::filler, 0},
    {"lettre", S::filler, 0}, {"letra", S::filler, 0}, {"lettera", S::filler, 0}, {"sign", S::filler, 0},
    {"symbol", S::filler, 0}, {"forward", S::filler, 0}, {"followed", S::filler, 0}, {"by", S::filler, 0},
    {"dann", S::filler, 0}, {"puis", S::filler, 0}, {"luego", S::filler, 0}, {"poi", S::filler, 0},
    {"depois", S::filler, 0}, {"dan", S::filler, 0}, {"hum", S::filler, 0},
    // Articles before a spelling aid.
    {"the", S::article, 0}, {"der", S::article, 0}, {"die", S::article, 0}, {"la", S::article, 0},
    {"le", S::article, 0}, {"el", S::article, 0}, {"il", S::article, 0}, {"a", S::article, 0},
    {"o", S::article, 0}, {"het", S::article, 0},
    // The spelling alphabet.
    {"alfa", S::letter, 'a'}, {"alpha", S::letter, 'a'}, {"bravo", S::letter, 'b'}, {"charlie", S::letter, 'c'},
    {"delta", S::letter, 'd'}, {"echo", S::letter, 'e'}, {"foxtrot", S::letter, 'f'}, {"golf", S::letter, 'g'},
    {"hotel", S::letter, 'h'}, {"india", S::letter, 'i'}, {"juliet", S::letter, 'j'}, {"juliett", S::letter, 'j'},
    {"kilo", S::letter, 'k'}, {"lima", S::letter, 'l'}, {"mike", S::letter, 'm'}, {"november", S::letter, 'n'},
    {"oscar", S::letter, 'o'}, {"papa", S::letter, 'p'}, {"quebec", S::letter, 'q'}, {"romeo", S::letter, 'r'},
    {"sierra", S::letter, 's'}, {"tango", S::letter, 't'}, {"uniform", S::letter, 'u'}, {"victor", S::letter, 'v'},
    {"whiskey", S::letter, 'w'}, {"whisky", S::letter, 'w'}, {"xray", S::letter, 'x'}, {"yankee", S::letter, 'y'},
    {"zulu", S::letter, 'z'},
    // The letters' names.
    {"ay", S::letter, 'a'}, {"bee", S::letter, 'b'}, {"be", S::letter, 'b'}, {"cee", S::letter, 'c'},
    {"see", S::letter, 'c'}, {"sea", S::letter, 'c'}, {"dee", S::letter, 'd'}, {"ee", S::letter, 'e'},
    {"ef", S::letter, 'f'}, {"eff", S::letter, 'f'}, {"gee", S::letter, 'g'}, {"aitch", S::letter, 'h'},
    {"haitch", S::letter, 'h'}, {"eye", S::letter, 'i'}, {"aye", S::letter, 'i'}, {"jay", S::letter, 'j'},
    {"kay", S::letter, 'k'}, {"el", S::letter, 'l'}, {"ell", S::letter, 'l'}, {"em", S::letter, 'm'},
    {"en", S::letter, 'n'}, {"oh", S::letter, 'o'}, {"owe", S::letter, 'o'}, {"pee", S::letter, 'p'},
    {"pea", S::letter, 'p'}, {"cue", S::letter, 'q'}, {"queue", S::letter, 'q'}, {"ar", S::letter, 'r'},
    {"are", S::letter, 'r'}, {"ess", S::letter, 's'}, {"tee", S::letter, 't'}, {"tea", S::letter, 't'},
    {"you", S::letter, 'u'}, {"vee", S::letter, 'v'}, {"ex", S::letter, 'x'}, {"why", S::letter, 'y'},
    {"wye", S::letter, 'y'}, {"zed", S::letter, 'z'}, {"zee", S::letter, 'z'}, {"zett", S::letter, 'z'},
    // ... and in the other claimed languages, accents dropped ("bê", "zède", "dáblio").
    {"bi", S::letter, 'b'}, {"ce", S::letter, 'c'}, {"ci", S::letter, 'c'}, {"tse", S::letter, 'c'},
    {"de", S::letter, 'd'}, {"di", S::letter, 'd'}, {"effe", S::letter, 'f'}, {"efe", S::letter, 'f'},
    {"ge", S::letter, 'g'}, {"gi", S::letter, 'g'}, {"ha", S::letter, 'h'}, {"ache", S::letter, 'h'},
    {"hache", S::letter, 'h'}, {"acca", S::letter, 'h'}, {"aga", S::letter, 'h'}, {"jot", S::letter, 'j'},
    {"ji", S::letter, 'j'}, {"jota", S::letter, 'j'}, {"jee", S::letter, 'j'}, {"ka", S::letter, 'k'},
    {"cappa", S::letter, 'k'}, {"ca", S::letter, 'k'}, {"elle", S::letter, 'l'}, {"ele", S::letter, 'l'},
    {"emme", S::letter, 'm'}, {"eme", S::letter, 'm'}, {"enne", S::letter, 'n'}, {"ene", S::letter, 'n'},
    {"pe", S::letter, 'p'}, {"pi", S::letter, 'p'}, {"ku", S::letter, 'q'}, {"qu", S::letter, 'q'},
    {"cu", S::letter, 'q'}, {"que", S::letter, 'q'}, {"er", S::letter, 'r'}, {"erre", S::letter, 'r'},
    {"es", S::letter, 's'}, {"esse", S::letter, 's'}, {"ese", S::letter, 's'}, {"te", S::letter, 't'},
    {"ti", S::letter, 't'}, {"fau", S::letter, 'v'}, {"ve", S::letter, 'v'}, {"vu", S::letter, 'v'},
    {"uve", S::letter, 'v'}, {"we", S::letter, 'w'}, {"wee", S::letter, 'w'}, {"dablio", S::letter, 'w'},
    {"ix", S::letter, 'x'}, {"ixe", S::letter, 'x'}, {"equis", S::letter, 'x'}, {"ics", S::letter, 'x'},
    {"xis", S::letter, 'x'}, {"iks", S::letter, 'x'}, {"ypsilon", S::letter, 'y'}, {"ipsilon", S::letter, 'y'},
    {"ye", S::letter, 'y'}, {"zede", S::letter, 'z'}, {"zeta", S::letter, 'z'}, {"ze", S::letter, 'z'},
    {"zet", S::letter, 'z'},
};

// The locales whose number words are read: English, German, French (with Belgium's and
// Switzerland's tens), Spanish, Italian, Portuguese (Brazil's and Portugal's) and Dutch.
constexpr const char* spelledLocales[] = {"en", "de", "fr", "fr_BE", "fr_CH", "es", "it", "pt", "pt_PT", "nl"};

// A piece of a spellout as the table keys it: case folded, accents dropped ("ß" as "ss"); empty
// where a letter has no ASCII form.
std::string keyOf(const icu::UnicodeString& piece) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString forms = nfd->normalize(fold->normalize(piece, status), status);
  if (U_FAILURE(status)) return {};
  std::string key;
  for (int32_t i = 0; i < forms.length();) {
    const UChar32 c = forms.char32At(i);
    i += U16_LENGTH(c);
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
    if (c < 'a' || c > 'z') return {};
    key += static_cast<char>(c);
  }
  return key;
}

// One number as a spellout rule writes it: its words (apart at spaces and hyphens), each as the
// pieces the rule joins it from (German, Italian and Dutch rules mark them with soft hyphens).
struct Spelled {
  std::uint32_t value;
  std::vector<std::vector<std::string>> words;
};

// 0-99, the hundreds and 101, 201, ..., and 1000, 1001 and 2000: every word a number below ten
// thousand is made of, in each locale's cardinal rules (masculine and feminine) and its plain ones.
std::vector<Spelled> spellouts() {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 0; n < 100; ++n) numbers.push_back(n);
  for (std::uint32_t n = 100; n < 1000; n += 100) numbers.insert(numbers.end(), {n, n + 1});
  numbers.insert(numbers.end(), {1000, 1001, 2000});
  std::vector<Spelled> made;
  for (const char* locale : spelledLocales) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
    if (U_FAILURE(status)) continue;
    // Not the declined forms ("einem"), the ordinals or the years.
    std::vector<icu::UnicodeString> rules{format.getDefaultRuleSetName()};
    for (int32_t i = 0; i < format.getNumberOfRuleSetNames(); ++i) {
      const icu::UnicodeString name = format.getRuleSetName(i);
      if (name.startsWith(u"%spellout-cardinal") && !name.endsWith(u"-n") && !name.endsWith(u"-r") &&
          !name.endsWith(u"-s") && !name.endsWith(u"-m")) {
        rules.push_back(name);
      }
    }
    for (const auto& rule : rules) {
      for (const std::uint32_t n : numbers) {
        icu::UnicodeString text;
        icu::FieldPosition position;
        UErrorCode failed = U_ZERO_ERROR;
        format.format(static_cast<int32_t>(n), rule, text, position, failed);
        if (U_FAILURE(failed)) continue;
        Spelled spelled{n, {{}}};
        icu::UnicodeString piece;
        bool readable = true;
        const auto endPiece = [&] {
          if (piece.isEmpty()) return;
          const std::string key = keyOf(piece);
          readable = readable && !key.empty();
          spelled.words.back().push_back(key);
          piece.remove();
        };
        for (int32_t i = 0; i < text.length();) {
          const UChar32 c = text.char32At(i);
          i += U16_LENGTH(c);
          if (c == 0xAD) {
            endPiece();
          } else if (c == ' ' || c == '-' || c == 0x2010 || c == 0xA0) {
            endPiece();
            if (!spelled.words.back().empty()) spelled.words.emplace_back();
          } else {
            piece.append(c);
          }
        }
        endPiece();
        if (spelled.words.back().empty()) spelled.words.pop_back();
        if (readable && !spelled.words.empty()) made.push_back(std::move(spelled));
      }
    }
  }
  return made;
}

// The number words of every locale, from its spellout rules: a number written as one word is
// that number's word, and so is each word a rule joins from pieces ("einundzwanzig", "duecento").
// A piece that is no number of its own says what it does by where it stands: in a hundred or a
// thousand, the hundreds or the thousands ("hundert", "mila", "ciento"); before the units, the
// tens ("vent" of "ventuno"); between two parts, a conjunction ("und", "y", "e", "and").
std::vector<std::pair<std::string, SaidWord>> spelledWords() {
  const auto spelled = spellouts();
  std::vector<std::pair<std::string, SaidWord>> made;
  std::unordered_map<std::string, bool> numbers;
  const auto add = [&](const std::string& word, Said kind, std::uint32_t value) {
    made.push_back({word, SaidWord{{}, kind, static_cast<std::uint16_t>(value)}});
    if (kind != S::conjunction) numbers[word] = true;
  };
  for (const auto& number : spelled) {
    if (number.words.size() != 1) continue;
    std::string joined;
    for (const auto& piece : number.words[0]) joined += piece;
    const std::uint32_t n = number.value;
    if (n < 10) add(joined, S::digit, n);
    else if (n < 20) add(joined, S::teen, n);
    else if (n < 100) n % 10 == 0 ? add(joined, S::tens, n / 10) : add(joined, S::number, n);
    else if (n < 1000 && n % 100 == 0) add(joined, S::hundred, n / 100);
    else if (n == 1000) add(joined, S::thousand, 0);
  }
  for (const auto& number : spelled) {
    std::vector<std::string> pieces;
    for (const auto& word : number.words) pieces.insert(pieces.end(), word.begin(), word.end());
    const std::uint32_t n = number.value;
    for (std::size_t k = 0; k < pieces.size() && pieces.size() > 1; ++k) {
      if (numbers.count(pieces[k])) continue;
      if (n % 1000 == 0) add(pieces[k], S::thousand, 0);
      else if (n >= 100 && n < 1000 && (n % 100 == 0 || (k == 0 && n < 200))) add(pieces[k], S::hundred, 1);
      else if (k == 0 && n >= 20 && n < 100) add(pieces[k], S::tens, n / 10);
      else if (k > 0 && k + 1 < pieces.size()) add(pieces[k], S::conjunction, 0);
    }
  }
  return made;
}

bool isNumberKind(Said kind) {
  switch (kind) {
    case S::digit: case S::teen: case S::tens: case S::tensTeen: case S::score: case S::number:
    case S::hundred: case S::thousand: return true;
    default: return false;
  }
}

// Every word's readings, adjacent, found through an open-addressing table of their hashes: a
// transcript has a word every few bytes, and most are none of these.
class Words {
 public:
  Words() {
    std::unordered_map<std::string_view, bool> given;
    for (const auto& word : table) {
      all_.push_back(word);
      if (isNumberKind(word.kind)) given[word.word] = true;
    }
    for (auto& [word, said] : spelledWords()) {
      if (given.count(word)) continue;  // the table says how it adds up
      said.word = storage_.emplace_back(std::move(word));
      all_.push_back(said);
    }
    std::stable_sort(all_.begin(), all_.end(), [](const SaidWord& a, const SaidWord& b) { return a.word < b.word; });
    // A word given twice with the same reading (a tens word of two languages) counts once.
    all_.erase(std::unique(all_.begin(), all_.end(),
                           [](const SaidWord& a, const SaidWord& b) {
                             return a.word == b.word && a.kind == b.kind && a.value == b.value;
                           }),
               all_.end());
    slots_.assign(4096, Slot{});
    for (std::size_t i = 0; i < all_.size();) {
      std::size_t end = i;
      while (end < all_.size() && all_[end].word == all_[i].word) ++end;
      longest_ = std::max(longest_, all_[i].word.size());
      lengths_[leadOf(all_[i].word)] |= std::uint32_t{1} << all_[i].word.size();
      if (std::any_of(all_.begin() + static_cast<std::ptrdiff_t>(i), all_.begin() + static_cast<std::ptrdiff_t>(end),
                      [](const SaidWord& w) { return isNumberKind(w.kind); })) {
        numberLengths_[leadOf(all_[i].word)] |= std::uint32_t{1} << all_[i].word.size();
      }
      const std::uint64_t h = hash(all_[i].word);
      std::size_t at = h & (slots_.size() - 1);
      while (slots_[at].count != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {h, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i)};
      i = end;
    }
    makeTrie();
  }

  std::span<const SaidWord> find(std::string_view word) const {
    if (word.empty() || word.size() > longest_) return {};
    // Most words of a text are none of these: told by their first two letters and length alone.
    const std::size_t lead = leadOf(word);
    if (lead >= lengths_.size() || !(lengths_[lead] >> word.size() & 1)) return {};
    const std::uint64_t h = hash(word);
    for (std::size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.count == 0) return {};
      if (slot.hash == h && all_[slot.first].word == word) return {all_.data() + slot.first, slot.count};
    }
  }
  // The words of the table that begin `word`, shortest first: `each(length, readings)`.
  template <typename Each>
  void eachBeginning(std::string_view word, Each&& each) const {
    std::uint32_t node = 0;
    for (std::size_t k = 0; k < word.size(); ++k) {
      node = word[k] < 'a' || word[k] > 'z' ? noNode : childOf(node, word[k]);
      if (node == noNode) return;
      if (trie_[node].count != 0) each(k + 1, saidAt(node));
    }
  }
  SaidWordLead leadAt(std::string_view text, std::size_t at) const {
    std::uint32_t node = 0;
    bool number = false;
    std::size_t k = at;
    // The first two letters from one table: most words of a text leave the trie there.
    if (at + 1 < text.size()) {
      const unsigned a = (static_cast<unsigned char>(text[at]) | 0x20u) - 'a';
      const unsigned b = (static_cast<unsigned char>(text[at + 1]) | 0x20u) - 'a';
      if (a < 26 && b < 26) {
        const std::uint32_t first = pairs_[a * 27 + 26];
        if (first == noNode) return {false, false, false, {}};
        number = trie_[first].number;
        node = pairs_[a * 27 + b];
        if (node == noNode) return {number, false, number, {}};
        number = number || trie_[node].number;
        k = at + 2;
      }
    }
    for (;; ++k) {
      const auto c = k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        if (c >= 0x80) return {true, false, number, {}};  // a letter beyond ASCII may go on with it
        return {true, true, number, node == 0 ? std::span<const SaidWord>() : saidAt(node), k};
      }
      node = childOf(node, static_cast<char>(c | 0x20));
      if (node == noNode) return {number, false, number, {}};
      number = number || trie_[node].number;
    }
  }
  static constexpr std::uint32_t noNode = ~std::uint32_t{0};
  // Whether a number word begins `word` and is shorter than it.
  bool numberWordBegins(std::string_view word) const {
    const std::uint32_t shorter = word.size() >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << word.size()) - 1;
    return (beginning(numberLengths_, word) & shorter) != 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool number = false;  // of them, a number word
  };
  static std::uint64_t hash(std::string_view word) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return h ^ (h >> 29);
  }
  // A trie of the words of lower case ASCII letters: a node's children lie side by side in letter
  // order, found from the bits of the letters it has. A word is told by its letters in one pass,
  // and so are the words that begin it.
  struct TrieNode {
    std::uint32_t letters = 0;  // bit n: a child for letter 'a' + n
    std::uint32_t children = 0;
    std::uint32_t first = 0;  // the readings of the word ending here, in `all_`
    std::uint32_t count = 0;
    bool number = false;  // of them, a number word
  };
  std::uint32_t childOf(std::uint32_t node, char c) const {
    const TrieNode& here = trie_[node];
    const std::uint32_t bit = std::uint32_t{1} << (c - 'a');
    if (!(here.letters & bit)) return noNode;
    // The letters before this one, counted without a library call.
    std::uint32_t before = here.letters & (bit - 1);
    before = before - ((before >> 1) & 0x55555555u);
    before = (before & 0x33333333u) + ((before >> 2) & 0x33333333u);
    before = (((before + (before >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
    return here.children + before;
  }
  std::span<const SaidWord> saidAt(std::uint32_t node) const { return {all_.data() + trie_[node].first, trie_[node].count}; }
  void makeTrie() {
    // Made with a child per letter first, then laid out breadth first.
    std::vector<std::array<std::uint32_t, 26>> wide(1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> said(1, {0, 0});
    wide[0].fill(noNode);
    for (const auto& slot : slots_) {
      if (slot.count == 0) continue;
      const std::string_view word = all_[slot.first].word;
      if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
      std::uint32_t node = 0;
      for (char c : word) {
        // By index: growing `wide` moves its rows, so no reference into it outlives the growth.
        const auto letter = static_cast<std::size_t>(c - 'a');
        std::uint32_t next = wide[node][letter];
        if (next == noNode) {
          next = static_cast<std::uint32_t>(wide.size());
          wide[node][letter] = next;
          wide.emplace_back().fill(noNode);
          said.emplace_back(0, 0);
        }
        node = next;
      }
      said[node] = {slot.first, slot.count};
    }
    std::vector<std::uint32_t> order(1, 0);
    trie_.assign(1, TrieNode{});
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::uint32_t from = order[k];
      trie_[k].first = said[from].first;
      trie_[k].count = said[from].second;
      const auto readings = saidAt(static_cast<std::uint32_t>(k));
      trie_[k].number = std::any_of(readings.begin(), readings.end(), [](const SaidWord& w) { return isNumberKind(w.kind); });
      trie_[k].children = static_cast<std::uint32_t>(trie_.size());
      for (std::size_t c = 0; c < 26; ++c) {
        if (wide[from][c] == noNode) continue;
        trie_[k].letters |= std::uint32_t{1} << c;
        order.push_back(wide[from][c]);
        trie_.emplace_back();
      }
    }
    pairs_.fill(noNode);
    for (char a = 'a'; a <= 'z'; ++a) {
      const std::uint32_t first = childOf(0, a);
      pairs_[static_cast<std::size_t>(a - 'a') * 27 + 26] = first;
      if (first == noNode) continue;
      for (char b = 'a'; b <= 'z'; ++b) pairs_[static_cast<std::size_t>(a - 'a') * 27 + static_cast<std::size_t>(b - 'a')] = childOf(first, b);
    }
  }
  // The node of each first letter (at 26) and of each first two letters, or noNode.
  std::array<std::uint32_t, 26 * 27> pairs_;
  std::vector<TrieNode> trie_;
  std::deque<std::string> storage_;
  std::vector<SaidWord> all_;
  std::vector<Slot> slots_;
  // The first two letters of a word as one index (a word of one letter: the second counts as none).
  static std::size_t leadOf(std::string_view word) {
    const auto letter = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<std::size_t>(c - 'a') : std::size_t{27}; };
    const std::size_t first = letter(word[0]);
    const std::size_t second = word.size() > 1 ? letter(word[1]) : 26;
    return first > 25 || second > 26 ? ~std::size_t{0} : first * 27 + second;
  }
  // Of `lengths`, the bits of the words that may begin `word`: those of its first two letters, and
  // a word of its first letter alone.
  static std::uint32_t beginning(const std::array<std::uint32_t, 26 * 27>& lengths, std::string_view word) {
    if (word.empty()) return 0;
    const std::size_t lead = leadOf(word);
    std::uint32_t bits = lead < lengths.size() ? lengths[lead] : 0;
    if (word.size() > 1) {
      const std::size_t alone = leadOf(word.substr(0, 1));
      if (alone < lengths.size()) bits |= lengths[alone] & 2u;
    }
    return bits;
  }
  std::array<std::uint32_t, 26 * 27> lengths_{};  // bit n: a word of n letters begins with those letters
  std::array<std::uint32_t, 26 * 27> numberLengths_{};  // the same, of number words
  std::size_t longest_ = 0;
};

const Words& words() {
  static const Words made;
  return made;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> hexAt(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int v = hexValue(text[at + k]);
    if (v < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  return value;
}

// The HTML names of the marks a value is written with.
struct Named {
  std::string_view name;
  char32_t c;
};
constexpr Named namedReferences[] = {
    {"amp", '&'},     {"apos", '\''},   {"bsol", '\\'},    {"colon", ':'},  {"comma", ','},   {"commat", '@'},
    {"dash", 0x2010}, {"dollar", '$'},  {"equals", '='},   {"excl", '!'},   {"gt", '>'},      {"hyphen", 0x2010},
    {"lowbar", '_'},  {"lt", '<'},      {"mdash", 0x2014}, {"minus", 0x2212}, {"nbsp", 0xA0}, {"ndash", 0x2013},
    {"num", '#'},     {"percnt", '%'},  {"period", '.'},   {"plus", '+'},   {"quot", '"'},    {"sol", '/'},
    {"tilde", '~'},   {"verbar", '|'},
};

bool validScalar(std::uint32_t c) { return c > 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// The bytes of percent or quoted-printable escapes from `at` (each led by `lead`, "%" or "=") as
// one UTF-8 character.
std::optional<Escape> byteEscapesAt(std::string_view text, std::size_t at, char lead) {
  const auto first = hexAt(text, at + 1, 2);
  if (!first) return std::nullopt;
  const std::uint32_t byte = *first;
  if (byte < 0x80) return byte == 0 ? std::nullopt : std::optional(Escape{byte, 3});
  const std::size_t more = byte >= 0xF0 && byte < 0xF5 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC2 && byte < 0xE0 ? 1 : 0;
  if (more == 0 || byte >= 0xF5) return std::nullopt;
  std::uint32_t c = byte & (0x3F >> more);
  for (std::size_t k = 1; k <= more; ++k) {
    const std::size_t p = at + 3 * k;
    if (p >= text.size() || text[p] != lead) return std::nullopt;
    const auto next = hexAt(text, p + 1, 2);
    if (!next || (*next & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (*next & 0x3F);
  }
  if (!validScalar(c)) return std::nullopt;
  return Escape{c, 3 * (more + 1)};
}

std::optional<Escape> backslashAt(std::string_view text, std::size_t at) {
  if (at + 1 < text.size() && text[at + 1] == 'x') {
    const auto c = hexAt(text, at + 2, 2);
    if (!c || !validScalar(*c)) return std::nullopt;
    return Escape{*c, 4};
  }
  if (at + 1 >= text.size() || (text[at + 1] != 'u' && text[at + 1] != 'U')) return std::nullopt;
  if (text[at + 1] == 'U') {
    const auto c = hexAt(text, at + 2, 8);
    if (!c || !validScalar(*c)) return std::nullopt;
    return Escape{*c, 10};
  }
  const auto high = hexAt(text, at + 2, 4);
  if (!high) return std::nullopt;
  if (*high >= 0xD800 && *high < 0xDC00) {
    if (at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
      const auto low = hexAt(text, at + 8, 4);
      if (low && *low >= 0xDC00 && *low < 0xE000) return Escape{0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00), 12};
    }
    return std::nullopt;
  }
  if (!validScalar(*high)) return std::nullopt;
  return Escape{*high, 6};
}

std::optional<Escape> referenceAt(std::string_view text, std::size_t at) {
  // A reference by number may go without its ";", as browsers read it.
  if (at + 2 < text.size() && text[at + 1] == '#') {
    const bool hex = text[at + 2] == 'x' || text[at + 2] == 'X';
    std::size_t p = at + (hex ? 3 : 2);
    std::uint32_t c = 0;
    const std::size_t first = p;
    for (; p < text.size() && p - first < 8; ++p) {
      const char d = text[p];
      const int v = hex ? hexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
      if (v < 0) break;
      c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (p == first || !validScalar(c)) return std::nullopt;
    if (p < text.size() && text[p] == ';') ++p;
    return Escape{c, p - at};
  }
  const std::size_t end = text.find(';', at + 1);
  if (end == std::string_view::npos || end - at > 12) return std::nullopt;
  const std::string_view body = text.substr(at + 1, end - at - 1);
  for (const auto& named : namedReferences) {
    if (named.name == body) return Escape{named.c, end - at + 1};
  }
  return std::nullopt;
}

std::optional<Escape> oneEscapeAt(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '%': return byteEscapesAt(text, at, '%');
    case '=': return byteEscapesAt(text, at, '=');
    case '\\': return backslashAt(text, at);
    case '&': return referenceAt(text, at);
    default: return std::nullopt;
  }
}

bool leadsAnEscape(char32_t c) { return c == '%' || c == '=' || c == '\\' || c == '&'; }

// The pieces of `word` from `from` on, longest first, each a number word or a conjunction between
// two of them; `count` pieces are already taken.
std::size_t joinedFrom(const Words& table, std::string_view word, std::size_t from,
                       std::span<std::span<const SaidWord>> pieces, std::size_t count) {
  if (from == word.size()) {
    const bool conjunctionLast = std::all_of(pieces[count - 1].begin(), pieces[count - 1].end(),
                                             [](const SaidWord& w) { return w.kind == S::conjunction; });
    return count >= 2 && !conjunctionLast ? count : 0;
  }
  if (count == pieces.size()) return 0;
  std::array<std::pair<std::size_t, std::span<const SaidWord>>, 64> beginning;
  std::size_t found = 0;
  table.eachBeginning(word.substr(from), [&](std::size_t length, std::span<const SaidWord> said) {
    if (found < beginning.size()) beginning[found++] = {length, said};
  });
  while (found > 0) {
    const auto [length, said] = beginning[--found];
    const bool number = std::any_of(said.begin(), said.end(), [](const SaidWord& w) { return isNumberKind(w.kind); });
    const bool conjunction = count > 0 && std::any_of(said.begin(), said.end(), [](const SaidWord& w) {
                               return w.kind == S::conjunction;
                             });
    if (!number && !conjunction) continue;
    pieces[count] = said;
    if (const std::size_t made = joinedFrom(table, word, from + length, pieces, count + 1)) return made;
  }
  return 0;
}

}  // namespace

std::span<const SaidWord> saidWords(std::string_view word) {
  static const Words& table = words();
  return table.find(word);
}

SaidWordLead saidWordAt(std::string_view text, std::size_t at) {
  static const Words& table = words();
  return table.leadAt(text, at);
}

std::optional<Numeral> numeral(char32_t c) {
  switch (c) {
    case U'〇': case U'零': return Numeral{false, 0};
    case U'一': return Numeral{false, 1};
    case U'二': case U'两': return Numeral{false, 2};
    case U'三': return Numeral{false, 3};
    case U'四': return Numeral{false, 4};
    case U'五': return Numeral{false, 5};
    case U'六': return Numeral{false, 6};
    case U'七': return Numeral{false, 7};
    case U'八': return Numeral{false, 8};
    case U'九': return Numeral{false, 9};
    case U'十': return Numeral{true, 10};
    case U'百': return Numeral{true, 100};
    case U'千': return Numeral{true, 1000};
    case U'万': case U'萬': return Numeral{true, 10000};
    default: return std::nullopt;
  }
}

std::optional<Escape> escapeAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  auto escape = oneEscapeAt(text, at);
  if (!escape || !leadsAnEscape(escape->c)) return escape;
  // Escaped twice: the character spelled, then what follows it, read as one escape again.
  const std::size_t after = at + escape->length;
  std::string again(1, static_cast<char>(escape->c));
  again.append(text.substr(after, std::min<std::size_t>(text.size() - after, 16)));
  const auto inner = oneEscapeAt(again, 0);
  if (!inner || inner->length < 2) return escape;
  return Escape{inner->c, escape->length + inner->length - 1};
}

std::size_t joinedNumberWords(std::string_view word, std::span<std::span<const SaidWord>> pieces) {
  if (!mayBeJoinedNumberWords(word) || pieces.size() < 2) return 0;
  static const Words& table = words();
  return joinedFrom(table, word, 0, pieces, 0);
}

bool mayBeJoinedNumberWords(std::string_view word) {
  // The shortest joined number is of two pieces of three letters ("duemila" and "milleun" are longer).
  static const Words& table = words();
  return word.size() >= 6 && table.numberWordBegins(word);
}

}  // namespace murmory::ai::maskreadings
