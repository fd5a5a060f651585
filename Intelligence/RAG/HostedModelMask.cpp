#include "Intelligence/RAG/HostedModelMask.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"

namespace murmory::ai {

namespace {

bool isLetterOrDigit(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool isAsciiLetter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// MARK: Folding

const icu::Normalizer2& normalizer(bool foldsCase) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      foldsCase ? icu::Normalizer2::getNFKCCasefoldInstance(status) : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU compatibility normalizer unavailable");
  return *n;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, bool foldsCase) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(foldsCase).normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

// The confusable skeleton of Unicode's security mechanisms: each character that looks like
// another, whatever its script, as that one ("Н" of Cyrillic as "H", "Ζ" of Greek as "Z").
// ICU's functions that take a const checker are thread-safe, so one serves every thread.
icu::UnicodeString skeleton(const icu::UnicodeString& text) {
  static const std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> made(uspoof_open(&status), uspoof_close);
    if (U_FAILURE(status) || !made) throw std::runtime_error("ICU confusable skeleton unavailable");
    return made;
  }();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker.get(), 0, text, out, &status);
  return U_SUCCESS(status) ? out : text;
}

// The symbols one letter or digit is compared on: its compatibility form (fullwidth and
// mathematical letters as plain ones), the letters it looks like (before case is folded, for the
// capitals that alone look Latin, and after), case folded ("ß" as "ss"), accents and other marks
// dropped, a digit of any script as its ASCII digit, then the key-detail rules' own folding of
// recognition confusions.
std::u32string foldedAfresh(UChar32 c) {
  icu::UnicodeString forms;
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
    forms = icu::UnicodeString(static_cast<UChar32>('0' + u_charDigitValue(c)));
  } else {
    forms = skeleton(normalized(skeleton(normalized(icu::UnicodeString(c), false)), true));
  }
  std::string letters;
  for (int32_t i = 0; i < forms.length();) {
    UChar32 f = forms.char32At(i);
    i += U16_LENGTH(f);
    if (u_charType(f) == U_DECIMAL_DIGIT_NUMBER) f = '0' + u_charDigitValue(f);
    if (U_GET_GC_MASK(f) & U_GC_M_MASK) continue;
    icu::UnicodeString(f).toUTF8String(letters);
  }
  std::u32string symbols;
  const std::string folded = ScreenKeyReveals::fold(letters);
  for (int32_t i = 0; i < static_cast<int32_t>(folded.size());) {
    UChar32 f;
    U8_NEXT(folded.data(), i, static_cast<int32_t>(folded.size()), f);
    if (f >= 0 && isLetterOrDigit(f)) symbols += static_cast<char32_t>(f);
  }
  return symbols;
}

// ASCII from a table made once, the rest asked once per thread and code point.
const std::array<std::u32string, 128>& asciiFolds() {
  static const std::array<std::u32string, 128> ascii = [] {
    std::array<std::u32string, 128> table;
    for (UChar32 c = 0; c < 128; ++c) {
      if (isLetterOrDigit(c)) table[static_cast<std::size_t>(c)] = foldedAfresh(c);
    }
    return table;
  }();
  return ascii;
}

const std::u32string& folded(UChar32 c) {
  if (c < 0x80) return asciiFolds()[static_cast<std::size_t>(c)];
  thread_local std::unordered_map<UChar32, std::u32string> known;
  auto at = known.find(c);
  if (at == known.end()) at = known.emplace(c, foldedAfresh(c)).first;
  return at->second;
}

// MARK: Words said for digits and marks

// The words with which a person or speech recognition gives the digits of a value and the marks
// between them ("hunter two dash Z q nine").
enum class Said : std::uint8_t { digit, teen, tens, hundred, repeated, conjunction, mark };
struct SaidWord {
  std::string_view word;
  Said kind;
  std::uint8_t value;
};
constexpr SaidWord saidWords[] = {
    {"and", Said::conjunction, 0}, {"at", Said::mark, 0},        {"backslash", Said::mark, 0},
    {"colon", Said::mark, 0},      {"dash", Said::mark, 0},      {"dot", Said::mark, 0},
    {"double", Said::repeated, 2}, {"eight", Said::digit, 8},    {"eighteen", Said::teen, 18},
    {"eighty", Said::tens, 8},     {"eleven", Said::teen, 11},   {"fifteen", Said::teen, 15},
    {"fifty", Said::tens, 5},      {"five", Said::digit, 5},     {"forty", Said::tens, 4},
    {"four", Said::digit, 4},      {"fourteen", Said::teen, 14}, {"hundred", Said::hundred, 0},
    {"hyphen", Said::mark, 0},     {"minus", Said::mark, 0},     {"nine", Said::digit, 9},
    {"nineteen", Said::teen, 19},  {"ninety", Said::tens, 9},    {"oh", Said::digit, 0},
    {"one", Said::digit, 1},       {"period", Said::mark, 0},    {"plus", Said::mark, 0},
    {"point", Said::mark, 0},      {"seven", Said::digit, 7},    {"seventeen", Said::teen, 17},
    {"seventy", Said::tens, 7},    {"six", Said::digit, 6},      {"sixteen", Said::teen, 16},
    {"sixty", Said::tens, 6},      {"slash", Said::mark, 0},     {"ten", Said::teen, 10},
    {"thirteen", Said::teen, 13},  {"thirty", Said::tens, 3},    {"three", Said::digit, 3},
    {"triple", Said::repeated, 3}, {"twelve", Said::teen, 12},   {"twenty", Said::tens, 2},
    {"two", Said::digit, 2},       {"underscore", Said::mark, 0}, {"zero", Said::digit, 0},
};
constexpr std::size_t longestSaidWord = 10;

// A word of at most twelve ASCII letters as one number, five bits a letter, case aside.
constexpr std::uint64_t packed(std::string_view word) {
  std::uint64_t key = 0;
  for (char c : word) key = key << 5 | static_cast<std::uint64_t>((c | 0x20) - 'a' + 1);
  return key;
}

// The words by their packed forms, each in a slot of its own: a transcript has a word every few
// bytes, so finding that one is none of these must cost one multiplication and one comparison.
class SaidWords {
 public:
  SaidWords() {
    // Odd multipliers from a fixed sequence until one sets every word apart (a few dozen tries).
    for (std::uint64_t multiplier = 0x9E3779B97F4A7C15u;;
         multiplier = (multiplier * 6364136223846793005u + 1442695040888963407u) | 1) {
      slots_.fill({0, nullptr});
      bool apart = true;
      for (const auto& word : saidWords) {
        auto& slot = slots_[slotOf(packed(word.word), multiplier)];
        apart = apart && slot.second == nullptr;
        slot = {packed(word.word), &word};
      }
      if (apart) {
        multiplier_ = multiplier;
        return;
      }
    }
  }
  const SaidWord* find(std::uint64_t key) const {
    const auto& slot = slots_[slotOf(key, multiplier_)];
    return slot.first == key ? slot.second : nullptr;
  }

 private:
  static std::size_t slotOf(std::uint64_t key, std::uint64_t multiplier) { return (key * multiplier) >> 56; }
  std::array<std::pair<std::uint64_t, const SaidWord*>, 256> slots_;
  std::uint64_t multiplier_ = 0;
};

// A word of ASCII letters standing alone in a text: no letter or digit of any script touches it.
struct Word {
  std::size_t end;
  const SaidWord* said;  // when it is one of those words
};

bool letterOrDigitBefore(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(text.data(), 0, i, c);
  return c >= 0 && isLetterOrDigit(c);
}

bool letterOrDigitAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && isLetterOrDigit(c);
}

// The word that begins at `at`, where no letter or digit comes before it.
std::optional<Word> wordAt(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && isAsciiLetter(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at || letterOrDigitAt(text, end)) return std::nullopt;
  Word word{end, nullptr};
  if (end - at < 2 || end - at > longestSaidWord) return word;
  static const SaidWords said;
  word.said = said.find(packed(text.substr(at, end - at)));
  return word;
}

// The said word after `from`, past spaces and hyphens on the same line ("forty-seven").
std::optional<Word> saidWordAfter(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '-')) ++at;
  if (at == from) return std::nullopt;
  auto word = wordAt(text, at);
  if (!word || !word->said) return std::nullopt;
  return word;
}

// A number said in words from `first` on, and where it ends: a digit ("oh" and "zero" too), a
// digit said twice or three times ("double seven"), or a number below a hundred ("eleven",
// "forty-seven"), maybe of hundreds ("four hundred and twelve"). A value's digits said in
// groups ("forty-seven eleven") are these numbers one after another.
struct SaidNumber {
  std::string digits;
  std::size_t end;
};
std::optional<SaidNumber> saidNumber(std::string_view text, const Word& first) {
  const auto belowHundred = [&](const Word& word) -> std::optional<std::pair<unsigned, std::size_t>> {
    const SaidWord& w = *word.said;
    if ((w.kind == Said::digit && w.value > 0) || w.kind == Said::teen) return std::pair{unsigned{w.value}, word.end};
    if (w.kind != Said::tens) return std::nullopt;
    const auto unit = saidWordAfter(text, word.end);
    if (unit && unit->said->kind == Said::digit && unit->said->value > 0) {
      return std::pair{10u * w.value + unit->said->value, unit->end};
    }
    return std::pair{10u * w.value, word.end};
  };
  const SaidWord& w = *first.said;
  if (w.kind == Said::repeated) {
    const auto digit = saidWordAfter(text, first.end);
    if (!digit || digit->said->kind != Said::digit) return std::nullopt;
    return SaidNumber{std::string(w.value, static_cast<char>('0' + digit->said->value)), digit->end};
  }
  if (w.kind == Said::digit && w.value == 0) return SaidNumber{"0", first.end};
  auto number = belowHundred(first);
  if (!number) return std::nullopt;
  auto [value, end] = *number;
  if (const auto hundred = saidWordAfter(text, end); hundred && hundred->said->kind == Said::hundred) {
    value *= 100;
    end = hundred->end;
    auto rest = saidWordAfter(text, end);
    if (rest && rest->said->kind == Said::conjunction) rest = saidWordAfter(text, rest->end);
    if (const auto tail = rest ? belowHundred(*rest) : std::nullopt) {
      value += tail->first;
      end = tail->second;
    }
  }
  return SaidNumber{std::to_string(value), end};
}

// MARK: Lines

// Where the label that opens a line ends: "[00:12] Bo: ", "[Bo] [00:12] ", "[3] Bo: ", "Bo: ".
// `at` is the line's first byte; returns `at` when the line opens with none.
std::size_t labelEnd(std::string_view text, std::size_t at) {
  std::size_t p = at;
  const auto lineEnd = [&](std::size_t from, std::size_t most) {
    std::size_t q = from;
    while (q < text.size() && q - from < most && text[q] != '\n' && text[q] != '\r') ++q;
    return q;
  };
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  bool any = false;
  while (p < text.size() && text[p] == '[') {
    const std::size_t limit = lineEnd(p, 64);
    const std::size_t close = text.substr(p, limit - p).find(']');
    if (close == std::string_view::npos) break;
    p += close + 1;
    while (p < text.size() && text[p] == ' ') ++p;
    any = true;
  }
  const std::size_t limit = lineEnd(p, 48);
  const auto head = text.substr(p, limit - p);
  const std::size_t colon = head.find(':');
  if (colon != std::string_view::npos && colon > 0 && head.find_first_of("[]") > colon &&
      (colon + 1 == head.size() || head[colon + 1] == ' ')) {
    p += colon + 1;
    any = true;
  }
  return any ? p : at;
}

// One folded symbol of a text and the bytes it came from. A letter or digit may fold to several
// symbols, and a said number stands for its digits: a value matches only whole ones (`opens`,
// `closes`). `resumes`: the time and speaker label of a new line were passed over just before it.
struct Point {
  char32_t c;
  std::uint32_t begin, end;
  bool opens, closes, resumes;
};

}  // namespace

// An Aho-Corasick automaton over the folded letters and digits of the values: one pass over a
// text finds every value, whatever their number.
class HostedModelMask::Matcher {
 public:
  using Span = std::pair<std::size_t, std::size_t>;  // bytes [first, second)

  explicit Matcher(const std::vector<std::string>& values) {
    nodes_.emplace_back();
    rootAscii_.fill(-1);
    std::u32string key;
    for (const auto& value : values) {
      key.clear();
      bool lettersOnly = true;
      std::size_t count = 0;
      const auto length = static_cast<int32_t>(value.size());
      for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(value.data(), i, length, c);
        if (c < 0 || !isLetterOrDigit(c)) continue;
        ++count;
        if (!u_isalpha(c)) lettersOnly = false;
        key += folded(c);
      }
      if (key.empty()) continue;
      std::int32_t node = 0;
      for (char32_t c : key) {
        std::int32_t next = child(node, c);
        if (next < 0) {
          next = static_cast<std::int32_t>(nodes_.size());
          nodes_.emplace_back();
          nodes_.back().depth = nodes_[static_cast<std::size_t>(node)].depth + 1;
          addChild(node, c, next);
        }
        node = next;
      }
      Node& end = nodes_[static_cast<std::size_t>(node)];
      const bool wholeWord = count < shortestValueInsideWords || lettersOnly;
      end.value = end.value == Node::none ? (wholeWord ? Node::wholeWord : Node::anywhere)
                                          : (wholeWord && end.value == Node::wholeWord ? Node::wholeWord : Node::anywhere);
    }
    link();
    std::size_t longest = 1;
    for (const auto& node : nodes_) longest = std::max<std::size_t>(longest, node.depth);
    while (ringSize_ < longest) ringSize_ *= 2;
  }

  bool empty() const { return nodes_.size() == 1; }

  // The bytes to hide in `text`, in order and apart. One reading of the text feeds the automaton
  // along every way of reading it at once: where a line opens with a label, past the label and
  // through it; where a number is said, as its digits and as its letters; where a mark is said,
  // as nothing and as its letters. Each way is a walk of its own; walks that meet are one.
  std::vector<Span> spans(std::string_view text) const {
    std::vector<Span> found;
    Walks walks;
    walks.all.emplace_back(ringSize_);
    bool afterLetterOrDigit = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    const auto& ascii = asciiFolds();
    for (int32_t i = 0; i < length;) {
      const auto begin = static_cast<std::uint32_t>(i);
      UChar32 c = bytes[i];
      if (c < 0x80) {
        ++i;
      } else {
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
          afterLetterOrDigit = false;
          continue;
        }
      }
      const bool letterOrDigit = c < 0x80 ? !ascii[static_cast<std::size_t>(c)].empty() : isLetterOrDigit(c);
      if (!letterOrDigit) {
        afterLetterOrDigit = false;
        if (isLineBreak(c)) {
          const std::size_t end = labelEnd(text, static_cast<std::size_t>(i));
          if (end != static_cast<std::size_t>(i)) passOver(walks, begin, end, true);
        }
        continue;
      }
      if (!afterLetterOrDigit && isAsciiLetter(c)) readSaid(walks, text, begin, found);
      afterLetterOrDigit = true;
      const std::u32string& symbols = c < 0x80 ? ascii[static_cast<std::size_t>(c)] : folded(c);
      for (std::size_t k = 0; k < symbols.size(); ++k) {
        const Point point{symbols[k], begin, static_cast<std::uint32_t>(i), k == 0, k + 1 == symbols.size(), false};
        for (std::size_t w = 0; w < walks.live; ++w) {
          if (walks.all[w].skipUntil <= begin) feed(walks.all[w], point, text, found);
        }
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<Span> merged;
    for (const auto& span : found) {
      if (!merged.empty() && span.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, span.second);
      } else {
        merged.push_back(span);
      }
    }
    return merged;
  }

 private:
  struct Node {
    enum Value : std::uint8_t { none, wholeWord, anywhere };
    std::vector<std::pair<char32_t, std::int32_t>> next;
    std::int32_t fail = 0;
    std::int32_t output = -1;  // the nearest node on the failure chain that ends a value
    std::uint32_t depth = 0;
    Value value = none;
  };

  std::int32_t child(std::int32_t node, char32_t c) const {
    if (node == 0 && c < 0x80) return rootAscii_[c];
    for (const auto& [key, next] : nodes_[static_cast<std::size_t>(node)].next) {
      if (key == c) return next;
    }
    return -1;
  }
  void addChild(std::int32_t node, char32_t c, std::int32_t next) {
    if (node == 0 && c < 0x80) rootAscii_[c] = next;
    nodes_[static_cast<std::size_t>(node)].next.emplace_back(c, next);
  }

  void link() {
    std::deque<std::int32_t> queue;
    for (const auto& [c, next] : nodes_[0].next) queue.push_back(next);
    while (!queue.empty()) {
      const std::int32_t node = queue.front();
      queue.pop_front();
      for (const auto& [c, next] : nodes_[static_cast<std::size_t>(node)].next) {
        std::int32_t f = nodes_[static_cast<std::size_t>(node)].fail;
        std::int32_t target = child(f, c);
        while (target < 0 && f != 0) {
          f = nodes_[static_cast<std::size_t>(f)].fail;
          target = child(f, c);
        }
        Node& n = nodes_[static_cast<std::size_t>(next)];
        n.fail = target < 0 ? 0 : target;
        const Node& fail = nodes_[static_cast<std::size_t>(n.fail)];
        n.output = fail.value != Node::none ? n.fail : fail.output;
        queue.push_back(next);
      }
    }
  }

  std::int32_t step(std::int32_t node, char32_t c) const {
    for (;;) {
      const std::int32_t next = child(node, c);
      if (next >= 0) return next;
      if (node == 0) return 0;
      node = nodes_[static_cast<std::size_t>(node)].fail;
    }
  }

  // One way of reading the text: its node, and the last points it read (a ring as long as the
  // longest value, rounded up to a power of two).
  struct Walk {
    explicit Walk(std::size_t size) : ring(size) {}
    std::int32_t node = 0;
    std::size_t read = 0;
    std::size_t skipUntil = 0;  // the bytes before it are read another way
    bool resumes = false;       // the next point read comes after a label passed over
    std::vector<Point> ring;
    Point& at(std::size_t index) { return ring[index & (ring.size() - 1)]; }
    const Point& at(std::size_t index) const { return ring[index & (ring.size() - 1)]; }
  };
  // The walks of one text: the first `live` are walking, the rest keep their rings for reuse.
  struct Walks {
    std::vector<Walk> all;
    std::size_t live = 1;
  };

  std::uint32_t depthOf(const Walk& walk) const { return nodes_[static_cast<std::size_t>(walk.node)].depth; }

  // Before walks fork at `at`: of the walks that read there, one per node, the one whose value
  // would start first; a walk at the root only when it is the one walk that reads, since a walk
  // that has read more finds every value a fresh one would, and the same characters of it.
  void settle(Walks& walks, std::size_t at) const {
    const auto reads = [&](std::size_t w) { return walks.all[w].skipUntil <= at; };
    const auto startOf = [&](std::size_t w) {
      const Walk& walk = walks.all[w];
      return walk.at(walk.read - depthOf(walk)).begin;
    };
    const auto drop = [&](std::size_t w) { std::swap(walks.all[w], walks.all[--walks.live]); };
    bool another = false;
    for (std::size_t w = 0; w < walks.live; ++w) another = another || (reads(w) && walks.all[w].node != 0);
    for (std::size_t w = 0; w < walks.live;) {
      if (!reads(w)) {
        ++w;
        continue;
      }
      if (walks.all[w].node == 0 && another) {
        drop(w);
        continue;
      }
      std::size_t same = 0;
      while (same < w && !(reads(same) && walks.all[same].node == walks.all[w].node)) ++same;
      if (same == w) {
        ++w;
        continue;
      }
      if (walks.all[w].node != 0 && startOf(w) < startOf(same)) std::swap(walks.all[w], walks.all[same]);
      drop(w);
    }
  }

  // A copy of walk `from`, with the points a value could still start at.
  Walk& fork(Walks& walks, std::size_t from) const {
    if (walks.live == walks.all.size()) walks.all.emplace_back(ringSize_);
    Walk& copy = walks.all[walks.live++];
    const Walk& original = walks.all[from];
    copy.node = original.node;
    copy.read = original.read;
    copy.skipUntil = original.skipUntil;
    copy.resumes = original.resumes;
    for (std::size_t k = original.read - depthOf(original); k < original.read; ++k) copy.at(k) = original.at(k);
    return copy;
  }

  // Where the text from `at` to `until` may also be read as nothing: a line's label (`label`,
  // kept whenever a value runs past it) or a mark said between a value's parts. Only a walk
  // inside a value gains by it.
  void passOver(Walks& walks, std::size_t at, std::size_t until, bool label) const {
    settle(walks, at);
    const std::size_t before = walks.live;
    for (std::size_t w = 0; w < before; ++w) {
      if (walks.all[w].skipUntil > at || walks.all[w].node == 0) continue;
      Walk& copy = fork(walks, w);
      copy.skipUntil = until;
      copy.resumes = copy.resumes || label;
    }
  }

  // At a word that begins at `at`: a mark said is passed over, a number said is read as its
  // digits too, each digit standing for the whole number.
  void readSaid(Walks& walks, std::string_view text, std::size_t at, std::vector<Span>& found) const {
    const auto word = wordAt(text, at);
    if (!word || !word->said) return;
    if (word->said->kind == Said::mark) {
      passOver(walks, at, word->end, false);
      return;
    }
    const auto number = saidNumber(text, *word);
    if (!number) return;
    settle(walks, at);
    const std::size_t before = walks.live;
    const auto& ascii = asciiFolds();
    for (std::size_t w = 0; w < before; ++w) {
      if (walks.all[w].skipUntil > at) continue;
      Walk& copy = fork(walks, w);
      copy.skipUntil = number->end;
      for (std::size_t k = 0; k < number->digits.size(); ++k) {
        const Point point{ascii[static_cast<std::size_t>(number->digits[k])][0], static_cast<std::uint32_t>(at),
                          static_cast<std::uint32_t>(number->end), k == 0, k + 1 == number->digits.size(), false};
        feed(copy, point, text, found);
      }
      // Back at the root, it would find nothing the walk it came from does not.
      if (copy.node == 0) --walks.live;
    }
  }

  void feed(Walk& walk, Point point, std::string_view text, std::vector<Span>& found) const {
    point.resumes = std::exchange(walk.resumes, false);
    walk.at(walk.read) = point;
    ++walk.read;
    walk.node = step(walk.node, point.c);
    if (!point.closes) return;
    const Node& here = nodes_[static_cast<std::size_t>(walk.node)];
    // The longest value ending here holds every shorter one that ends here too.
    for (std::int32_t at = here.value != Node::none ? walk.node : here.output; at > 0;
         at = nodes_[static_cast<std::size_t>(at)].output) {
      const Node& end = nodes_[static_cast<std::size_t>(at)];
      const std::size_t first = walk.read - end.depth;
      if (!walk.at(first).opens) continue;
      if (end.value == Node::wholeWord &&
          (letterOrDigitBefore(text, walk.at(first).begin) || letterOrDigitAt(text, point.end))) {
        continue;
      }
      // Each line's part on its own, so that the label passed over stays.
      std::size_t from = first;
      for (std::size_t k = first + 1; k < walk.read; ++k) {
        if (!walk.at(k).resumes) continue;
        found.emplace_back(walk.at(from).begin, walk.at(k - 1).end);
        from = k;
      }
      found.emplace_back(walk.at(from).begin, point.end);
      break;
    }
  }

  std::vector<Node> nodes_;
  std::array<std::int32_t, 128> rootAscii_;
  std::size_t ringSize_ = 1;
};

const std::vector<std::string>& HostedModelMask::hiddenKinds() {
  static const std::vector<std::string> kinds{"credential", "secret"};
  return kinds;
}

bool HostedModelMask::hides(std::string_view kind) {
  const auto& kinds = hiddenKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

HostedModelMask::HostedModelMask(const std::vector<std::string>& values) {
  auto matcher = std::make_shared<const Matcher>(values);
  if (!matcher->empty()) matcher_ = std::move(matcher);
}

namespace {
std::vector<std::string> hiddenValues(const std::vector<db::StoredKeyDetail>& details) {
  std::vector<std::string> values;
  for (const auto& detail : details) {
    if (HostedModelMask::hides(detail.record.kind)) values.push_back(detail.record.value);
  }
  return values;
}
}  // namespace

HostedModelMask::HostedModelMask(const std::vector<db::StoredKeyDetail>& details)
    : HostedModelMask(hiddenValues(details)) {}

std::string HostedModelMask::operator()(std::string text) const {
  if (!matcher_) return text;
  const auto spans = matcher_->spans(text);
  if (spans.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [first, last] : spans) {
    out.append(text, copied, first - copied);
    out += maskedValue;
    copied = last;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

HostedModelMaskCache::HostedModelMaskCache(Version version, Values values) : state_(std::make_shared<State>()) {
  state_->version = std::move(version);
  state_->values = std::move(values);
}

HostedModelMask HostedModelMaskCache::operator()() const {
  std::lock_guard lock(state_->mutex);
  const auto now = state_->version ? state_->version() : std::nullopt;
  if (now && state_->madeAt == now) return state_->mask;
  state_->mask = HostedModelMask(state_->values());
  state_->madeAt = now;
  return state_->mask;
}

}  // namespace murmory::ai
