// The speech-model download coordinator on the real downloader against a model hub on loopback
// that serves tiny models under their real names: a download held to its pins, a wrong digest, a
// refusing or unreachable hub with and without a copy on disk, the quiet update on offline,
// metered and free networks, and a download killed half way that the next launch resumes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "App/LoopbackModelHub.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "ProcessingTestSupport.h"
#include "UI/SpeechModelDownloadCoordinator.h"
#include "support/Eventually.h"
#include "support/Installed.h"
#include "support/LogCapture.h"
#include "support/Process.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using ai::SpeechModel;
using Coordinator = ui::SpeechModelDownloadCoordinator;
using Quiet = ui::SpeechModelDownloads::QuietUpdate;

const std::string commit = "0123456789abcdef0123456789abcdef01234567";

struct HubFile {
  std::string repository;
  std::string name;
  std::string content;
};

// What the hub serves: the runtime tests' tiny Whisper model as tiny.en's file (its header makes
// its tokenizer base.en's), and tiny stand-ins for the tokenizer and the speech toolkit's models.
std::vector<HubFile> hubFiles(const std::string& whisper) {
  return {{"ggerganov/whisper.cpp", "ggml-tiny.en.bin", whisper},
          {"openai/whisper-base.en", "tokenizer.json", R"({"model":{}})"},
          {"openai/whisper-base.en", "tokenizer_config.json", "{}"},
          {"csukuangfj/sherpa-onnx-pyannote-segmentation-3-0", "model.onnx", std::string(3000, 's')},
          {"csukuangfj/speaker-embedding-models", "nemo_en_titanet_small.onnx", std::string(2000, 'e')},
          {"freddyaboulton/silero-vad", "silero_vad.onnx", std::string(1000, 'v')}};
}

ai::ModelPins pinsOf(const std::vector<HubFile>& files) {
  std::map<std::string, ai::PinnedRepository> repositories;
  for (const auto& f : files) {
    auto& r = repositories[f.repository];
    r.repository = f.repository;
    r.commit = commit;
    r.files.push_back({f.name, f.content.size(), platform::Sha256::hex(f.content)});
  }
  std::vector<ai::PinnedRepository> list;
  for (auto& [name, r] : repositories) list.push_back(std::move(r));
  return ai::ModelPins(std::move(list));
}

std::string tinyWhisper() {
  const char* models = std::getenv("MURMORY_TINY_MODELS_DIR");
  if (!models) return {};
  std::ifstream in(fs::path(models) / "tiny-whisper.bin", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ai::LocalSpeechModelInventory inventoryIn(const fs::path& folder, const ai::ModelPins& pins) {
  return ai::LocalSpeechModelInventory(folder / "huggingface", folder / "speech-toolkit",
                                       ai::SpeechModelDownloadJournal{folder / "journal"},
                                       ai::SpeechToolkitRepository::speakerSeparation(pins), pins);
}

std::unique_ptr<ai::SpeechModelDownloading> downloaderFor(const ai::LocalSpeechModelInventory& inventory,
                                                          std::shared_ptr<platform::HttpClient> http,
                                                          const std::string& endpoint, std::stop_token stop) {
  platform::HubClientConfiguration hub;
  hub.endpoint = endpoint;
  hub.progressInterval = 0;
  return std::make_unique<ai::SpeechModelDownloader>(inventory, ai::SpeechModelHubFetcher(inventory, http, hub, std::move(stop)));
}

class RecordedPrompts final : public ui::SpeechModelPrompts {
 public:
  void modelsNeeded(const std::string& size) override { needed.push_back(size); }
  void downloadFinished() override { ++finished; }
  void downloadFailed(const std::string& message) override { failed.push_back(message); }
  std::vector<std::string> needed;
  int finished = 0;
  std::vector<std::string> failed;
};

class SpeechModelHubTest : public ProcessingFixture {
 protected:
  void SetUp() override {
    whisper_ = tinyWhisper();
    MURMORY_REQUIRE_INSTALLED(!whisper_.empty(), "the tiny models (ctest's fixture)");
    for (const auto& f : hubFiles(whisper_)) hub_.add(f.repository, commit, f.name, f.content);
    pins_.emplace(pinsOf(hubFiles(whisper_)));
    inventory_ = std::make_shared<ai::LocalSpeechModelInventory>(inventoryIn(models_, *pins_));
    platform::HttpClientConfiguration configuration;
    configuration.idleTimeout = 30;  // only ends a run that broke; a loaded machine answers slowly
    http_ = std::make_shared<platform::HttpClient>(configuration, monitor_);
    coordinator_ = makeCoordinator(hub_.endpoint());
  }
  void TearDown() override {
    coordinator_.reset();
    http_.reset();
    ProcessingFixture::TearDown();
  }

  std::shared_ptr<Coordinator> makeCoordinator(const std::string& endpoint) {
    Coordinator::Dependencies d;
    d.executor = context_.get_executor();
    d.inventory = inventory_;
    d.makeDownloader = [inventory = inventory_, http = http_, endpoint](std::stop_token stop) {
      return downloaderFor(*inventory, http, endpoint, std::move(stop));
    };
    d.prompts = prompts_;
    return Coordinator::create(std::move(d));
  }

  bool allOnDisk() const {
    for (const auto& m : required_)
      if (!inventory_->isOnDisk(m)) return false;
    return true;
  }
  fs::path whisperFolder() const { return models_ / "huggingface/models/ggerganov/whisper.cpp/ggml-tiny.en"; }
  // The folder as an earlier version left it: verified, from another commit.
  void makeOutdated(const fs::path& folder) {
    auto manifest = platform::readModelManifest(folder);
    ASSERT_TRUE(manifest);
    manifest->commit = std::string(40, 'e');
    platform::writeModelManifest(folder, *manifest);
  }

  murmory::testing::LoopbackModelHub hub_;
  std::string whisper_;
  std::optional<ai::ModelPins> pins_;
  fs::path models_ = temp_ / "models";
  std::shared_ptr<ai::LocalSpeechModelInventory> inventory_;
  std::shared_ptr<platform::FakeNetworkMonitor> monitor_ = std::make_shared<platform::FakeNetworkMonitor>();
  ai::NetworkPathMonitor network_{monitor_};
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<RecordedPrompts> prompts_ = std::make_shared<RecordedPrompts>();
  std::shared_ptr<Coordinator> coordinator_;
  const std::vector<SpeechModel> required_ = ai::SpeechModelRequirements::models(ai::TranscriptionProvider::local, "tiny.en");
};

// A failed download's text can carry the hub's answer and a path of the user's home folder: no line
// of the download shows them, the headless prompt's included.
class SpeechModelDownloadLogTest : public ProcessingFixture {};

TEST_F(SpeechModelDownloadLogTest, AFailedDownloadLogsNoServerBodyOrPath) {
  class Failing final : public ai::SpeechModelDownloading {
   public:
    void download(const std::vector<SpeechModel>&, const std::function<void(double)>&) override {
      throw std::runtime_error("HTTP 500 {\"error\":\"quota of ann@example.com\"} writing /home/ann/.local/share/x.part");
    }
  };
  Coordinator::Dependencies d;
  d.executor = context_.get_executor();
  d.inventory = std::make_shared<ai::LocalSpeechModelInventory>(inventoryIn(temp_ / "models", ai::ModelPins::standard));
  d.makeDownloader = [](std::stop_token) -> std::unique_ptr<ai::SpeechModelDownloading> { return std::make_unique<Failing>(); };
  d.prompts = std::make_shared<ui::HeadlessSpeechModelPrompts>();
  auto coordinator = Coordinator::create(std::move(d));
  murmory::testing::LogCapture logs;
  EXPECT_FALSE(await(coordinator->downloadNow(ai::SpeechModelRequirements::models(ai::TranscriptionProvider::local, "tiny.en"))));
  EXPECT_TRUE(logs.mentions("The speech model download failed"));
  EXPECT_FALSE(logs.mentions("ann@example.com"));
  EXPECT_FALSE(logs.mentions("/home/ann"));
}

TEST_F(SpeechModelHubTest, DownloadsWhatIsMissingHeldToItsPins) {
  EXPECT_EQ(coordinator_->statusWord(), std::nullopt);  // not looked at yet
  EXPECT_TRUE(await(coordinator_->downloadNow(required_)));
  EXPECT_TRUE(allOnDisk());
  EXPECT_EQ(coordinator_->statusWord(), "ready");
  EXPECT_EQ(prompts_->finished, 1);
  EXPECT_TRUE(fs::exists(whisperFolder() / "ggml-tiny.en.bin"));
  EXPECT_TRUE(fs::exists(whisperFolder() / "config.json"));
  for (const auto& model : required_) EXPECT_FALSE(inventory_->needsUpdate(model));
  // All there: a second request fetches nothing.
  const auto served = hub_.bytesServed();
  EXPECT_TRUE(await(coordinator_->downloadNow(required_)));
  EXPECT_EQ(hub_.bytesServed(), served);
  EXPECT_EQ(await(coordinator_->updateQuietly(required_, network_)), Quiet::upToDate);
}

TEST_F(SpeechModelHubTest, AWrongDigestLeavesNoFileAndTheModelMissing) {
  hub_.corrupt("ggml-tiny.en.bin");
  EXPECT_FALSE(await(coordinator_->downloadNow(required_)));
  EXPECT_EQ(coordinator_->statusWord(), "failed:digest-mismatch");
  EXPECT_FALSE(fs::exists(whisperFolder() / "ggml-tiny.en.bin"));
  EXPECT_FALSE(fs::exists(whisperFolder() / "ggml-tiny.en.bin.part"));
  EXPECT_FALSE(inventory_->isOnDisk(SpeechModel::whisper("tiny.en")));
  EXPECT_TRUE(inventory_->isDownloadUnfinished(SpeechModel::whisper("tiny.en")));
  EXPECT_EQ(prompts_->failed.size(), 1u);
  EXPECT_NE(await(coordinator_->describe(required_)).find("Whisper model tiny.en: missing"), std::string::npos);
}

// A hub that refuses access, or a machine without a network, leaves a verified copy in use; without
// one the download fails, saying why.
TEST_F(SpeechModelHubTest, ARefusingOrUnreachableHubKeepsAVerifiedCopyAndFailsWithoutOne) {
  struct Case {
    const char* name;
    bool offline;
    const char* word;
  };
  int closedPort;
  {
    murmory::testing::LoopbackServer closed;
    closed.start();
    closedPort = closed.port();
  }
  for (const auto& c : {Case{"401", false, "failed:unauthorized"}, Case{"offline", true, "failed:offline"}}) {
    SCOPED_TRACE(c.name);
    hub_.refuseListings(200);
    monitor_->setStatus({true, false});
    fs::remove_all(models_);
    coordinator_ = makeCoordinator(hub_.endpoint());
    ASSERT_TRUE(await(coordinator_->downloadNow(required_)));
    makeOutdated(whisperFolder());
    ASSERT_TRUE(inventory_->needsUpdate(SpeechModel::whisper("tiny.en")));

    if (c.offline) {
      monitor_->setStatus({false, false});
      coordinator_ = makeCoordinator("http://127.0.0.1:" + std::to_string(closedPort));
    } else {
      hub_.refuseListings(401);
    }
    EXPECT_TRUE(await(coordinator_->downloadNow(required_)));
    EXPECT_TRUE(allOnDisk());
    EXPECT_TRUE(inventory_->needsUpdate(SpeechModel::whisper("tiny.en")));  // still the old one, in use

    fs::remove_all(whisperFolder());
    EXPECT_FALSE(await(coordinator_->downloadNow(required_)));
    EXPECT_EQ(coordinator_->statusWord(), c.word);
    EXPECT_FALSE(inventory_->isOnDisk(SpeechModel::whisper("tiny.en")));
  }
}

TEST_F(SpeechModelHubTest, TheQuietUpdateReplacesOnlyWhatWasThereAndOnlyOnAFreeNetwork) {
  // Nothing downloaded before: a first download is the user's to ask for.
  EXPECT_EQ(await(coordinator_->updateQuietly(required_, network_)), Quiet::notRequested);
  EXPECT_EQ(hub_.bytesServed(), 0u);
  EXPECT_EQ(coordinator_->statusWord(), "missing");

  ASSERT_TRUE(await(coordinator_->downloadNow(required_)));
  makeOutdated(whisperFolder());
  const auto served = hub_.bytesServed();
  struct Case {
    const char* name;
    platform::NetworkStatus network;
    Quiet outcome;
  };
  for (const auto& c : {Case{"metered", {true, true}, Quiet::deferred}, Case{"offline", {false, false}, Quiet::deferred},
                        Case{"free", {true, false}, Quiet::updated}}) {
    SCOPED_TRACE(c.name);
    monitor_->setStatus(c.network);
    EXPECT_EQ(await(coordinator_->updateQuietly(required_, network_)), c.outcome);
  }
  EXPECT_GT(hub_.bytesServed(), served);
  EXPECT_FALSE(inventory_->needsUpdate(SpeechModel::whisper("tiny.en")));
  EXPECT_TRUE(allOnDisk());
  EXPECT_FALSE(fs::exists(whisperFolder().parent_path() / ".ggml-tiny.en.update"));
  EXPECT_EQ(prompts_->finished, 1);  // quietly: no word of it
}

// The download runs in another process, which is killed half way through the Whisper file: the
// model does not count, and the next launch's quiet update resumes the file where it stopped.
TEST_F(SpeechModelHubTest, AKilledDownloadResumesWhereItStoppedAtTheNextLaunch) {
  const std::size_t half = whisper_.size() / 2;
  hub_.stall("ggml-tiny.en.bin", half);
  const fs::path log = temp_ / "child.log";
  pid_t child = murmory::testing::spawnProcess(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SpeechModelDownloadChild.*"},
      {.environment = {"MURMORY_DOWNLOAD_CHILD_HUB=" + hub_.endpoint(), "MURMORY_DOWNLOAD_CHILD_FOLDER=" + models_.string()},
       .output = log});
  ASSERT_GT(child, 0);
  const fs::path part = whisperFolder() / "ggml-tiny.en.bin.part";
  const bool halfWay = murmory::testing::eventually(
      [&] {
        std::error_code ec;
        return hub_.stalled() && fs::file_size(part, ec) == half && !ec;
      },
      30s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(halfWay) << "the child never got half way";
  hub_.release();
  EXPECT_FALSE(inventory_->isOnDisk(SpeechModel::whisper("tiny.en")));

  EXPECT_EQ(await(coordinator_->updateQuietly(required_, network_)), Quiet::updated);
  EXPECT_TRUE(allOnDisk());
  const auto ranges = hub_.ranges();
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=" + std::to_string(half) + "-"), ranges.end());
}

// The download the test above kills: only as that test's child.
TEST(SpeechModelDownloadChild, DownloadsUntilItsParentEndsIt) {
  const char* hub = std::getenv("MURMORY_DOWNLOAD_CHILD_HUB");
  const char* folder = std::getenv("MURMORY_DOWNLOAD_CHILD_FOLDER");
  if (!hub || !folder) GTEST_SKIP() << "runs as the child of AKilledDownloadResumesWhereItStoppedAtTheNextLaunch";
  const auto pins = pinsOf(hubFiles(tinyWhisper()));
  const auto inventory = inventoryIn(folder, pins);
  auto http = std::make_shared<platform::HttpClient>();
  downloaderFor(inventory, http, hub, {})->download({SpeechModel::whisper("tiny.en")}, {});
}

// The launch's quiet update and a download the user asks for, in either order: the one that asks
// second is turned away at once, a cancel stops the one under way, and the status then says what
// became of it.
TEST_F(SpeechModelHubTest, OneDownloadAtATimeWhicheverAsksFirst) {
  struct Case {
    const char* name;
    bool quietFirst;
    bool cancel;
    const char* status;
  };
  const Case cases[] = {{"the quiet update first, finishing", true, false, "ready"},
                        {"the quiet update first, cancelled", true, true, "failed:cancelled"},
                        {"the download first, finishing", false, false, "ready"},
                        {"the download first, cancelled", false, true, "failed:cancelled"}};
  monitor_->setStatus({true, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A hub of its own per case: once released, a hub holds no file again.
    murmory::testing::LoopbackModelHub hub;
    for (const auto& f : hubFiles(whisper_)) hub.add(f.repository, commit, f.name, f.content);
    fs::remove_all(models_);
    coordinator_ = makeCoordinator(hub.endpoint());
    ASSERT_TRUE(await(coordinator_->downloadNow(required_)));
    makeOutdated(whisperFolder());
    hub.stall("ggml-tiny.en.bin", whisper_.size() / 2);

    auto quiet = [&] { return asio::co_spawn(context_, coordinator_->updateQuietly(required_, network_), asio::use_future); };
    auto now = [&] { return asio::co_spawn(context_, coordinator_->downloadNow(required_), asio::use_future); };
    std::future<Quiet> quietly;
    std::future<bool> asked;
    if (c.quietFirst) {
      quietly = quiet();
      asked = now();
    } else {
      asked = now();
      quietly = quiet();
    }
    auto ready = [](auto& future) { return future.wait_for(0s) == std::future_status::ready; };
    // The second is answered at once, while the first is held half way through the Whisper file.
    runUntil([&] { return c.quietFirst ? ready(asked) : ready(quietly); });
    runUntil([&] { return hub.stalled() && coordinator_->isDownloading(); });
    if (c.cancel) {
      EXPECT_TRUE(coordinator_->cancelDownload());
    } else {
      hub.release();
    }
    runUntil([&] { return ready(asked) && ready(quietly); });
    // Whatever a broken order left held: let it end, so the case ends.
    hub.release();
    runUntil([&] { return ready(asked) && ready(quietly); });
    const bool askedOk = asked.get();
    const Quiet quietOutcome = quietly.get();
    if (c.quietFirst) {
      EXPECT_FALSE(askedOk);
      EXPECT_EQ(quietOutcome, c.cancel ? Quiet::failed : Quiet::updated);
    } else {
      EXPECT_EQ(quietOutcome, Quiet::deferred);
      EXPECT_EQ(askedOk, !c.cancel);
    }
    EXPECT_EQ(coordinator_->statusWord(), c.status);
    EXPECT_FALSE(coordinator_->isDownloading());
    EXPECT_EQ(inventory_->needsUpdate(SpeechModel::whisper("tiny.en")), c.cancel);
    coordinator_.reset();
  }
}

TEST_F(SpeechModelHubTest, ACancelledDownloadSaysSoAndKeepsItsPart) {
  const std::size_t half = whisper_.size() / 2;
  hub_.stall("ggml-tiny.en.bin", half);
  auto download = asio::co_spawn(context_, coordinator_->downloadNow(required_), asio::use_future);
  runUntil([&] { return hub_.stalled() && coordinator_->isDownloading(); });
  EXPECT_NE(coordinator_->statusWord()->find("downloading-"), std::string::npos);
  EXPECT_TRUE(coordinator_->cancelDownload());
  runUntil([&] { return download.wait_for(0s) == std::future_status::ready; });
  EXPECT_FALSE(download.get());
  EXPECT_EQ(coordinator_->statusWord(), "failed:cancelled");
  EXPECT_TRUE(prompts_->failed.empty());  // the user asked for it
  EXPECT_FALSE(coordinator_->cancelDownload());
  EXPECT_TRUE(fs::exists(whisperFolder() / "ggml-tiny.en.bin.part"));
}

}  // namespace
}  // namespace murmory::app::testing
