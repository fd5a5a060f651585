#include "Platform/Unicode.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <clocale>
#include <optional>

#include <set>
#include <string>
#include <vector>

using namespace murmory::platform::unicode;

namespace {

// Texts whose user-perceived characters span several code points.
const std::vector<std::string> kTricky = {
    "ab\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6" "cd",  // ZWJ family
    "Cafe\xCC\x81 e\xCC\x81\xCC\xA3!",                                // combining marks
    "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",  // two flags
    "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "b",                          // thumbs up with skin tone
    "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8 \xED\x95\x9C",              // conjoining Hangul jamo, then a syllable
    "r\xC3\xA9sum\xC3\xA9\r\nnext",                                   // CR LF is one character
};

}  // namespace

TEST(Unicode, CharacterCountsGraphemeClusters) {
  const std::vector<std::size_t> counts = {5, 7, 2, 3, 3, 11};
  for (std::size_t i = 0; i < kTricky.size(); ++i) EXPECT_EQ(characterCount(kTricky[i]), counts[i]) << kTricky[i];
  EXPECT_EQ(characterCount(""), 0u);
  EXPECT_EQ(prefixCharacters(kTricky[0], 3), "ab\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6");
  EXPECT_EQ(prefixCharacters(kTricky[1], 4), "Cafe\xCC\x81");
  EXPECT_EQ(prefixCharacters("abc", 10), "abc");
}

TEST(Unicode, CharacterCountOfMixedTextMatchesTheWholeTextsClusters) {
  // Pieces that join their neighbours (marks, joiners, prepended signs, flags, jamo, CR LF) mixed
  // with plain ASCII and broken bytes: counting ASCII stretches apart must agree with ICU on the
  // whole text.
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "\r", "\n", "\t", "1", ".",
      "\xCC\x81",                  // combining acute
      "\xE2\x80\x8D",             // zero-width joiner
      "\xD8\x80",                  // Arabic number sign (prepends to what follows)
      "\xF0\x9F\x87\xAB",        // regional indicator F
      "\xF0\x9F\x91\xA9",        // woman
      "\xE1\x84\x80", "\xE1\x85\xA1",  // leading and vowel jamo
      "\xE0\xA4\xBF",             // Devanagari vowel sign (a spacing mark)
      "\xC3\xA9",                  // e acute
      "\xFF", "\xC3",              // broken bytes
  };
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const auto length = next() % 24;
    for (std::uint32_t k = 0; k < length; ++k) text += pieces[next() % pieces.size()];
    EXPECT_EQ(characterCount(text), characters(text).size()) << testing::PrintToString(text);
  }
}

TEST(Unicode, PrefixBytesNeverSplitsACharacter) {
  for (const auto& text : kTricky) {
    // Every place where a character ends.
    std::set<std::size_t> boundaries;
    for (std::size_t k = 0; k <= characterCount(text); ++k) boundaries.insert(prefixCharacters(text, k).size());
    for (std::size_t max = 0; max <= text.size() + 1; ++max) {
      std::string prefix = prefixBytes(text, max);
      SCOPED_TRACE(text + " at " + std::to_string(max));
      EXPECT_LE(prefix.size(), max);
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);
      EXPECT_TRUE(boundaries.count(prefix.size())) << "split inside a character";
      EXPECT_EQ(prefix.size(), *std::prev(boundaries.upper_bound(max))) << "not the longest whole prefix";
    }
  }
  EXPECT_EQ(prefixBytes(kTricky[0], 26), "ab");
  // Invalid bytes become U+FFFD first, and that is never split either.
  EXPECT_EQ(prefixBytes("\xFF" "abc", 2), "");
  EXPECT_EQ(prefixBytes("\xFF" "abc", 4), "\xEF\xBF\xBD" "a");
}

TEST(Unicode, FoldingIgnoresCaseAndOptionallyAccents) {
  struct Case {
    const char* text;
    const char* caseFolded;
    const char* fullyFolded;
  };
  const Case cases[] = {
      {"\xC3\x84", "\xC3\xA4", "a"},                          // Ä
      {"A\xCC\x88", "a\xCC\x88", "a"},                        // Ä written decomposed
      {"a", "a", "a"},
      {"Stra\xC3\x9F" "e", "strasse", "strasse"},             // ß folds to ss
      {"\xC3\x89" "COLE", "\xC3\xA9" "cole", "ecole"},        // ÉCOLE
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "istanbul"},    // İ, without any Turkish rule
      {"\xC3\x98rsted", "\xC3\xB8rsted", "\xC3\xB8rsted"},    // ø has no decomposition: kept
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldCase(c.text), c.caseFolded) << c.text;
    EXPECT_EQ(foldCaseAndDiacritics(c.text), c.fullyFolded) << c.text;
  }
  EXPECT_NE(foldCase("\xC3\x84"), foldCase("a"));
  EXPECT_EQ(foldCaseAndDiacritics("\xC3\x84"), foldCaseAndDiacritics("a"));
}

TEST(Unicode, FoldedComparisonsIgnoreCaseAndDiacriticsAndCutWhereTheMatchEnds) {
  struct Case {
    const char* text;
    const char* other;
    bool equals, contains, startsWith;
    std::optional<std::size_t> prefixEnd;
  };
  const Case cases[] = {
      {"\xC3\x89" "cole Nord", "ecole", false, true, true, 6},            // É is two bytes
      {"Stra\xC3\x9F" "e 5", "strasse", false, true, true, 7},        // ß matched by ss: cut after ß e
      {"Strasse", "STRA\xC3\x9F" "E", true, true, true, 7},
      {"\xEF\xAC\x81le", "fi", false, true, true, 3},                  // the ligature ﬁ is one character
      {"Anna", "nn", false, true, false, std::nullopt},
      {"Anna", "", false, false, false, 0},                            // an empty part is never found
      {"", "", true, false, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldedEquals(c.text, c.other), c.equals) << c.text << " / " << c.other;
    EXPECT_EQ(foldedContains(c.text, c.other), c.contains) << c.text << " / " << c.other;
    EXPECT_EQ(foldedStartsWith(c.text, c.other), c.startsWith) << c.text << " / " << c.other;
    EXPECT_EQ(foldedPrefixEnd(c.text, c.other), c.prefixEnd) << c.text << " / " << c.other;
  }
}

// Turkish maps I to a dotless i and i to a dotted capital; under a Turkish user's locale the
// results must still be the same as anywhere else.
TEST(Unicode, CaseMappingAndNormalizationAreLocaleIndependent) {
  struct TurkishLocale {
    TurkishLocale() : icuBefore(icu::Locale::getDefault()) {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
      if (const char* before = std::setlocale(LC_ALL, nullptr)) cBefore = before;
      std::setlocale(LC_ALL, "tr_TR.UTF-8");  // where the machine has it; ICU's is always there
    }
    ~TurkishLocale() {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(icuBefore, status);
      std::setlocale(LC_ALL, cBefore.c_str());
    }
    icu::Locale icuBefore;
    std::string cBefore = "C";
  } turkish;
  ASSERT_STREQ(icu::Locale::getDefault().getLanguage(), "tr");
  EXPECT_EQ(lowercased("TITLE I"), "title i");
  EXPECT_EQ(uppercased("stra\xC3\x9F" "e i"), "STRASSE I");
  EXPECT_EQ(foldCase("DIAL IN"), "dial in");
  EXPECT_TRUE(foldedContains("QUARTERLY KICKOFF", "kickoff"));
  EXPECT_EQ(normalizeNFC("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(normalizeNFD("\xC3\xA9"), "e\xCC\x81");
}

TEST(Unicode, TrimRemovesUnicodeWhitespaceOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"  hello  ", "hello"},
      {"\t\n\r\v\f x \n", "x"},
      {"\xC2\xA0\xE2\x80\x83in between\xE3\x80\x80\xE2\x80\xA8", "in between"},  // NBSP, em space, ideographic space, LS
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(Unicode, InvalidUtf8IsDetectedAndReplaced) {
  struct Case {
    std::string text;
    bool valid;
    std::string sanitized;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xF0\x9F\x8E\x99", true, "\xF0\x9F\x8E\x99"},
      {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
      {"\xC0\xAF", false, fffd + fffd},             // overlong '/'
      {"\xED\xA0\x80", false, fffd + fffd + fffd},  // a UTF-16 surrogate
      {"ab\xE2\x82", false, "ab" + fffd},           // truncated sequence
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(sanitizeUtf8(c.text), c.sanitized) << c.text;
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.text)));
  }
}

// A file's name as the file system gives it, as text: UTF-8 kept, Latin-1 (as archives and older
// systems write names) read as Latin-1, anything else replaced.
TEST(Unicode, AFileNameBecomesText) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"R\xc3\xa9union budget", "R\u00e9union budget"},  // UTF-8
      {"R\xe9union budget", "R\u00e9union budget"},       // Latin-1
      {"Stra\xdf" "e \xa3" "5", "Stra\u00dfe \u00a35"},
      {"plain", "plain"},
      {"", ""},
      {"a\x85" "b\xe9", "a\uFFFD" "b\uFFFD"},  // a C1 control in Latin-1: no Latin-1 name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileNameText(c.bytes), c.text) << c.bytes;
    EXPECT_TRUE(isValidUtf8(fileNameText(c.bytes)));
  }
}

TEST(Unicode, CodePointsRoundTrip) {
  const std::string text = kTricky[0];
  EXPECT_EQ(fromCodePoints(toCodePoints(text)), text);
  EXPECT_EQ(toCodePoints("a\xC3\xA9\xF0\x9F\x8E\x99"), U"a\u00E9\U0001F399");
  EXPECT_EQ(fromCodePoints(std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)}), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unicode, CharacterCategories) {
  struct Case {
    char32_t c;
    bool letter, digit, alphanumeric, whitespace, newline, punctuation, symbol, control;
  };
  const Case cases[] = {
      //  c          let    dig    alnum  white  nl     punct  sym    ctrl
      {U'a',        true,  false, true,  false, false, false, false, false},
      {U'\u00C9',   true,  false, true,  false, false, false, false, false},
      {U'\u0301',   false, false, true,  false, false, false, false, false},  // combining acute
      {U'7',        false, true,  true,  false, false, false, false, false},
      {U'\u0663',   false, true,  true,  false, false, false, false, false},  // Arabic-Indic three
      {U'\u00BD',   false, false, true,  false, false, false, false, false},  // ½ is a number, not a digit
      {U' ',        false, false, false, true,  false, false, false, false},
      {U'\u00A0',   false, false, false, true,  false, false, false, false},
      {U'\n',       false, false, false, true,  true,  false, false, true},
      {U'\u2028',   false, false, false, true,  true,  false, false, false},
      {U'!',        false, false, false, false, false, true,  false, false},
      {U'\u00BF',   false, false, false, false, false, true,  false, false},  // ¿
      {U'$',        false, false, false, false, false, false, true,  false},
      {U'\U0001F600', false, false, false, false, false, false, true, false},
      {U'\u200D',   false, false, false, false, false, false, false, true},   // ZWJ is a format character
      {char32_t(0xD800), false, false, false, false, false, false, false, false},
      {char32_t(0x110000), false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(std::uint32_t(c.c)));
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isDigit(c.c), c.digit);
    EXPECT_EQ(isAlphanumeric(c.c), c.alphanumeric);
    EXPECT_EQ(isWhitespace(c.c), c.whitespace);
    EXPECT_EQ(isNewline(c.c), c.newline);
    EXPECT_EQ(isPunctuation(c.c), c.punctuation);
    EXPECT_EQ(isSymbol(c.c), c.symbol);
    EXPECT_EQ(isControl(c.c), c.control);
  }
}

// Outside text on a terminal: nothing of it may move the cursor, clear the screen, reverse the
// reading order or stand in for a private symbol.
TEST(Unicode, DisplayableTextKeepsOnlyWhatATerminalShowsAsText) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
    std::string oneLine;
  };
  const Case cases[] = {
      {"plain", "Budget review", "Budget review", "Budget review"},
      {"escape sequence", "a\x1b[2Jb", "a[2Jb", "a[2Jb"},
      {"bell, NUL and DEL", std::string("a\x07\0b\x7f", 5), "ab", "ab"},
      {"C1 controls", "a\xC2\x9B" "31mb", "a31mb", "a31mb"},
      {"line feeds and tabs", "one\n\ttwo", "one\n\ttwo", "one  two"},
      {"carriage returns", "one\r\ntwo\rthree", "one\ntwothree", "one  two three"},
      {"direction override and marks", "Ann\xE2\x80\xAE Lee\xE2\x80\x8F\xE2\x81\xA6", "Ann Lee", "Ann Lee"},
      {"private use of every plane", "a\xEE\x80\x80" "b\xF3\xB0\x80\x80" "c\xF4\x8F\xBF\xBD", "abc", "abc"},
      {"invalid UTF-8", "caf\xC3", "caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"},
      {"letters of other scripts and emoji", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayableText(c.text), c.kept);
    EXPECT_EQ(displayableText(c.text, TextLines::oneLine), c.oneLine);
  }
}

TEST(Unicode, ControlCharactersAreTheCcCategory) {
  for (const std::string& text : std::vector<std::string>{"a\nb", "a\tb", "\x1b", std::string("a\0b", 3), "\x7f", "a\xC2\x85"})
    EXPECT_TRUE(hasControlCharacter(text)) << text;
  // Format characters (a direction override, a joiner in an emoji) are no control characters.
  for (const std::string& text : std::vector<std::string>{"", "Ann Lee", "\xE2\x80\xAE", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "caf\xC3\xA9"})
    EXPECT_FALSE(hasControlCharacter(text)) << text;
}
