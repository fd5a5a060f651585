#pragma once
// The on-device Whisper recognizer's text made fit for a transcript line: special tokens
// ("<|...|>") and "[BLANK_AUDIO]" removed, runs of spaces closed, and a text without any letter or
// digit, or one lone bracketed note ("[Music]", "(laughs)"), emptied. Plain scanners: the text is
// the recognizer's output, of any length.
#include <string>
#include <string_view>

namespace murmory::ai {

std::string cleanWhisperText(std::string_view text);
// Holds at least one letter, mark or digit.
bool isSpeechText(std::string_view text);

}  // namespace murmory::ai
