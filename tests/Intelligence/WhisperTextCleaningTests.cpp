// The recognizer's text made fit for a line, on plain scanners (long input must not recurse).
#include <gtest/gtest.h>

#include "Intelligence/Transcription/WhisperTextCleaning.h"

namespace murmory::ai {
namespace {

TEST(WhisperTextCleaning, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"<|0.00|>Hello  world<|endoftext|>", "Hello world"},
      {"<|startoftranscript|><|en|><|transcribe|> Hi there", "Hi there"},
      {"[BLANK_AUDIO]", ""},
      {"[Music]", ""},
      {"(laughs)", ""},
      {"[applause)", ""},
      {"(laughs) okay", "(laughs) okay"},
      {"[a [b] c]", "[a [b] c]"},
      {"...", ""},
      {"  spaced    out  ", "spaced out"},
      {"<|unclosed Hello", "<|unclosed Hello"},
      {"a <|x|y|> b", "a <|x|y|> b"},
      {"Grüße", "Grüße"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWhisperText(c.in), c.out) << c.in;
}

TEST(WhisperTextCleaning, LongRepetitiveTextIsScannedNotRecursed) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "<|0.00|>(";
  text += "word";
  EXPECT_EQ(cleanWhisperText(text).size(), 200004u);
  EXPECT_EQ(cleanWhisperText(std::string(1 << 20, '[')), "");
}

}  // namespace
}  // namespace murmory::ai
