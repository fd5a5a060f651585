// The recognizer choice and its settings: defaults, stale values, and API keys kept in the keychain.
#include <gtest/gtest.h>

#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Platform/Paths.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using P = TranscriptionProvider;

class TranscriptionConfigTest : public ::testing::Test {
 protected:
  murmory::testing::TempFolder dir_;
  platform::UserDefaults defaults_{dir_.path() / "defaults.json"};
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  const std::string service_{platform::kApplicationId};
};

TEST_F(TranscriptionConfigTest, NothingStoredGivesDefaultsAndWritesNothing) {
  const auto config = TranscriptionConfig::load(defaults_, *keychain_);
  EXPECT_EQ(config.provider, TranscriptionProviders::isAppleSpeechAvailable() ? P::apple : P::local);
  EXPECT_EQ(config.whisperModel, "small.en");
  EXPECT_EQ(config.geminiModel.rawValue, "gemini-3.5-transcribe");
  EXPECT_TRUE(config.geminiAPIKey.empty());
  EXPECT_TRUE(config.deepgramAPIKey.empty());
  EXPECT_FALSE(defaults_.contains("geminiModel"));
  EXPECT_FALSE(defaults_.contains("transcriptionProvider"));
}

TEST_F(TranscriptionConfigTest, StoredValues) {
  struct Case {
    const char* name;
    std::optional<std::string> provider, gemini;
    P expectedProvider;
    std::string expectedGemini;
    std::optional<std::string> geminiAfter;
  };
  const P fallback = TranscriptionProviders::defaultLocalProvider();
  const std::vector<Case> cases = {
      {"local", "whisperkit", "gemini-3.1-flash-lite", P::local, "gemini-3.1-flash-lite", "gemini-3.1-flash-lite"},
      {"letter case differs", "Deepgram", std::nullopt, fallback, "gemini-3.5-transcribe", std::nullopt},
      {"unknown provider", "siri", "", fallback, "gemini-3.5-transcribe", "gemini-3.5-transcribe"},
      {"deprecated model", "deepgram", "gemini-2.5-flash-lite", P::deepgram, "gemini-3.5-transcribe", "gemini-3.5-transcribe"},
      {"invalid model", "gemini-cloud", "gemini-3-flash-preview", P::gemini, "gemini-3.5-transcribe", "gemini-3.5-transcribe"},
      {"unknown model kept", "murmory-cloud", "GEMINI-3.5-TRANSCRIBE", P::murmoryCloud, "GEMINI-3.5-TRANSCRIBE",
       "GEMINI-3.5-TRANSCRIBE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_.remove("transcriptionProvider");
    defaults_.remove("geminiModel");
    if (c.provider) defaults_.setText("transcriptionProvider", *c.provider);
    if (c.gemini) defaults_.setText("geminiModel", *c.gemini);
    const auto config = TranscriptionConfig::load(defaults_, *keychain_);
    EXPECT_EQ(config.provider, c.expectedProvider);
    EXPECT_EQ(config.geminiModel.rawValue, c.expectedGemini);
    EXPECT_EQ(defaults_.optionalText("geminiModel"), c.geminiAfter);
  }
  const GeminiModel shouting{"GEMINI-3.5-TRANSCRIBE"};
  EXPECT_EQ(shouting.displayName(), "GEMINI-3.5-TRANSCRIBE");
  EXPECT_EQ(shouting.description(), "Gemini model: GEMINI-3.5-TRANSCRIBE");
  EXPECT_TRUE(shouting.isTranscriptModel());
  EXPECT_FALSE(GeminiModel{"gemini-9"}.isTranscriptModel());
  EXPECT_EQ(GeminiAIModels::fromRawValue("gemini-2.5-flash-lite"), GeminiAIModel::gemini25FlashLite);
  EXPECT_EQ(TranscriptionProviders::fromRawValue("apple-speech"), P::apple);
}

TEST_F(TranscriptionConfigTest, ApiKeysLiveInTheKeychain) {
  defaults_.setText("geminiAPIKey", "g-secret");
  auto config = TranscriptionConfig::load(defaults_, *keychain_);
  EXPECT_EQ(config.geminiAPIKey, "g-secret");
  EXPECT_EQ(keychain_->read(service_, "geminiAPIKey"), "g-secret");
  EXPECT_FALSE(defaults_.contains("geminiAPIKey"));

  config.deepgramAPIKey = "d-secret";
  config.save(defaults_, *keychain_);
  EXPECT_EQ(keychain_->read(service_, "deepgramAPIKey"), "d-secret");
  EXPECT_EQ(TranscriptionConfig::load(defaults_, *keychain_), config);
  auto other = config;
  other.deepgramAPIKey.clear();
  EXPECT_NE(other, config);
  other.save(defaults_, *keychain_);
  EXPECT_EQ(keychain_->read(service_, "deepgramAPIKey"), std::nullopt);
  EXPECT_EQ(defaults_.text("transcriptionProvider"), std::string(TranscriptionProviders::rawValue(config.provider)));
}

}  // namespace
}  // namespace murmory::ai
