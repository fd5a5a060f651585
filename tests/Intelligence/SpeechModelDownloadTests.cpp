// Speech model downloads from a model hub on loopback: verified files, progress for the list, a
// refused file leaves its model marked unfinished and not present, an unusable model never counts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "Intelligence/Transcription/SpeechModelStore.h"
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
  LocalSpeechModelInventory inventory_{dir_.path() / "hf", dir_.path() / "toolkit", journal_, {}};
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
    EXPECT_EQ(revisions_["ggerganov/whisper.cpp"], LocalSpeechModelInventory::whisperModelRevision);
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

TEST(WhisperModelFileName, IsTheHubsFileOfTheVariant) {
  for (auto [variant, file] : std::vector<std::pair<std::string, std::string>>{
           {"tiny.en", "ggml-tiny.en.bin"}, {"large-v3", "ggml-large-v3.bin"}, {"large-v3_turbo", "ggml-large-v3-turbo.bin"}}) {
    EXPECT_EQ(LocalSpeechModelInventory::whisperModelFileName(variant), file);
  }
}

}  // namespace
}  // namespace murmory::ai
