#pragma once
// What a model that does not run on this machine never reads: the values of the library's
// credential and secret key details. Wherever one appears, in whatever spelling speech recognition
// or a person gives it, it becomes "[hidden]". Plain value, cheap to copy; the matcher it shares is
// immutable, so one mask may be used on any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/MediaRecords.h"

namespace murmory::ai {

class HostedModelMask {
 public:
  static constexpr std::string_view maskedValue = "[hidden]";
  // A value of fewer letters and digits than this, or of letters alone (a word), is hidden only
  // where it stands as a whole word: "team" never inside "teammate".
  static constexpr std::size_t shortestValueInsideWords = 6;
  // The stored kinds whose values are hidden: "credential" and "secret".
  static const std::vector<std::string>& hiddenKinds();
  static bool hides(std::string_view kind);

  HostedModelMask() = default;
  // These values (an empty one hides nothing).
  explicit HostedModelMask(const std::vector<std::string>& values);
  // The values of the details of a hidden kind.
  explicit HostedModelMask(const std::vector<db::StoredKeyDetail>& details);

  // Words that may stand between two parts of a value said aloud, at most: hesitations ("um"),
  // spelling aids ("letter", "then", "as in zebra" as one) and case words ("upper case"); of
  // them, words for a letter's case, at most.
  static constexpr std::size_t mostFillerWords = 8;
  static constexpr std::size_t mostCaseWords = 2;
  // Ways of reading one text followed at once, at most, whatever the text.
  static constexpr std::size_t mostWalks = 48;

  // The text with every value hidden, the characters that held it replaced. Values are compared
  // on their letters and digits alone, folded alike in values and text: compatibility forms
  // (fullwidth, mathematical letters) as plain ones, a letter that looks like another (of any
  // script) as that one, case ("ß" as "ss"), accents dropped, digits of every script as ASCII
  // ones, and the key-detail rules' recognition confusions (ScreenKeyReveals::fold). Separators,
  // spacing and invisible characters between them are ignored, and so is a line break with the
  // label that opens the next line, whose times are never part of a value and whose names are
  // read each on their own; a value hidden over two lines is hidden a line at a time. A number
  // said in words stands for its digits in English, German, French, Spanish, Italian, Portuguese
  // and Dutch as their spellout rules write it, with thousands and hundreds ("four thousand seven
  // hundred eleven", "viertausendsiebenhundertelf"), "oh" and "niner", and in Chinese and
  // Japanese numerals; the recognizer's homophones ("to", "for", "won", "ate") stand for digits
  // only between other parts of a value. A letter said stands for the letter (the spelling
  // alphabet, "zed", "aitch", "double u", "x ray"), a mark said ("dash", "traço", "at sign") for
  // the mark, and words said before or between them ("capital", "the letter", "as in zebra",
  // "um", "then") for nothing. An escaped character (percent, quoted-printable, "\u002d",
  // "\x2d", "&#45;", and an escape escaped once more) is read as the character it spells. Nothing
  // but the value changes: a value said, even in part, starts a word and ends one ("all caps I"
  // keeps the "l" of "all", "um is it" the "i" of "is"), while one written inside a longer token
  // is hidden there.
  std::string operator()(std::string text) const;
  // How many ways of reading `text` were followed at once at most (never above `mostWalks`).
  std::size_t walksAtMost(std::string_view text) const;
  bool empty() const { return matcher_ == nullptr; }

  class Matcher;

 private:
  std::shared_ptr<const Matcher> matcher_;
};

// The mask of a library's hidden values, made again only when `version` has moved on since the
// last one (or cannot say): reading and preparing thousands of values costs far more than a
// request. Thread-safe; copies share one cache.
class HostedModelMaskCache {
 public:
  using Version = std::function<std::optional<std::int64_t>()>;
  using Values = std::function<std::vector<std::string>()>;
  HostedModelMaskCache(Version version, Values values);
  // What `values` throws passes through; the cache keeps the last mask it made.
  HostedModelMask operator()() const;

 private:
  struct State {
    Version version;
    Values values;
    std::mutex mutex;
    std::optional<std::int64_t> madeAt;
    HostedModelMask mask;
  };
  std::shared_ptr<State> state_;
};

}  // namespace murmory::ai
