#include "Intelligence/Transcription/WhisperTextCleaning.h"

#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

// Every "<|" ... "|>" with no "|" inside removed.
std::string withoutSpecialTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '|') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '|') ++j;
      if (j + 1 < text.size() && text[j + 1] == '>') {
        i = j + 2;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string withoutAll(std::string text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, what.size(), what) == 0) {
      i += what.size();
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool isOpening(char c) { return c == '[' || c == '('; }
bool isClosing(char c) { return c == ']' || c == ')'; }

// One note in brackets with no bracket inside it; an opening of one kind may close with the other.
bool isLoneNote(std::string_view text) {
  if (text.size() < 2 || !isOpening(text.front()) || !isClosing(text.back())) return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i)
    if (isOpening(text[i]) || isClosing(text[i])) return false;
  return true;
}

}  // namespace

bool isSpeechText(std::string_view text) {
  for (char32_t c : platform::unicode::toCodePoints(text))
    if (platform::unicode::isAlphanumeric(c)) return true;
  return false;
}

std::string cleanWhisperText(std::string_view text) {
  std::string cleaned = withoutAll(withoutSpecialTokens(text), "[BLANK_AUDIO]");
  std::string single;
  single.reserve(cleaned.size());
  for (char c : cleaned)
    if (!(c == ' ' && !single.empty() && single.back() == ' ')) single.push_back(c);
  cleaned = platform::unicode::trim(single);
  if (!isSpeechText(cleaned) || isLoneNote(cleaned)) return {};
  return cleaned;
}

}  // namespace murmory::ai
