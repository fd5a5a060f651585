// Speech model downloads from a model hub on loopback: verified files, progress for the list, a
// refused file leaves its model marked unfinished and not present, an unusable model never counts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "Intelligence/RAG/LocalModelFiles.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using M = SpeechModel;
const std::string commit = "0123456789abcdef0123456789abcdef01234567";

class SpeechModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_["ggerganov/whisper.cpp"] = {{"ggml-tiny.en.bin", std::string(4096, 'x')}};
    files_["openai/whisper-tiny.en"] = {{"tokenizer.json", R"({"model":{}})"}, {"tokenizer_config.json", "{}"}};
    auto& r = server_.routes();
    r.Get(R"(/api/models/(.+)/revision/([^/]+))", [this](const httplib::Request& q, httplib::Response& a) {
      {
        std::lock_guard lock(asked_);
        revisions_[q.matches[1]] = q.matches[2];
      }
      nlohmann::json siblings = nlohmann::json::array();
      for (const auto& [name, content] : files_[q.matches[1]]) {
        murmory::testing::TempFolder t;
        platform::writeFileAtomically(t.path() / "blob", content);
        siblings.push_back({{"rfilename", name}, {"size", content.size()}, {"blobId", platform::gitBlobIdOfFile(t.path() / "blob")}});
      }
      a.set_content(nlohmann::json{{"sha", commit}, {"siblings", siblings}}.dump(), "application/json");
    });
    r.Get(R"(/(.+/.+)/resolve/)" + commit + R"(/(.*))", [this](const httplib::Request& q, httplib::Response& a) {
      std::string content = files_[q.matches[1]][q.matches[2]];
      if (q.matches[2] == corrupt_) content[0] ^= 1;
      a.set_content(content, "application/octet-stream");
    });
    server_.start();
    configuration_.endpoint = "http://127.0.0.1:" + std::to_string(server_.port());
    platform::HttpClientConfiguration http;
    // Nothing here stalls on purpose: the limit only ends a run that broke, and must outlast a
    // loaded machine's slow answer.
    http.idleTimeout = 30;
    http_ = std::make_shared<platform::HttpClient>(http);
  }
  void TearDown() override {
    http_.reset();
    server_.stop();
  }

  murmory::testing::LoopbackServer server_;
  std::map<std::string, std::map<std::string, std::string>> files_;
  std::string corrupt_;
  std::mutex asked_;
  std::map<std::string, std::string> revisions_;  // repository -> the revision its listing was asked at
  platform::HubClientConfiguration configuration_;
  std::shared_ptr<platform::HttpClient> http_;
  murmory::testing::TempFolder dir_;
  SpeechModelDownloadJournal journal_{dir_.path() / "journal"};
  // This hub's commit, with nothing known of the files beforehand: they are held to the listing.
  ModelPins pins_{{{"ggerganov/whisper.cpp", commit, {}}, {"openai/whisper-tiny.en", commit, {}}}};
  LocalSpeechModelInventory inventory_{dir_.path() / "hf", dir_.path() / "toolkit", journal_, {}, pins_};
};

TEST_F(SpeechModelDownloadTest, TokenizerArrivesVerifiedWithProgress) {
  SpeechModelDownloader downloader(inventory_, SpeechModelHubFetcher(inventory_, http_, configuration_));
  std::vector<double> progress;
  std::mutex mutex;
  downloader.download({M::whisperTokenizer("tiny.en")}, [&](double p) {
    std::lock_guard lock(mutex);
    progress.push_back(p);
  });
  EXPECT_TRUE(inventory_.isOnDisk(M::whisperTokenizer("tiny.en")));
  EXPECT_TRUE(platform::readModelManifest(dir_.path() / "hf/models/openai/whisper-tiny.en").has_value());
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 1);
}

TEST_F(SpeechModelDownloadTest, FailuresNeverCountAsPresent) {
  // The Whisper file is no model: downloaded and verified against its listing, but refused.
  SpeechModelDownloader downloader(inventory_, SpeechModelHubFetcher(inventory_, http_, configuration_));
  try {
    downloader.download({M::whisper("tiny.en"), M::whisperTokenizer("tiny.en")}, {});
    ADD_FAILURE();
  } catch (const SpeechModelDownloadError& e) {
    EXPECT_EQ(e.code(), SpeechModelDownloadErrorCode::invalidModel);
  }
  EXPECT_TRUE(journal_.isUnfinished(M::whisper("tiny.en")));
  EXPECT_FALSE(inventory_.isOnDisk(M::whisper("tiny.en")));
  {
    std::lock_guard lock(asked_);
    EXPECT_EQ(revisions_["ggerganov/whisper.cpp"], commit);
  }
  EXPECT_FALSE(journal_.isUnfinished(M::whisperTokenizer("tiny.en")));  // never attempted

  // A file whose digest is not the listing's: the hub refuses it, the model stays unfinished.
  corrupt_ = "tokenizer_config.json";
  EXPECT_THROW(downloader.download({M::whisperTokenizer("tiny.en")}, {}), platform::HubError);
  EXPECT_TRUE(journal_.isUnfinished(M::whisperTokenizer("tiny.en")));
  EXPECT_FALSE(inventory_.isOnDisk(M::whisperTokenizer("tiny.en")));
  EXPECT_FALSE(fs::exists(dir_.path() / "hf/models/openai/whisper-tiny.en/tokenizer_config.json"));

  // Fixed on the hub: the next download completes the model.
  corrupt_.clear();
  downloader.download({M::whisperTokenizer("tiny.en")}, {});
  EXPECT_TRUE(inventory_.isOnDisk(M::whisperTokenizer("tiny.en")));

  try {
    SpeechModelHubFetcher(inventory_, http_, configuration_)(M::whisperTokenizer("mystery"), {});
    ADD_FAILURE();
  } catch (const SpeechModelDownloadError& e) {
    EXPECT_STREQ(e.what(), "Couldn't tell which tokenizer the Whisper model mystery needs.");
  }
}

// A speaker model damaged at its size after it arrived: the load that hashes it finds it, it counts
// as missing from then on (what `murmory status` and the download offer go by), and the next
// download fetches it again.
TEST_F(SpeechModelDownloadTest, ADamagedSpeakerModelCountsAsMissingAndIsFetchedAgain) {
  const std::string vad(2048, 'v');
  files_["org/vad"] = {{"silero_vad.onnx", vad}};
  const ModelPins pins{{{"org/vad", commit, {{"silero_vad.onnx", vad.size(), platform::Sha256::hex(vad)}}}}};
  LocalSpeechModelInventory inventory(dir_.path() / "hf", dir_.path() / "toolkit", journal_,
                                      {{"org/vad", "vad", {"silero_vad.onnx"}, commit, SpeechToolkitRepository::Role::voiceActivity}},
                                      pins);
  SpeechModelDownloader downloader(inventory, SpeechModelHubFetcher(inventory, http_, configuration_));
  downloader.download({M::speakerSeparation()}, {});
  ASSERT_TRUE(inventory.isIntact(M::speakerSeparation()));

  std::string damaged = vad;
  damaged[100] ^= 1;
  const auto file = dir_.path() / "toolkit/vad/silero_vad.onnx";
  platform::writeFileAtomically(file, damaged);
  EXPECT_TRUE(inventory.isOnDisk(M::speakerSeparation()));  // by its size, until a load looks
  EXPECT_FALSE(inventory.isIntact(M::speakerSeparation()));
  EXPECT_FALSE(inventory.isOnDisk(M::speakerSeparation()));

  downloader.download({M::speakerSeparation()}, {});
  EXPECT_TRUE(inventory.isIntact(M::speakerSeparation()));
  EXPECT_TRUE(inventory.isOnDisk(M::speakerSeparation()));
  EXPECT_EQ(platform::readFile(file, 1u << 20), vad);
}

// Every repository the product downloads from is fetched at a commit, the speech toolkit's folders
// are current at theirs, and stored voice vectors name the embedding model's.
TEST(ModelPins, EveryDownloadedRepositoryHasItsCommit) {
  const auto isCommit = [](const std::optional<std::string>& c) { return c && platform::isLowerHex(*c, 40); };
  const auto& pins = ModelPins::standard;
  EXPECT_TRUE(isCommit(pins.commit(LocalSpeechModelInventory::whisperModelRepository)));
  for (const char* variant : {"tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large-v3",
                              "large-v3_turbo"}) {
    const auto tokenizer = LocalSpeechModelInventory::whisperTokenizerRepoFromVariantName(variant);
    ASSERT_TRUE(tokenizer) << variant;
    EXPECT_TRUE(isCommit(pins.commit(*tokenizer))) << *tokenizer;
    const auto* file = pins.file(LocalSpeechModelInventory::whisperModelRepository,
                                 LocalSpeechModelInventory::whisperModelFileName(variant));
    ASSERT_NE(file, nullptr) << variant;
    EXPECT_TRUE(file->bytes && file->sha256) << variant;
  }
  for (const auto& repository : SpeechToolkitRepository::speakerSeparation()) {
    EXPECT_EQ(pins.commit(repository.hubRepository), repository.revision);
    for (const auto& name : repository.requiredFiles) {
      const auto* file = pins.file(repository.hubRepository, name);
      ASSERT_NE(file, nullptr) << name;
      EXPECT_TRUE(file->bytes && file->sha256) << name;
    }
  }
  const std::string embedding = "csukuangfj/speaker-embedding-models";
  EXPECT_EQ(std::string(VoiceEmbedding::modelId), embedding + "@" + *pins.commit(embedding) + "/nemo_en_titanet_small.onnx");
  for (const auto& [id, source] : standardModelDownloadTable()) {
    EXPECT_EQ(pins.commit(source.repository), source.revision) << id;
    ASSERT_NE(pins.file(source.repository, source.file), nullptr) << id;
  }
}

TEST(WhisperModelFileName, IsTheHubsFileOfTheVariant) {
  for (auto [variant, file] : std::vector<std::pair<std::string, std::string>>{
           {"tiny.en", "ggml-tiny.en.bin"}, {"large-v3", "ggml-large-v3.bin"}, {"large-v3_turbo", "ggml-large-v3-turbo.bin"}}) {
    EXPECT_EQ(LocalSpeechModelInventory::whisperModelFileName(variant), file);
  }
}

}  // namespace
}  // namespace murmory::ai
