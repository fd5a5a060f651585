// Local speech models: presence only for verified, finished downloads; the journal; tokenizer
// repositories; the download order, progress and failure of a list.
#include <gtest/gtest.h>

#include <fstream>

#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using M = SpeechModel;

// Writes files and the manifest the hub client leaves after a verified download of `commit`.
void verifiedFolder(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& commit = std::string(40, 'a'), const std::string& repository = "org/repo") {
  fs::create_directories(folder);
  platform::ModelManifest manifest{repository, commit, commit, {}};
  for (const auto& [name, content] : files) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << content;
    manifest.files.push_back({name, content.size(), std::nullopt, std::nullopt});
  }
  platform::writeModelManifest(folder, manifest);
  std::ofstream(folder / ".revision") << commit << "\n";
}

class SpeechModelStoreTest : public ::testing::Test {
 protected:
  murmory::testing::TempFolder dir_;
  SpeechModelDownloadJournal journal_{dir_.path() / "journal"};
  LocalSpeechModelInventory inventory_{dir_.path() / "hf", dir_.path() / "toolkit", journal_,
                                       {{"org/segmentation", "segmentation", {"model.onnx"}, std::string(40, 'c')},
                                        {"org/vad", "vad", {"silero_vad.onnx"}, std::string(40, 'd')}}};
  fs::path whisperRepo() const { return dir_.path() / "hf/models/ggerganov/whisper.cpp"; }
  void completeWhisper(const std::string& variant) {
    verifiedFolder(whisperRepo() / ("ggml-" + variant), {{"ggml-" + variant + ".bin", "weights"}});
    std::ofstream(whisperRepo() / ("ggml-" + variant) / "config.json") << R"({"vocab_size":51864,"d_model":768})";
  }
};

TEST_F(SpeechModelStoreTest, WhisperModelCountsOnlyVerifiedAndFinished) {
  EXPECT_FALSE(inventory_.isOnDisk(M::whisper("small.en")));
  completeWhisper("small.en");
  EXPECT_TRUE(inventory_.isOnDisk(M::whisper("small.en")));
  EXPECT_EQ(inventory_.whisperModelFile("small.en"), whisperRepo() / "ggml-small.en" / "ggml-small.en.bin");

  journal_.begin(M::whisper("small.en"));  // a download of it never finished
  EXPECT_TRUE(fs::exists(dir_.path() / "journal" / "whisper-small.en"));
  EXPECT_FALSE(inventory_.isOnDisk(M::whisper("small.en")));
  journal_.finish(M::whisper("small.en"));
  EXPECT_TRUE(inventory_.isOnDisk(M::whisper("small.en")));
  EXPECT_EQ(SpeechModelDownloadJournal::markerName(M::whisperTokenizer("org/v")), "whisper-tokenizer-org_v");

  // A file cut short, no revision marker, or no configuration: not there.
  std::ofstream(whisperRepo() / "ggml-small.en" / "ggml-small.en.bin") << "cut";
  EXPECT_FALSE(inventory_.isOnDisk(M::whisper("small.en")));
  completeWhisper("small.en");
  fs::remove(whisperRepo() / "ggml-small.en" / ".revision");
  EXPECT_FALSE(inventory_.isOnDisk(M::whisper("small.en")));
  completeWhisper("small.en");
  fs::remove(whisperRepo() / "ggml-small.en" / "config.json");
  EXPECT_FALSE(inventory_.isOnDisk(M::whisper("small.en")));
}

// A model of the right sizes whose bytes are not those its manifest lists (the pinned ones) is found
// before it is loaded, and is no longer on disk from then on, so the next download fetches it again.
TEST_F(SpeechModelStoreTest, AModelDamagedAtItsSizeIsFoundBeforeItIsLoaded) {
  const ModelPins pins{{{"org/vad", std::string(40, 'd'), {{"silero_vad.onnx", 3, platform::Sha256::hex("VAD")}}}}};
  LocalSpeechModelInventory inventory(dir_.path() / "hf", dir_.path() / "toolkit", journal_,
                                      {{"org/vad", "vad", {"silero_vad.onnx"}, std::string(40, 'd')}}, pins);
  struct Row {
    const char* name;
    M model;
    fs::path folder;
    std::string file;
    std::string repository;
    std::string intact;
  };
  const Row rows[] = {
      {"whisper", M::whisper("small.en"), whisperRepo() / "ggml-small.en", "ggml-small.en.bin", "ggerganov/whisper.cpp",
       "weights"},
      {"speaker models", M::speakerSeparation(), dir_.path() / "toolkit/vad", "silero_vad.onnx", "org/vad", "VAD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string damaged = row.intact;
    damaged[1] ^= 0x20;
    verifiedFolder(row.folder, {{row.file, damaged}}, std::string(40, 'd'));
    std::ofstream(row.folder / "config.json") << R"({"vocab_size":51864,"d_model":768})";
    // The manifest claims the intact bytes.
    platform::writeModelManifest(row.folder, {row.repository, std::string(40, 'd'), std::string(40, 'd'),
                                              {{row.file, row.intact.size(), platform::Sha256::hex(row.intact), std::nullopt}}});
    EXPECT_TRUE(inventory.isOnDisk(row.model));  // by its size
    EXPECT_FALSE(inventory.isIntact(row.model));
    EXPECT_FALSE(inventory.isOnDisk(row.model));
    // The right bytes, put in place as a download does.
    platform::writeFileAtomically(row.folder / row.file, row.intact);
    EXPECT_TRUE(inventory.isIntact(row.model));
  }
}

TEST_F(SpeechModelStoreTest, FolderNamesAndTokenizerRepositories) {
  fs::create_directories(whisperRepo() / "x-small.en");
  fs::create_directories(whisperRepo() / "openai_whisper-small.en");
  EXPECT_EQ(LocalSpeechModelInventory::whisperFolderName(whisperRepo(), "small.en"), "openai_whisper-small.en");
  fs::create_directories(whisperRepo() / "openai-small.en");
  EXPECT_EQ(LocalSpeechModelInventory::whisperFolderName(whisperRepo(), "small.en"), std::nullopt);
  EXPECT_EQ(LocalSpeechModelInventory::whisperFolderName(whisperRepo(), ""), std::nullopt);

  struct Case {
    std::string variant;
    std::optional<std::string> repo;
  };
  for (const auto& c : std::vector<Case>{{"large-v3_turbo", "openai/whisper-large-v3"},
                                         {"distil_large-v3_x", "openai/whisper-large-v3"},
                                         {"my_large", "openai/whisper-large-v2"},
                                         {"Base.EN", "openai/whisper-base.en"},
                                         {"mystery", std::nullopt}})
    EXPECT_EQ(LocalSpeechModelInventory::whisperTokenizerRepoFromVariantName(c.variant), c.repo) << c.variant;
  EXPECT_EQ(LocalSpeechModelInventory::whisperVariantName(51866, 1), "large-v3");
  EXPECT_EQ(LocalSpeechModelInventory::whisperVariantName(51864, 1280), "base.en");
  EXPECT_EQ(LocalSpeechModelInventory::whisperVariantName(51865, 384), "tiny");

  // The model's configuration decides over its name.
  completeWhisper("custom");
  EXPECT_EQ(inventory_.whisperTokenizerRepo("custom"), "openai/whisper-small.en");
  EXPECT_FALSE(inventory_.isWhisperTokenizerOnDisk("custom"));
  verifiedFolder(dir_.path() / "hf/models/openai/whisper-small.en", {{"tokenizer.json", "{}"}});
  EXPECT_FALSE(inventory_.isWhisperTokenizerOnDisk("custom"));  // tokenizer_config.json missing
  verifiedFolder(dir_.path() / "hf/models/openai/whisper-small.en", {{"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}});
  EXPECT_TRUE(inventory_.isOnDisk(M::whisperTokenizer("custom")));
  EXPECT_FALSE(inventory_.isOnDisk(M::whisperTokenizer("mystery")));
}

// A folder from another commit still serves, as verified as it came, but is due for its update.
TEST_F(SpeechModelStoreTest, SpeakerSeparationNeedsEveryRepositoryAndIsOutdatedAtAnotherCommit) {
  const auto toolkit = dir_.path() / "toolkit";
  verifiedFolder(toolkit / "segmentation", {{"model.onnx", "seg"}}, std::string(40, 'c'));
  EXPECT_FALSE(inventory_.isOnDisk(M::speakerSeparation()));
  EXPECT_TRUE(inventory_.needsUpdate(M::speakerSeparation()));  // half there
  verifiedFolder(toolkit / "vad", {{"silero_vad.onnx", "vad"}}, std::string(40, 'd'));
  EXPECT_TRUE(inventory_.isOnDisk(M::speakerSeparation()));
  EXPECT_FALSE(inventory_.needsUpdate(M::speakerSeparation()));
  verifiedFolder(toolkit / "vad", {{"silero_vad.onnx", "vad"}}, std::string(40, 'e'));
  EXPECT_TRUE(inventory_.isOnDisk(M::speakerSeparation()));
  EXPECT_TRUE(inventory_.needsUpdate(M::speakerSeparation()));
  std::ofstream(toolkit / "vad" / "silero_vad.onnx") << "va";  // cut short: no longer what it verified as
  EXPECT_FALSE(inventory_.isOnDisk(M::speakerSeparation()));
}

TEST_F(SpeechModelStoreTest, WhisperAndTokenizerFoldersAreOutdatedAtAnotherThanTheirPinnedCommit) {
  const ModelPins pins{{{"ggerganov/whisper.cpp", std::string(40, 'a'), {}}, {"openai/whisper-small.en", std::string(40, 'b'), {}}}};
  LocalSpeechModelInventory inventory(dir_.path() / "hf", dir_.path() / "toolkit", journal_, {}, pins);
  completeWhisper("small.en");  // at commit a
  verifiedFolder(dir_.path() / "hf/models/openai/whisper-small.en", {{"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}},
                 std::string(40, 'f'));
  EXPECT_TRUE(inventory.isOnDisk(M::whisper("small.en")));
  EXPECT_FALSE(inventory.needsUpdate(M::whisper("small.en")));
  EXPECT_TRUE(inventory.isOnDisk(M::whisperTokenizer("small.en")));
  EXPECT_TRUE(inventory.needsUpdate(M::whisperTokenizer("small.en")));
  // An unpinned repository is fetched at the commit its first download came from.
  EXPECT_EQ(inventory.revisionToFetch("openai/whisper-large-v2", dir_.path() / "hf/models/openai/whisper-large-v2"), "main");
  verifiedFolder(dir_.path() / "hf/models/openai/whisper-large-v2", {{"tokenizer.json", "{}"}}, std::string(40, '9'),
                 "openai/whisper-large-v2");
  EXPECT_EQ(inventory.revisionToFetch("openai/whisper-large-v2", dir_.path() / "hf/models/openai/whisper-large-v2"),
            std::string(40, '9'));
}

TEST_F(SpeechModelStoreTest, DownloadsInOrderWithOneProgress) {
  std::vector<std::string> fetched;
  std::vector<double> reported;
  SpeechModelDownloader downloader(inventory_, [&](const SpeechModel& m, const std::function<void(double)>& progress) {
    fetched.push_back(SpeechModelDownloadJournal::markerName(m));
    EXPECT_TRUE(journal_.isUnfinished(m));
    progress(0.5);
    progress(std::nan(""));
    progress(7);
  });
  downloader.download(SpeechModelRequirements::models(TranscriptionProvider::local, "small.en"),
                      [&](double p) { reported.push_back(p); });
  EXPECT_EQ(fetched, (std::vector<std::string>{"whisper-small.en", "whisper-tokenizer-small.en", "speaker-separation"}));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), 0);
  EXPECT_DOUBLE_EQ(reported.back(), 1.0);
  EXPECT_NEAR(reported[1], 486510962.0 / 2 / 511769782, 1e-9);
  EXPECT_NEAR(reported[4], 0.9506, 1e-4);  // the Whisper model done
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GE(reported[i], 0);
  for (const auto& m : SpeechModelRequirements::models(TranscriptionProvider::local, "small.en"))
    EXPECT_FALSE(journal_.isUnfinished(m));

  // A failure in the second model: the first finished, the second marked, the third untouched.
  fetched.clear();
  SpeechModelDownloader failing(inventory_, [&](const SpeechModel& m, const std::function<void(double)>&) {
    fetched.push_back(SpeechModelDownloadJournal::markerName(m));
    if (m.kind == SpeechModel::Kind::whisperTokenizer) throw std::runtime_error("hub unreachable");
  });
  EXPECT_THROW(failing.download(SpeechModelRequirements::models(TranscriptionProvider::local, "base"), {}), std::runtime_error);
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(journal_.isUnfinished(M::whisper("base")));
  EXPECT_TRUE(journal_.isUnfinished(M::whisperTokenizer("base")));
  EXPECT_FALSE(journal_.isUnfinished(M::speakerSeparation()));
}

}  // namespace
}  // namespace murmory::ai
