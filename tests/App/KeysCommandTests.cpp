// `murmory keys`: a key from standard input lands in the items the transcription engine and the AI
// service read, never shows in output or the log, and wrong words change nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "App/KeysCommand.h"
#include "Intelligence/AIService/AIServiceTestSupport.h"
#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/MemoryStreams.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

struct Answer {
  int status = 0;
  std::string out, err;
};

class KeysCommandTest : public ::testing::Test {
 protected:
  Answer keys(const std::vector<std::string>& words, const std::string& input) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    murmory::testing::MemoryStreams streams;
    Answer answer;
    answer.status = runKeysCommand(words, in, streams.out(), streams.err(), keychain);
    std::fclose(in);
    answer.out = streams.outText();
    answer.err = streams.errText();
    for (const auto& text : {answer.out, answer.err}) EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
    return answer;
  }
  ai::TranscriptionConfig transcription() { return ai::TranscriptionConfig::load(defaults, keychain); }
  ai::AIConfig aiService() { return ai::AISettingsStore(defaults, keychain).load(); }

  void TearDown() override {
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("sk-secret"), std::string::npos) << r.message;
  }

  murmory::testing::TempFolder temp;
  murmory::testing::LogCapture logs;
  platform::UserDefaults defaults{temp / "defaults.json"};
  ai::testing::FlakyKeychain keychain;
};

TEST_F(KeysCommandTest, EachProvidersKeyReachesTheServicesThatReadIt) {
  const auto set = keys({"set", "gemini"}, "  sk-secret-g \nignored second line\n");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "The gemini API key is stored. A running Murmory uses the change from its next start.\n");
  EXPECT_EQ(transcription().geminiAPIKey, "sk-secret-g");
  EXPECT_EQ(aiService().geminiKey, "sk-secret-g");

  EXPECT_EQ(keys({"set", "deepgram"}, "sk-secret-d").status, 0);  // no line end
  EXPECT_EQ(transcription().deepgramAPIKey, "sk-secret-d");
  EXPECT_EQ(keys({"set", "openai"}, "sk-secret-o\n").status, 0);
  EXPECT_EQ(aiService().openAIKey, "sk-secret-o");
  EXPECT_EQ(aiService().geminiKey, "sk-secret-g");

  const auto cleared = keys({"clear", "gemini"}, "");
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "The gemini API key is removed. A running Murmory uses the change from its next start.\n");
  EXPECT_EQ(transcription().geminiAPIKey, "");
  EXPECT_EQ(aiService().geminiKey, "");
  EXPECT_EQ(transcription().deepgramAPIKey, "sk-secret-d");
}

TEST_F(KeysCommandTest, WrongWordsAnEmptyKeyAndARefusingKeychainChangeNothing) {
  ASSERT_EQ(keys({"set", "deepgram"}, "sk-secret-d\n").status, 0);
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"set", "deepgram", "sk-secret-x"}, ""},  // a key as an argument
      {{"set"}, "sk-secret-x\n"},
      {{"set", "whisper"}, "sk-secret-x\n"},
      {{"show", "deepgram"}, "sk-secret-x\n"},
      {{"set", "deepgram"}, " \n"},
      {{"set", "deepgram"}, ""},
  };
  for (const auto& [words, input] : refused) {
    const auto answer = keys(words, input);
    EXPECT_EQ(answer.status, 1) << words.size();
    EXPECT_TRUE(answer.out.empty());
    EXPECT_FALSE(answer.err.empty());
    EXPECT_EQ(transcription().deepgramAPIKey, "sk-secret-d");
  }

  keychain.failWrites = true;
  const auto failed = keys({"set", "deepgram"}, "sk-secret-x\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "The keychain refused the deepgram API key.\n");
  EXPECT_EQ(keys({"clear", "openai"}, "").status, 1);
  keychain.failWrites = false;
  EXPECT_EQ(transcription().deepgramAPIKey, "sk-secret-d");
}

TEST_F(KeysCommandTest, AKeyTooLongOrHoldingControlCharactersIsRefusedAndTheStoredOneKept) {
  ASSERT_EQ(keys({"set", "gemini"}, "sk-secret-g\n").status, 0);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a megabyte on one line", std::string(1 << 20, 'k') + "\n"},
      {"a megabyte without a line end", std::string(1 << 20, 'k')},
      {"one byte past the bound", std::string(maxSecretBytes + 1, 'k')},
      {"past the bound, trailing blanks within it", std::string(maxSecretBytes, 'k') + " " + std::string(10, 'k')},
      {"an escape sequence", "sk-\x1b[2Jx\n"},
      {"a tab", "sk-a\tb\n"},
      {"a NUL", std::string("sk-a\0b\n", 7)},
      {"bytes that are no text", "sk-\xff\xfe\n"},
  };
  for (const auto& [name, input] : refused) {
    SCOPED_TRACE(name);
    const auto answer = keys({"set", "gemini"}, input);
    EXPECT_EQ(answer.status, 1);
    EXPECT_TRUE(answer.out.empty());
    EXPECT_NE(answer.err.find("nothing changed"), std::string::npos) << answer.err;
    EXPECT_EQ(transcription().geminiAPIKey, "sk-secret-g");
  }
  const std::string longest(maxSecretBytes, 'k');
  EXPECT_EQ(keys({"set", "gemini"}, longest + "\n").status, 0);
  EXPECT_EQ(aiService().geminiKey, longest);
}

TEST_F(KeysCommandTest, ClearingAKeyThatWasNotStoredSaysSo) {
  const auto cleared = keys({"clear", "deepgram"}, "");
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "No deepgram API key was stored; nothing changed.\n");
  // One of gemini's two items is enough to have something to remove.
  keychain.write(std::string(platform::kApplicationId), ai::TranscriptionConfig::geminiKeychainAccount, "sk-secret-g");
  EXPECT_EQ(keys({"clear", "gemini"}, "").out,
            "The gemini API key is removed. A running Murmory uses the change from its next start.\n");
  EXPECT_EQ(transcription().geminiAPIKey, "");
}

}  // namespace
}  // namespace murmory::app
