// Which speech models each recognizer needs, their sizes and the plan of the missing ones.
#include <gtest/gtest.h>

#include "Intelligence/Transcription/SpeechModels.h"

namespace murmory::ai {
namespace {

class ScriptedInventory : public SpeechModelInventory {
 public:
  std::vector<SpeechModel> present;
  mutable int questions = 0;
  bool isOnDisk(const SpeechModel& m) const override {
    ++questions;
    return std::find(present.begin(), present.end(), m) != present.end();
  }
};

TEST(SpeechModels, RequirementsAndSizes) {
  using M = SpeechModel;
  EXPECT_EQ(SpeechModelRequirements::models(TranscriptionProvider::local, "small.en"),
            (std::vector<M>{M::whisper("small.en"), M::whisperTokenizer("small.en"), M::speakerSeparation()}));
  EXPECT_EQ(SpeechModelRequirements::models(TranscriptionProvider::apple, "small.en"), std::vector<M>{M::speakerSeparation()});
  for (auto p : {TranscriptionProvider::murmoryCloud, TranscriptionProvider::gemini, TranscriptionProvider::deepgram})
    EXPECT_TRUE(SpeechModelRequirements::models(p, "small.en").empty());
  EXPECT_EQ(SpeechModelCatalog::downloadBytes(M::whisper("small.en")), 486510962);
  EXPECT_EQ(SpeechModelCatalog::downloadBytes(M::whisper("Small.en")), 3195115988);
  EXPECT_EQ(SpeechModelCatalog::downloadBytes(M::whisperTokenizer("huge")), 2765142);
  EXPECT_EQ(SpeechModelCatalog::downloadBytes(M::speakerSeparation()), 22850393);
}

TEST(SpeechModels, Plans) {
  using M = SpeechModel;
  ScriptedInventory none;
  const auto required = SpeechModelRequirements::models(TranscriptionProvider::local, "small.en");
  const SpeechModelDownloadPlan all(required, none);
  EXPECT_EQ(none.questions, 3);
  EXPECT_EQ(all.totalBytes(), 511769782);
  EXPECT_EQ(all.sizeString(), "512 MB");
  ScriptedInventory most;
  most.present = {M::whisper("small.en"), M::whisperTokenizer("small.en")};
  EXPECT_EQ(SpeechModelDownloadPlan(required, most).sizeString(), "23 MB");
  EXPECT_EQ(SpeechModelDownloadPlan({M::whisper("large-v3")}).sizeString(), "3.1 GB");
  EXPECT_EQ(SpeechModelDownloadPlan({M::whisper("base"), M::speakerSeparation(), M::whisper("base")}).models,
            (std::vector<M>{M::whisper("base"), M::speakerSeparation()}));
  const SpeechModelDownloadPlan empty(std::vector<M>{});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.totalBytes(), 0);
  EXPECT_EQ(empty.sizeString(), "0 MB");
  EXPECT_STREQ(SpeechModelsNotDownloadedError({}).what(), "The speech models for transcription aren't downloaded yet.");
}

}  // namespace
}  // namespace murmory::ai
