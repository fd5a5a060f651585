// Secrets as people and the recognizer say them, in every language the mask claims: numbers as
// ICU's spellout rules write them (apart and joined into one word), hesitations and spelling aids
// between the parts, escapes of escapes; and sayings made at random from a fixed seed, wider than
// any table of cases. MURMORY_MASK_SAYINGS=<count> runs more of them by hand.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Intelligence/RAG/HostedModelMask.h"
#include "Intelligence/RAG/HostedModelMaskReadings.h"

namespace murmory::ai::testing {
namespace {

constexpr const char* kClaimed[] = {"en", "de", "fr", "es", "it", "pt", "nl"};

// `n` as the locale's spellout rules write it; `joined`: with the soft hyphens that mark a joined
// word's pieces taken out, as a text writes it ("viertausendsiebenhundertelf").
std::string spelled(const char* locale, long n) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
  EXPECT_TRUE(U_SUCCESS(status)) << locale;
  icu::UnicodeString text;
  format.format(static_cast<int64_t>(n), text);
  text.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0xAD)), icu::UnicodeString());
  std::string out;
  text.toUTF8String(out);
  return out;
}

TEST(HostedModelMaskSayingsTest, HidesANumberAsEachClaimedLanguagesSpelloutRulesWriteIt) {
  std::mt19937 random(90);
  for (const char* locale : kClaimed) {
    std::vector<long> numbers{4711, 1148, 7305, 2024, 99, 71, 80, 97, 100, 101, 1001, 9999};
    for (int i = 0; i < 40; ++i) numbers.push_back(static_cast<long>(random() % 10000));
    for (const long n : numbers) {
      const std::string value = std::to_string(n);
      const HostedModelMask mask(std::vector<std::string>{value});
      const std::string said = spelled(locale, n);
      EXPECT_EQ(mask("pin: " + said + ". ok"), "pin: [hidden]. ok") << locale << " " << n << " " << said;
    }
  }
}

// The cases a user met, each a way a value left: Portuguese, joined number words, hesitations and
// spelling aids between the parts, and escapes the mask did not read.
TEST(HostedModelMaskSayingsTest, HidesAValueWithHesitationsAidsJoinedNumbersAndEscapes) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "4711", "7305-1148", "hex-77x9", "1111-81-7", "Wq-aaa3", "63907a"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"Portuguese digits and traço", "o c\u00F3digo \u00E9 sete tr\u00EAs zero cinco tra\u00E7o um um quatro oito.",
       "o c\u00F3digo \u00E9 [hidden]."},
      {"Portuguese digits", "o pin \u00E9 quatro sete um um", "o pin \u00E9 [hidden]"},
      {"Portuguese thousands", "quatro mil setecentos e onze!", "[hidden]!"},
      {"Portuguese in a value", "hunter dois tra\u00E7o Z q nove", "[hidden]"},
      {"German joined", "PIN viertausendsiebenhundertelf", "PIN [hidden]"},
      {"Italian joined", "PIN quattromilasettecentoundici", "PIN [hidden]"},
      {"Dutch in two joined words", "PIN vierduizend zevenhonderdelf", "PIN [hidden]"},
      {"um", "hunter two dash, um, Z q nine", "[hidden]"},
      {"uh and er", "hunter two uh dash er Z q nine", "[hidden]"},
      {"a hesitation that is a digit too", "mil ciento once um, dash ocho uno siete", "[hidden]"},
      {"the letter", "hunter two dash the letter Z q nine", "[hidden]"},
      {"for zebra", "hunter two dash Z for zebra q nine", "[hidden]"},
      {"like zebra", "hunter two dash Z like zebra q nine", "[hidden]"},
      {"all caps", "hunter two dash all caps Z q nine", "[hidden]"},
      {"capital letter, small letter", "hunter two dash capital letter Z small letter q nine", "[hidden]"},
      {"as in, case words, as in", "hunter two dash capital Z as in zebra, lower case q as in quebec nine", "[hidden]"},
      {"then a dash, then", "hunter two then a dash, then Z q nine", "[hidden]"},
      {"niner", "hunter two dash Z q niner", "[hidden]"},
      {"said twice in each language, a written digit too",
       "h e x dash double 7 x nine, h e x Bindestrich doppel sieben x neun, h e x trattino doppio sette x nove; "
       "h e x dash doble siete x nueve, h e x tra\u00E7o duplo sete x nove, h e x streepje dubbel zeven x negen",
       "[hidden], [hidden], [hidden]; [hidden], [hidden], [hidden]"},
      {"letters' names of each language", "ha u enne ti e erre due trattino zeta cu nove, ha u en te e er zwei Strich zett ku neun",
       "[hidden], [hidden]"},
      {"marks of each language", "hunter2 Unterstrich Zq9, hunter2 arobase Zq9; hunter2 chiocciola Zq9, hunter2 sublinhado Zq9; "
       "hunter2 apenstaartje Zq9, hunter2 Klammeraffe Zq9; hunter2 koppelteken Zq9, hunter2 Schr\u00E4gstrich Zq9",
       "[hidden], [hidden]; [hidden], [hidden]; [hidden], [hidden]; [hidden], [hidden]"},
      {"marks named in two words", "hunter2 tiret bas Zq9, hunter2 guion bajo Zq9; hunter2 trattino basso Zq9, hunter2 laag "
       "streepje Zq9; hunter2 barre oblique Zq9, hunter2 schuine streep Zq9",
       "[hidden], [hidden]; [hidden], [hidden]; [hidden], [hidden]"},
      {"an article before the word for a letter", "hunter two dash la lettre Z der Buchstabe q nine, hunter two dash a letra Z "
       "la lettera q de letter nine", "[hidden], [hidden]"},
      {"Italian, Portuguese and Dutch aids, a Dutch case word, a Portuguese hesitation",
       "hunter dois hum tra\u00E7o Z de zebra kleine letter q come quebec nove, hunter two dash grote Z als zebra q nine",
       "[hidden], [hidden]"},
      {"double u, the u said as itself", "it is double u q dash a a a three", "it is [hidden]"},
      {"then, the letter a", "it is double u q dash, then a, then a, then a, three", "it is [hidden]"},
      {"then, the letter a, and the word after it", "six thousand three hundred ninety seven er, then a, and that is all",
       "[hidden], and that is all"},
      {"double u after a case word, which stays", "it is capital double u, small q, dash, a a a, three", "it is capital [hidden]"},
      {"x-ray and x ray", "hotel echo x-ray dash seven seven x ray nine; an x-ray, x ray", "[hidden]; an x-ray, x ray"},
      {"as in x-ray, for x ray", "hotel echo x as in x-ray dash seven seven X for x ray nine", "[hidden]"},
      {"forward slash and at sign", "hunter two forward slash Z q nine, hunter two at sign Z q nine", "[hidden], [hidden]"},
      {"C hex escapes", "\\x48unter2-Zq9 and hunter2\\x2dZq9", "[hidden] and [hidden]"},
      {"quoted-printable", "hunter2=2DZq9 and =68=75nter2-Zq9", "[hidden] and [hidden]"},
      {"a reference without its ;", "hunter2&#45Zq9", "[hidden]"},
      {"double encodings", "hunter2%252DZq9 and hunter2&amp;#45;Zq9", "[hidden] and [hidden]"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// Ordinary sentences stay whole beside short numeric values: a word that only sounds like a
// digit ("for", "to") is read as one only between two other parts of a said number.
TEST(HostedModelMaskSayingsTest, OrdinarySentencesWithNumbersStayWhole) {
  const HostedModelMask mask(std::vector<std::string>{"4711", "2024", "hunter2-Zq9"});
  const char* sentences[] = {
      "We went for seven-eleven coffee.",
      "I have to seven eleven people to call.",
      "The letter came at seven, eleven of us read it.",
      "Then a dash of salt, then two eggs.",
      "Ask for the x-ray at the front desk.",
      "Twenty to five, twenty-four people.",
      "vier Tage, elf Leute, quatro mil pessoas",
      "Il 4 come sempre, 7 e 11 anni.",
      "Em 4 de julho, 7 pessoas e 11 cadeiras.",
      "Op 4 als altijd 7 en 11 mensen.",
      "Le 4 comme toujours, 7 et 11 personnes.",
      "El 4 de julio, 7 y 11 personas.",
  };
  for (const char* sentence : sentences) EXPECT_EQ(mask(sentence), sentence);
  EXPECT_EQ(mask("pin four seven won one, pin for seven one one"), "pin [hidden], pin for seven one one");
}

// Only the secret changes: a word before a said value whose last letters read like the value's
// first ("all" and "I", both read as 1) stays whole, and so does a word after it whose first
// letter reads like its last ("um", a hesitation or Portuguese one, then "is"), and a letter said
// twice before a hesitation keeps the first ("o o um" is no article before an aid), and so does a
// written word whose letters only look like the value's first digits ("il" before "um um j"); a
// value glued into a longer written token is still hidden there.
TEST(HostedModelMaskSayingsTest, NothingButTheSecretChanges) {
  const HostedModelMask mask(std::vector<std::string>{"I1S3-16J7S", "hunter2-Zq9", "Q74901", "og7525", "11j5279"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"a case word after a look-alike letter", "so all caps I um S three dash one six J seven S, ok",
       "so all caps [hidden], ok"},
      {"Portuguese one after a look-alike letter", "all I um the letter S tr\u00EAs tiret um um, 6 J sete sierra",
       "all [hidden]"},
      {"an aid after a look-alike letter", "it is ill, the letter I one S three dash one six J seven S",
       "it is ill, the letter [hidden]"},
      {"a look-alike letter after a hesitation", "il est Q sete mil quatrocentos e noventa um is it",
       "il est [hidden] is it"},
      {"a letter said twice, then a hesitation", "e o o um, g sete cinco dois cinco", "e o [hidden]"},
      {"a word of letters that look like digits, then hesitations", "il codice \u00E8 il um um j de juliett cinco duzentos e "
       "setenta e nove", "il codice \u00E8 il [hidden]"},
      {"written inside a longer token", "xI1S3-16J7Sy and zzhunter2-Zq9", "x[hidden]y and zz[hidden]"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// MARK: Sayings made at random

struct Saying {
  std::string value;
  std::string said;
  std::string text;    // the sentence around it
  std::string masked;  // the sentence as it must leave: what leads up to the first part and follows the last stays
};

// A part of a saying: the words that give a letter, digits or a mark, and the aids said before and
// after them ("capital", "as in zebra").
struct Part {
  std::string lead, core, trail;
};

template <std::size_t N>
const char* pick(std::mt19937& random, const char* const (&choices)[N]) {
  return choices[random() % N];
}

// One secret and one way of saying it: each part a letter (as itself, a spelling word, with case
// words or an aid), a digit (as itself or its word in one of the claimed languages), a run of digits
// (as one number of that language), or a mark (its word); hesitations and aids between parts. The
// hesitations, case words and aids are of the saying's language or of English, drawn by turns.
Saying makeSaying(std::mt19937& random) {
  static const char* const alphabet[] = {"alfa", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                         "hotel", "india", "juliett", "kilo", "lima", "mike", "november",
                                         "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform",
                                         "victor", "whiskey", "xray", "yankee", "zulu"};
  // Each claimed language's own hesitations, aids and case words, in the order of kClaimed.
  struct Spoken {
    std::vector<const char*> between, asIn, upper, lower, theLetter, twice;
    // The words for each mark a value is drawn with, in the order of `marks`.
    std::array<std::vector<const char*>, 5> marks;
  };
  static const Spoken spoken[] = {
      {{"um,", "uh", "er", "erm", "then", "uhm", "um, then", "hmm"}, {"as in", "for", "like"},
       {"capital", "upper case", "all caps", "capital letter", "big"}, {"lower case", "small", "small letter", "little", "lowercase"},
       {"the letter"}, {"double"},
       {{{"dash", "hyphen", "minus", "then a dash, then"}, {"underscore"}, {"dot", "period", "point"}, {"at", "at sign"},
         {"slash", "forward slash"}}}},
      {{"\u00E4h", "\u00E4hm", "dann", "\u00E4h, dann", "hm"}, {"wie"}, {"gro\u00DF", "Gro\u00DFbuchstabe"}, {"klein", "Kleinbuchstabe"},
       {"der Buchstabe"}, {"doppel"},
       {{{"Bindestrich", "Strich", "minus"}, {"Unterstrich"}, {"Punkt"}, {"at", "Klammeraffe"}, {"Schr\u00E4gstrich", "slash"}}}},
      {{"euh", "puis", "euh, puis", "hum"}, {"comme"}, {"majuscule"}, {"minuscule"}, {"la lettre"}, {"double"},
       {{{"tiret"}, {"tiret bas"}, {"point"}, {"arobase"}, {"barre oblique", "slash"}}}},
      {{"eh", "luego", "eh, luego", "ehm"}, {"como"}, {"may\u00FAscula"}, {"min\u00FAscula"}, {"la letra"}, {"doble"},
       {{{"gui\u00F3n"}, {"guion bajo"}, {"punto"}, {"arroba"}, {"barra"}}}},
      {{"ehm", "poi", "eh", "ehm, poi"}, {"come"}, {"maiuscola"}, {"minuscola"}, {"la lettera"}, {"doppio"},
       {{{"trattino"}, {"trattino basso"}, {"punto"}, {"chiocciola"}, {"barra"}}}},
      {{"hum", "depois", "\u00E9h", "ah, depois"}, {"como", "de"}, {"mai\u00FAscula"}, {"min\u00FAscula"}, {"a letra"}, {"duplo"},
       {{{"tra\u00E7o", "h\u00EDfen"}, {"sublinhado"}, {"ponto"}, {"arroba"}, {"barra"}}}},
      {{"eh", "uhm", "dan", "eh, dan", "ehm"}, {"als", "van"}, {"hoofdletter", "grote letter"}, {"kleine letter", "kleine"},
       {"de letter"}, {"dubbel"},
       {{{"streepje", "koppelteken"}, {"laag streepje", "underscore"}, {"punt"}, {"apenstaartje"}, {"schuine streep"}}}},
  };
  // Each letter's name in the claimed languages, a to z (English says the letter itself).
  static const char* const letterNames[][26] = {
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"},
      {"a", "be", "ce", "de", "e", "ef", "ge", "ha", "i", "jot", "ka", "el", "em", "en", "o", "pe", "ku", "er", "es", "te", "u", "fau", "we", "ix", "ypsilon", "zett"},
      {"a", "b\u00E9", "c\u00E9", "d\u00E9", "e", "effe", "g\u00E9", "ache", "i", "ji", "ka", "elle", "emme", "enne", "o", "p\u00E9", "qu", "erre", "esse", "t\u00E9", "u", "v\u00E9", "w", "ixe", "y", "z\u00E8de"},
      {"a", "be", "ce", "de", "e", "efe", "ge", "hache", "i", "jota", "ka", "ele", "eme", "ene", "o", "pe", "cu", "erre", "ese", "te", "u", "uve", "w", "equis", "ye", "zeta"},
      {"a", "bi", "ci", "di", "e", "effe", "gi", "acca", "i", "j", "cappa", "elle", "emme", "enne", "o", "pi", "cu", "erre", "esse", "ti", "u", "vu", "w", "ics", "ipsilon", "zeta"},
      {"a", "b\u00EA", "c\u00EA", "d\u00EA", "e", "efe", "g\u00EA", "ag\u00E1", "i", "jota", "c\u00E1", "ele", "eme", "ene", "o", "p\u00EA", "qu\u00EA", "erre", "esse", "t\u00EA", "u", "v\u00EA", "d\u00E1blio", "xis", "\u00EDpsilon", "z\u00EA"},
      {"a", "bee", "cee", "dee", "ee", "ef", "gee", "ha", "i", "jee", "ka", "el", "em", "en", "o", "pee", "ku", "er", "es", "tee", "u", "vee", "wee", "iks", "y", "zet"},
  };
  static constexpr char marks[] = {'-', '_', '.', '@', '/'};
  // Words around it, many ending or starting in letters that read like digits ("all", "so").
  static const char* const before[] = {"So the code is", "all", "it is still", "I said so", "well, it's all",
                                       "they told us it was", "we will", "il est", "das Ziel ist", "e o", "mi",
                                       "der Code ist", "le code est", "el c\u00F3digo es la", "il codice \u00E8 il",
                                       "o c\u00F3digo \u00E9 o", "de code is de", "dann ist es der", "puis la"};
  static const char* const after[] = {", and that is all.", " ok", " and so on", ", we think", " is it", "! Ole",
                                      ", oder", " il", ". Lol", " Ian", " und so weiter", ", e poi basta", " y ya est\u00E1",
                                      " en zo", " et puis", ", o que", " de letter", " la lettre", " doppel", " double"};
  const std::size_t languageAt = random() % std::size(kClaimed);
  const char* language = kClaimed[languageAt];
  const Spoken& words = spoken[languageAt];
  // A word of the saying's language, or of English, which speakers of each mix in.
  const auto any = [&](std::vector<const char*> Spoken::*kind) {
    const auto& choices = (random() % 2 ? spoken[0] : words).*kind;
    return std::string(choices[random() % choices.size()]);
  };
  Saying saying;
  std::vector<Part> parts;
  const std::size_t length = 6 + random() % 7;
  while (saying.value.size() < length) {
    switch (random() % 4) {
      case 0: {  // a letter
        const char lower = static_cast<char>('a' + random() % 26);
        const bool upper = random() % 2;
        const char letter = upper ? static_cast<char>(lower - 32) : lower;
        saying.value += letter;
        const std::string plain(1, letter);
        // The spelling word of x as one word and as the recognizer writes it apart, by turns.
        const std::string word = lower == 'x' && saying.value.size() % 2 == 0 ? "x-ray" : alphabet[lower - 'a'];
        // "then a" is an aid before the next part, so the letter a alone is never said plain.
        switch (lower == 'a' ? 1 : random() % 6) {
          case 0: parts.push_back({"", random() % 2 ? plain : std::string(letterNames[languageAt][lower - 'a']), ""}); break;
          case 1: parts.push_back({"", word, ""}); break;
          case 2: parts.push_back({any(upper ? &Spoken::upper : &Spoken::lower) + " ", plain, ""}); break;
          case 3: parts.push_back({any(&Spoken::theLetter) + " ", plain, ""}); break;
          case 4: parts.push_back({"", plain, " " + any(&Spoken::asIn) + " " + word}); break;
          default: parts.push_back({any(upper ? &Spoken::upper : &Spoken::lower) + " ", plain, " " + any(&Spoken::asIn) + " " + word});
        }
        break;
      }
      case 1: {  // digits one by one, now and then one said twice ("double seven")
        const int digit = static_cast<int>(random() % 10);
        saying.value += static_cast<char>('0' + digit);
        const std::string said = random() % 3 == 0 ? std::to_string(digit) : spelled(language, digit);
        if (random() % 4 == 0) {
          saying.value += static_cast<char>('0' + digit);
          parts.push_back({"", any(&Spoken::twice) + " " + said, ""});
        } else {
          parts.push_back({"", said, ""});
        }
        break;
      }
      case 2: {  // a run of digits as one number
        const long n = static_cast<long>(10 + random() % 9990);
        saying.value += std::to_string(n);
        parts.push_back({"", spelled(language, n), ""});
        break;
      }
      default: {  // a mark, never first or last
        if (saying.value.empty() || !std::isalnum(static_cast<unsigned char>(saying.value.back())) ||
            saying.value.size() + 1 >= length) {
          break;
        }
        const std::size_t mark = random() % std::size(marks);
        saying.value += marks[mark];
        const auto& said = (random() % 2 ? spoken[0] : words).marks[mark];
        parts.push_back({"", said[random() % said.size()], ""});
      }
    }
  }
  if (!std::isalnum(static_cast<unsigned char>(saying.value.back()))) saying.value += 'z', parts.push_back({"", "z", ""});
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) saying.said += random() % 5 == 0 ? " " + any(&Spoken::between) + " " : " ";
    saying.said += parts[k].lead + parts[k].core + parts[k].trail;
  }
  const std::string lead = std::string(pick(random, before)) + " ";
  const std::string trail = pick(random, after);
  saying.text = lead + saying.said + trail;
  saying.masked = lead + parts.front().lead + "[hidden]" + parts.back().trail + trail;
  return saying;
}

TEST(HostedModelMaskSayingsTest, HidesSecretsSaidAtRandomAndLeavesTheWordsAround) {
  std::size_t count = 400;
  if (const char* asked = std::getenv("MURMORY_MASK_SAYINGS")) count = std::strtoul(asked, nullptr, 10);
  std::mt19937 random(4711);
  std::size_t left = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Saying saying = makeSaying(random);
    const HostedModelMask mask(std::vector<std::string>{saying.value});
    const std::string masked = mask(saying.text);
    if (masked != saying.masked && ++left <= 20) {
      ADD_FAILURE() << saying.value << ": \"" << saying.text << "\" became \"" << masked << "\"";
    }
  }
  EXPECT_EQ(left, 0u) << "of " << count;
}


// The said words' table is made the first time a mask reads a text. While it was made, a reference
// into a growing vector was read after the vector moved: where the old block went back to the
// system (a large one, unmapped at once), the app fell over as its first hosted request was masked,
// in about one launch of forty. A child process with every block of 4 KiB or more mapped alone
// unmaps each as it is freed, so such a read faults every time.
TEST(HostedModelMaskWordsTable, IsMadeWithoutReadingMemoryItsGrowthFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mallopt(M_MMAP_THRESHOLD, 4096);
        mallopt(M_TRIM_THRESHOLD, 0);
        const bool known = !maskreadings::saidWords("seven").empty();
        std::exit(known ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
}  // namespace
}  // namespace murmory::ai::testing
