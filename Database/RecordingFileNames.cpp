#include "Database/RecordingFileNames.h"

#include <algorithm>
#include <string>

#include "Platform/Unicode.h"

namespace murmory::db {

namespace unicode = platform::unicode;

std::filesystem::path recordingVideoFile(const std::filesystem::path& audioFile) {
  return audioFile.parent_path() / (audioFile.filename().stem().string() + "_video.mov");
}

namespace {

bool isReplacedByUnderscore(char32_t c) {
  switch (c) {
    case U':': case U'/': case U'\\': case U'?': case U'*': case U'<': case U'>':
    case U'|': case U'"': case U'\'': case U'\n': case U'\r': case U'\t':
      return true;
    default:
      return false;
  }
}

// Control characters, and the bidirectional controls that can make a name read differently from
// what it is. Other format characters (joiners in emoji sequences) stay.
bool isRemoved(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
}

bool isBlank(char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); }

void collapse(std::u32string& text, char32_t c) {
  const std::u32string pair{c, c};
  const std::u32string single{c};
  std::size_t pos;
  while ((pos = text.find(pair)) != std::u32string::npos) text.replace(pos, 2, single);
}

template <class Pred>
void trim(std::u32string& text, Pred pred) {
  auto first = std::find_if_not(text.begin(), text.end(), pred);
  text.erase(text.begin(), first);
  while (!text.empty() && pred(text.back())) text.pop_back();
}

}  // namespace

std::string sanitizeTitleForFileName(std::string_view title) {
  std::u32string text;
  for (char32_t c : unicode::toCodePoints(title)) {
    if (isReplacedByUnderscore(c)) {
      text.push_back(U'_');
    } else if (!isRemoved(c)) {
      text.push_back(c);
    }
  }
  collapse(text, U' ');
  collapse(text, U'_');
  trim(text, isBlank);
  trim(text, [](char32_t c) { return c == U'_'; });
  // A leading dot would hide the file; removing it may expose blanks or underscores to trim again.
  while (!text.empty() && text.front() == U'.') {
    text.erase(0, text.find_first_not_of(U'.'));
    trim(text, isBlank);
    trim(text, [](char32_t c) { return c == U'_'; });
  }
  std::string stem = unicode::prefixCharacters(unicode::fromCodePoints(text), kMaxTitleStemCharacters);
  stem = unicode::prefixBytes(stem, kMaxTitleStemBytes);
  if (stem.empty()) return "Recording";
  return stem;
}

}  // namespace murmory::db
