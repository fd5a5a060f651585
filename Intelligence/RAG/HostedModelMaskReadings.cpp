#include "Intelligence/RAG/HostedModelMaskReadings.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>

namespace murmory::ai::maskreadings {

namespace {

using S = Said;

// The words as the tables give them; compounds of several languages are made from their parts below.
constexpr SaidWord table[] = {
    // English, with the recognizer's homophones of digits.
    {"zero", S::digit, 0}, {"oh", S::digit, 0}, {"nought", S::digit, 0}, {"naught", S::digit, 0},
    {"one", S::digit, 1}, {"won", S::digit, 1}, {"two", S::digit, 2}, {"to", S::digit, 2}, {"too", S::digit, 2},
    {"three", S::digit, 3}, {"four", S::digit, 4}, {"for", S::digit, 4}, {"five", S::digit, 5},
    {"six", S::digit, 6}, {"seven", S::digit, 7}, {"eight", S::digit, 8}, {"ate", S::digit, 8},
    {"nine", S::digit, 9}, {"ten", S::teen, 10}, {"eleven", S::teen, 11}, {"twelve", S::teen, 12},
    {"thirteen", S::teen, 13}, {"fourteen", S::teen, 14}, {"fifteen", S::teen, 15}, {"sixteen", S::teen, 16},
    {"seventeen", S::teen, 17}, {"eighteen", S::teen, 18}, {"nineteen", S::teen, 19}, {"twenty", S::tens, 2},
    {"thirty", S::tens, 3}, {"forty", S::tens, 4}, {"fifty", S::tens, 5}, {"sixty", S::tens, 6},
    {"seventy", S::tens, 7}, {"eighty", S::tens, 8}, {"ninety", S::tens, 9}, {"hundred", S::hundred, 1},
    {"thousand", S::thousand, 0}, {"and", S::conjunction, 0}, {"double", S::repeated, 2},
    {"triple", S::repeated, 3},
    // German (compounds below).
    {"null", S::digit, 0}, {"eins", S::digit, 1}, {"ein", S::digit, 1}, {"eine", S::digit, 1},
    {"zwei", S::digit, 2}, {"zwo", S::digit, 2}, {"drei", S::digit, 3}, {"vier", S::digit, 4},
    {"funf", S::digit, 5}, {"fuenf", S::digit, 5}, {"sechs", S::digit, 6}, {"sieben", S::digit, 7},
    {"acht", S::digit, 8}, {"neun", S::digit, 9}, {"zehn", S::teen, 10}, {"elf", S::teen, 11},
    {"zwolf", S::teen, 12}, {"dreizehn", S::teen, 13}, {"vierzehn", S::teen, 14}, {"funfzehn", S::teen, 15},
    {"sechzehn", S::teen, 16}, {"siebzehn", S::teen, 17}, {"achtzehn", S::teen, 18}, {"neunzehn", S::teen, 19},
    {"hundert", S::hundred, 1}, {"tausend", S::thousand, 0}, {"und", S::conjunction, 0},
    // French.
    {"un", S::digit, 1}, {"une", S::digit, 1}, {"deux", S::digit, 2}, {"trois", S::digit, 3},
    {"quatre", S::digit, 4}, {"cinq", S::digit, 5}, {"sept", S::digit, 7}, {"huit", S::digit, 8},
    {"neuf", S::digit, 9}, {"dix", S::tens, 1}, {"onze", S::teen, 11}, {"douze", S::teen, 12},
    {"treize", S::teen, 13}, {"quatorze", S::teen, 14}, {"quinze", S::teen, 15}, {"seize", S::teen, 16},
    {"vingt", S::score, 2}, {"vingts", S::score, 2}, {"trente", S::tens, 3}, {"quarante", S::tens, 4},
    {"cinquante", S::tens, 5}, {"soixante", S::tensTeen, 6}, {"septante", S::tens, 7}, {"huitante", S::tens, 8},
    {"octante", S::tens, 8}, {"nonante", S::tens, 9}, {"cent", S::hundred, 1}, {"cents", S::hundred, 1},
    {"mille", S::thousand, 0}, {"et", S::conjunction, 0},
    // Spanish.
    {"cero", S::digit, 0}, {"uno", S::digit, 1}, {"una", S::digit, 1}, {"dos", S::digit, 2},
    {"tres", S::digit, 3}, {"cuatro", S::digit, 4}, {"cinco", S::digit, 5}, {"seis", S::digit, 6},
    {"siete", S::digit, 7}, {"ocho", S::digit, 8}, {"nueve", S::digit, 9}, {"diez", S::teen, 10},
    {"once", S::teen, 11}, {"doce", S::teen, 12}, {"trece", S::teen, 13}, {"catorce", S::teen, 14},
    {"quince", S::teen, 15}, {"dieciseis", S::teen, 16}, {"diecisiete", S::teen, 17}, {"dieciocho", S::teen, 18},
    {"diecinueve", S::teen, 19}, {"veinte", S::tens, 2}, {"treinta", S::tens, 3}, {"cuarenta", S::tens, 4},
    {"cincuenta", S::tens, 5}, {"sesenta", S::tens, 6}, {"setenta", S::tens, 7}, {"ochenta", S::tens, 8},
    {"noventa", S::tens, 9}, {"cien", S::hundred, 1}, {"ciento", S::hundred, 1}, {"doscientos", S::hundred, 2},
    {"trescientos", S::hundred, 3}, {"cuatrocientos", S::hundred, 4}, {"quinientos", S::hundred, 5},
    {"seiscientos", S::hundred, 6}, {"setecientos", S::hundred, 7}, {"ochocientos", S::hundred, 8},
    {"novecientos", S::hundred, 9}, {"mil", S::thousand, 0}, {"y", S::conjunction, 0},
    // Italian (compounds below).
    {"due", S::digit, 2}, {"tre", S::digit, 3}, {"quattro", S::digit, 4}, {"cinque", S::digit, 5},
    {"sei", S::digit, 6}, {"sette", S::digit, 7}, {"otto", S::digit, 8}, {"nove", S::digit, 9},
    {"dieci", S::teen, 10}, {"undici", S::teen, 11}, {"dodici", S::teen, 12}, {"tredici", S::teen, 13},
    {"quattordici", S::teen, 14}, {"quindici", S::teen, 15}, {"sedici", S::teen, 16},
    {"diciassette", S::teen, 17}, {"diciotto", S::teen, 18}, {"diciannove", S::teen, 19},
    {"cento", S::hundred, 1}, {"mila", S::thousand, 0}, {"e", S::conjunction, 0},
    // Portuguese.
    {"um", S::digit, 1}, {"uma", S::digit, 1}, {"dois", S::digit, 2}, {"duas", S::digit, 2},
    {"sete", S::digit, 7}, {"oito", S::digit, 8}, {"dez", S::teen, 10}, {"treze", S::teen, 13},
    {"catorze", S::teen, 14}, {"dezesseis", S::teen, 16}, {"dezasseis", S::teen, 16}, {"dezessete", S::teen, 17},
    {"dezassete", S::teen, 17}, {"dezoito", S::teen, 18}, {"dezenove", S::teen, 19}, {"dezanove", S::teen, 19},
    {"vinte", S::tens, 2}, {"trinta", S::tens, 3}, {"sessenta", S::tens, 6}, {"oitenta", S::tens, 8},
    {"cem", S::hundred, 1}, {"duzentos", S::hundred, 2}, {"trezentos", S::hundred, 3},
    {"quatrocentos", S::hundred, 4}, {"quinhentos", S::hundred, 5}, {"seiscentos", S::hundred, 6},
    {"setecentos", S::hundred, 7}, {"oitocentos", S::hundred, 8}, {"novecentos", S::hundred, 9},
    // Dutch (compounds below).
    {"nul", S::digit, 0}, {"een", S::digit, 1}, {"twee", S::digit, 2}, {"drie", S::digit, 3},
    {"vijf", S::digit, 5}, {"zes", S::digit, 6}, {"zeven", S::digit, 7}, {"negen", S::digit, 9},
    {"tien", S::teen, 10}, {"twaalf", S::teen, 12}, {"dertien", S::teen, 13}, {"veertien", S::teen, 14},
    {"vijftien", S::teen, 15}, {"zestien", S::teen, 16}, {"zeventien", S::teen, 17}, {"achttien", S::teen, 18},
    {"negentien", S::teen, 19}, {"honderd", S::hundred, 1}, {"duizend", S::thousand, 0},
    {"en", S::conjunction, 0},
    // Marks between a value's parts.
    {"at", S::mark, 0}, {"backslash", S::mark, 0}, {"colon", S::mark, 0}, {"dash", S::mark, 0},
    {"dot", S::mark, 0}, {"hyphen", S::mark, 0}, {"minus", S::mark, 0}, {"period", S::mark, 0},
    {"plus", S::mark, 0}, {"point", S::mark, 0}, {"slash", S::mark, 0}, {"underscore", S::mark, 0},
    {"bindestrich", S::mark, 0}, {"strich", S::mark, 0}, {"punkt", S::mark, 0}, {"tiret", S::mark, 0},
    {"guion", S::mark, 0}, {"punto", S::mark, 0}, {"trattino", S::mark, 0}, {"ponto", S::mark, 0},
    {"streepje", S::mark, 0}, {"punt", S::mark, 0},
    // Words said before a letter for its case.
    {"capital", S::caseWord, 0}, {"capitals", S::caseWord, 0}, {"cap", S::caseWord, 0}, {"caps", S::caseWord, 0},
    {"upper", S::caseWord, 0}, {"uppercase", S::caseWord, 0}, {"lower", S::caseWord, 0},
    {"lowercase", S::caseWord, 0}, {"case", S::caseWord, 0}, {"big", S::caseWord, 0}, {"small", S::caseWord, 0},
    {"little", S::caseWord, 0}, {"gross", S::caseWord, 0}, {"klein", S::caseWord, 0}, {"grossbuchstabe", S::caseWord, 0},
    {"kleinbuchstabe", S::caseWord, 0}, {"majuscule", S::caseWord, 0}, {"minuscule", S::caseWord, 0},
    {"mayuscula", S::caseWord, 0}, {"minuscula", S::caseWord, 0}, {"maiuscola", S::caseWord, 0},
    {"minuscola", S::caseWord, 0},
    {"as", S::asIn, 0}, {"wie", S::asIn, 0}, {"comme", S::asIn, 0}, {"como", S::asIn, 0},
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
};

struct Stem {
  std::string_view stem;
  unsigned value;
};

// Numbers below 100 that some languages write as one word: German and Dutch put the unit first
// ("einundzwanzig", "eenentwintig"), Spanish the twenties after "veinti", Italian the unit after
// the tens, dropping the tens' last vowel before "uno" and "otto".
std::vector<std::pair<std::string, std::uint16_t>> compounds() {
  std::vector<std::pair<std::string, std::uint16_t>> made;
  const Stem germanUnits[] = {{"ein", 1}, {"zwei", 2}, {"drei", 3}, {"vier", 4}, {"funf", 5},
                              {"sechs", 6}, {"sieben", 7}, {"acht", 8}, {"neun", 9}};
  const Stem germanTens[] = {{"zwanzig", 2}, {"dreissig", 3}, {"vierzig", 4}, {"funfzig", 5},
                             {"sechzig", 6}, {"siebzig", 7}, {"achtzig", 8}, {"neunzig", 9}};
  for (const auto& tens : germanTens) {
    made.emplace_back(tens.stem, 10 * tens.value);
    for (const auto& unit : germanUnits) made.emplace_back(std::string(unit.stem) + "und" + std::string(tens.stem), 10 * tens.value + unit.value);
  }
  const Stem dutchUnits[] = {{"een", 1}, {"twee", 2}, {"drie", 3}, {"vier", 4}, {"vijf", 5},
                             {"zes", 6}, {"zeven", 7}, {"acht", 8}, {"negen", 9}};
  const Stem dutchTens[] = {{"twintig", 2}, {"dertig", 3}, {"veertig", 4}, {"vijftig", 5},
                            {"zestig", 6}, {"zeventig", 7}, {"tachtig", 8}, {"negentig", 9}};
  for (const auto& tens : dutchTens) {
    made.emplace_back(tens.stem, 10 * tens.value);
    for (const auto& unit : dutchUnits) made.emplace_back(std::string(unit.stem) + "en" + std::string(tens.stem), 10 * tens.value + unit.value);
  }
  const Stem spanishUnits[] = {{"uno", 1}, {"un", 1}, {"dos", 2}, {"tres", 3}, {"cuatro", 4},
                               {"cinco", 5}, {"seis", 6}, {"siete", 7}, {"ocho", 8}, {"nueve", 9}};
  for (const auto& unit : spanishUnits) made.emplace_back("veinti" + std::string(unit.stem), 20 + unit.value);
  const Stem italianUnits[] = {{"uno", 1}, {"due", 2}, {"tre", 3}, {"quattro", 4}, {"cinque", 5},
                               {"sei", 6}, {"sette", 7}, {"otto", 8}, {"nove", 9}};
  const Stem italianTens[] = {{"venti", 2}, {"trenta", 3}, {"quaranta", 4}, {"cinquanta", 5},
                              {"sessanta", 6}, {"settanta", 7}, {"ottanta", 8}, {"novanta", 9}};
  for (const auto& tens : italianTens) {
    made.emplace_back(tens.stem, 10 * tens.value);
    for (const auto& unit : italianUnits) {
      std::string stem(tens.stem);
      if (unit.value == 1 || unit.value == 8) stem.pop_back();
      made.emplace_back(stem + std::string(unit.stem), 10 * tens.value + unit.value);
    }
  }
  return made;
}

// Every word's readings, adjacent, found through an open-addressing table of their hashes: a
// transcript has a word every few bytes, and most are none of these.
class Words {
 public:
  Words() {
    for (const auto& word : table) all_.push_back(word);
    for (auto& [word, value] : compounds()) {
      const auto& kept = storage_.emplace_back(std::move(word));
      // The tens alone are already in the table where a language has them.
      const auto kind = value % 10 == 0 ? S::tens : S::number;
      all_.push_back({kept, kind, static_cast<std::uint16_t>(kind == S::tens ? value / 10 : value)});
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
      const std::uint64_t h = hash(all_[i].word);
      std::size_t at = h & (slots_.size() - 1);
      while (slots_[at].count != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {h, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i)};
      i = end;
    }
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
  std::size_t longest() const { return longest_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  static std::uint64_t hash(std::string_view word) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return h ^ (h >> 29);
  }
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
  std::array<std::uint32_t, 26 * 27> lengths_{};  // bit n: a word of n letters begins with those letters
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

// The bytes of percent escapes from `at` as one UTF-8 character.
std::optional<Escape> percentAt(std::string_view text, std::size_t at) {
  const auto first = hexAt(text, at + 1, 2);
  if (!first) return std::nullopt;
  const std::uint32_t lead = *first;
  if (lead < 0x80) return lead == 0 ? std::nullopt : std::optional(Escape{lead, 3});
  const std::size_t more = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : 0;
  if (more == 0 || lead >= 0xF5) return std::nullopt;
  std::uint32_t c = lead & (0x3F >> more);
  for (std::size_t k = 1; k <= more; ++k) {
    const std::size_t p = at + 3 * k;
    if (p >= text.size() || text[p] != '%') return std::nullopt;
    const auto next = hexAt(text, p + 1, 2);
    if (!next || (*next & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (*next & 0x3F);
  }
  if (!validScalar(c)) return std::nullopt;
  return Escape{c, 3 * (more + 1)};
}

std::optional<Escape> unicodeAt(std::string_view text, std::size_t at) {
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
  const std::size_t end = text.find(';', at + 1);
  if (end == std::string_view::npos || end - at > 12) return std::nullopt;
  const std::string_view body = text.substr(at + 1, end - at - 1);
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t c = 0;
    for (char d : digits) {
      const int v = hex ? hexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
      if (v < 0) return std::nullopt;
      c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (!validScalar(c)) return std::nullopt;
    return Escape{c, end - at + 1};
  }
  for (const auto& named : namedReferences) {
    if (named.name == body) return Escape{named.c, end - at + 1};
  }
  return std::nullopt;
}

}  // namespace

std::span<const SaidWord> saidWords(std::string_view word) { return words().find(word); }

std::size_t longestSaidWord() { return words().longest(); }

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
  switch (text[at]) {
    case '%': return percentAt(text, at);
    case '\\': return unicodeAt(text, at);
    case '&': return referenceAt(text, at);
    default: return std::nullopt;
  }
}

}  // namespace murmory::ai::maskreadings
