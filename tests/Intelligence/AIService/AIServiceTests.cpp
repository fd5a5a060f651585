// The AI service against a loopback model hub, a scripted generation front and a manual clock.
#include "Intelligence/RAG/AIService.h"

#include <gtest/gtest.h>

#include <fstream>

#include "AIServiceTestSupport.h"
#include "FakeGenerationFront.h"
#include "FakeRAGPipeline.h"
#include "Database/ScreenCaptureStore.h"
#include "Database/SlideStore.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureLabeler.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/FileUtil.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Runtime/FakeLanguageModel.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "Platform/UserDefaults.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/Eventually.h"
#include "support/FakeLLMEngine.h"
#include "support/Installed.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murmory::testing::eventually;
using murmory::testing::Gate;
using murmory::testing::LoopbackServer;
using murmory::testing::TempFolder;
using testing::FakeGenerationFront;

const std::string kId = "org/model";
const std::string kFile = "model-Q4.gguf";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Counts and measures like the engine behind the scripted front: its backend is the front's,
// and none when the test takes the engine's model away.
class FrontMeasure : public murmory::testing::FakeLLMEngine {
 public:
  FrontMeasure(asio::any_io_executor executor, std::shared_ptr<FakeGenerationFront> front)
      : FakeLLMEngine(std::move(executor)), front_(std::move(front)) {}
  asio::awaitable<std::optional<BackendKind>> currentBackend() override {
    using B = FakeGenerationFront::Backend;
    if (!backend) co_return std::nullopt;
    switch (front_->backend.load()) {
      case B::none: co_return std::nullopt;
      case B::onDevice: co_return BackendKind::appleFoundationModels;
      case B::local: co_return BackendKind::mlx;
      case B::openAI: co_return BackendKind::openAI;
      case B::gemini: co_return BackendKind::gemini;
      case B::cloud: co_return BackendKind::murmoryCloud;
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<FakeGenerationFront> front_;
};

class AIServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::updateModels({{kId, "Tiny Model", "d", 0.001, 0.01, true, ModelRegistry::Tier::tiny, std::nullopt},
                                 {"org/other", "Other", "d", 0.001, 0.01, false, ModelRegistry::Tier::tiny, std::nullopt}},
                                std::nullopt);
    weights_ = std::string(50000, 'w');
    if (realModel_) {
      const char* models = std::getenv("MURMORY_TINY_MODELS_DIR");
      MURMORY_REQUIRE_INSTALLED(models != nullptr, "the tiny models (ctest's fixture)");
      std::ifstream in(fs::path(models) / "tiny-llama.gguf", std::ios::binary);
      weights_.assign(std::istreambuf_iterator<char>(in), {});
      ASSERT_FALSE(weights_.empty());
    }
    auto& r = server_.routes();
    r.Get("/api/models/org/model-GGUF/revision/main", [this](const httplib::Request&, httplib::Response& response) {
      if (status_ != 200) {
        response.status = status_;
        return;
      }
      nlohmann::json sibling{{"rfilename", kFile}, {"size", 134},
                             {"lfs", {{"sha256", platform::Sha256::hex(weights_)}, {"size", weights_.size()}, {"pointerSize", 134}}}};
      response.set_content(nlohmann::json{{"sha", kCommit}, {"siblings", {sibling}}}.dump(), "application/json");
    });
    r.Get("/api/models/org/embed-GGUF/revision/" + kCommit, [this](const httplib::Request&, httplib::Response& response) {
      nlohmann::json sibling{{"rfilename", "embed.gguf"}, {"size", 134},
                             {"lfs", {{"sha256", platform::Sha256::hex(weights_)}, {"size", weights_.size()}, {"pointerSize", 134}}}};
      response.set_content(nlohmann::json{{"sha", kCommit}, {"siblings", {sibling}}}.dump(), "application/json");
    });
    r.Get("/org/embed-GGUF/resolve/" + kCommit + "/embed.gguf", [this](const httplib::Request&, httplib::Response& response) {
      ++embeddingFileRequests_;
      response.set_content(weights_, "application/octet-stream");
    });
    r.Get("/org/model-GGUF/resolve/" + kCommit + "/(.*)", [this](const httplib::Request&, httplib::Response& response) {
      ++fileRequests_;
      if (holdFile_) {
        // Sends half the file, then holds the rest until the test opens the gate.
        response.set_content_provider(weights_.size(), "application/octet-stream",
                                      [this](size_t offset, size_t, httplib::DataSink& sink) {
                                        if (offset == 0) return sink.write(weights_.data(), weights_.size() / 2);
                                        gate_.wait();
                                        return false;
                                      });
        return;
      }
      response.set_content(weights_, "application/octet-stream");
    });
    server_.start();
    platform::HttpClientConfiguration http;
    http.idleTimeout = 30;
    http_ = std::make_shared<platform::HttpClient>(http);
    platform::HubClientConfiguration hub;
    hub.endpoint = server_.url("");
    hub.progressInterval = 0;

    worker_ = std::thread([this] { context_.run(); });
    AIServiceDependencies deps;
    deps.executor = context_.get_executor();
    deps.defaults = &defaults_;
    deps.keychain = &keychain_;
    deps.notifications = &notifications_;
    deps.front = front_;
    deps.measure = measure_;
    deps.onDeviceModel = onDevice_;
    deps.hub = [client = std::make_shared<platform::HubClient>(http_, hub)] { return client; };
    deps.roots = {folder_ / "data/llm", folder_ / "data/legacy", folder_ / "cache/models", folder_ / "hub"};
    deps.downloadTable = {{kId, {"org/model-GGUF", kFile, "main"}}, {"org/other", {"org/model-GGUF", kFile, "main"}}};
    if (!realModel_) deps.loadModel = [this](const fs::path& file, std::stop_token) -> std::shared_ptr<platform::LanguageModel> {
      ++loads_;
      if (holdLoad_) loadGate_.wait();
      if (failLoad_) throw platform::LanguageModelError(platform::LanguageModelErrorCode::invalidModelFile, "bad file");
      loadedFile_ = file;
      return std::make_shared<platform::FakeLanguageModel>(std::vector<std::vector<std::string>>{{"hi"}});
    };
    deps.clock = clock_;
    deps.localComputeAvailable = [] { return true; };
    deps.cloudSessionToken = [this] { return cloudToken_; };
    // A small text-embedding model on the same hub, its pin the served file's.
    deps.embeddingModel.id = "org/embed-GGUF";
    deps.embeddingModel.source = {"org/embed-GGUF", "embed.gguf", kCommit};
    deps.embeddingModel.bytes = weights_.size();
    deps.embeddingModel.sha256 = platform::Sha256::hex(weights_);
    if (withRetrieval_) {
      auto roots = deps.roots;
      auto entry = deps.embeddingModel;
      deps.retrieval.makeEmbeddingEngine = [this, roots, entry] {
        if (embeddingModelRequired_) requireEmbeddingModelFile(roots, entry);
        return std::shared_ptr<EmbeddingEngine>(embeddings_);
      };
      deps.retrieval.makePipeline = [this](std::shared_ptr<db::DatabaseManager>, std::shared_ptr<EmbeddingEngine> embeddings,
                                           std::shared_ptr<SummarizerEngine> engine, platform::NotificationCenter*,
                                           std::optional<fs::path> vectorFolder) {
        ++pipelinesMade_;
        EXPECT_EQ(embeddings, embeddings_);
        EXPECT_EQ(engine, std::static_pointer_cast<SummarizerEngine>(measure_));
        EXPECT_EQ(vectorFolder, std::nullopt);
        return std::shared_ptr<RAGPipeline>(pipeline_);
      };
    }
    service_ = AIService::create(std::move(deps));
  }
  void TearDown() override {
    if (!worker_.joinable()) return;
    gate_.open();
    loadGate_.open();
    if (service_) run(service_->prepareForTermination());
    service_.reset();
    work_.reset();
    context_.stop();
    worker_.join();
    http_.reset();
    server_.stop();
    ModelRegistry::resetToBundledDefaults();
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(context_, std::move(operation), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("operation did not end");
    return future.get();
  }
  template <class F>
  auto read(F function) {
    return asio::post(context_, asio::use_future(function)).get();
  }
  fs::path downloadFolder() { return folder_ / "cache/models/org/model"; }
  void placeVerifiedModel(const fs::path& folder) {
    fs::create_directories(folder);
    platform::writeFileAtomically(folder / kFile, weights_);
    platform::writeModelManifest(folder, {"org/model-GGUF", "main", kCommit, {{kFile, weights_.size(), std::nullopt, std::nullopt}}});
  }

  bool realModel_ = false;  // the runtime's own loader on the tiny test model
  bool withRetrieval_ = false;  // the infrastructure start-up makes the scripted pipeline
  bool embeddingModelRequired_ = false;  // the engine is made only once the embedding model is on disk
  std::atomic<int> embeddingFileRequests_{0};
  TempFolder folder_;
  std::string weights_;
  std::atomic<int> status_{200};
  std::atomic<bool> holdFile_{false};
  std::atomic<int> fileRequests_{0};
  std::atomic<int> loads_{0};
  std::atomic<bool> failLoad_{false};
  std::atomic<bool> holdLoad_{false};
  std::optional<std::string> cloudToken_;  // set by the test thread only between operations
  fs::path loadedFile_;
  Gate gate_;
  Gate loadGate_;
  LoopbackServer server_;
  std::shared_ptr<platform::HttpClient> http_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread worker_;
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  testing::FlakyKeychain keychain_;
  platform::NotificationCenter notifications_{context_.get_executor()};
  std::shared_ptr<FakeGenerationFront> front_ = std::make_shared<FakeGenerationFront>();
  std::shared_ptr<FrontMeasure> measure_ = std::make_shared<FrontMeasure>(context_.get_executor(), front_);
  std::shared_ptr<testing::ScriptedOnDeviceModel> onDevice_ = std::make_shared<testing::ScriptedOnDeviceModel>();
  std::shared_ptr<ManualServiceClock> clock_ = std::make_shared<ManualServiceClock>();
  std::shared_ptr<testing::ScriptedEmbeddingEngine> embeddings_ = std::make_shared<testing::ScriptedEmbeddingEngine>();
  std::shared_ptr<testing::ScriptedRAGPipeline> pipeline_ =
      std::make_shared<testing::ScriptedRAGPipeline>(context_.get_executor());
  std::atomic<int> pipelinesMade_{0};
  std::shared_ptr<AIService> service_;
};

TEST_F(AIServiceTest, InstallDownloadsVerifiesAndLoadsTheModel) {
  run(service_->initialize());
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::fallbackDownloadRequired);
  run(service_->installFallbackModel(kId));
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Tiny Model"));
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::local);
  EXPECT_EQ(loadedFile_, downloadFolder() / kFile);
  EXPECT_TRUE(platform::isVerifiedModelFolder(downloadFolder()));
  EXPECT_FALSE(fs::exists(downloadFolder() / LocalFallbackSelectionPolicy::downloadInProgressMarker));
  EXPECT_FALSE(read([&] { return service_->modelInstall().has_value(); }));

  // Already complete: straight to loading, no download and no marker.
  int requests = fileRequests_;
  run(service_->installFallbackModel(kId));
  EXPECT_EQ(fileRequests_.load(), requests);
  EXPECT_EQ(loads_.load(), 2);
}

// A model folder whose manifest lists the digest of the served weights but holds other bytes of their
// size: the runtime never reads it, and an install fetches it again.
TEST_F(AIServiceTest, ADamagedModelIsNeverLoadedAndAnInstallFetchesItAgain) {
  fs::create_directories(downloadFolder());
  std::string damaged = weights_;
  damaged[damaged.size() / 2] ^= 0x5a;
  platform::writeFileAtomically(downloadFolder() / kFile, damaged);
  platform::writeModelManifest(downloadFolder(), {"org/model-GGUF", "main", kCommit,
                                                  {{kFile, damaged.size(), platform::Sha256::hex(weights_), std::nullopt}}});
  EXPECT_ANY_THROW(run(service_->installFallbackModel(kId)));  // cached by its size, refused by its bytes
  EXPECT_EQ(loads_.load(), 0);
  EXPECT_EQ(fileRequests_.load(), 0);
  EXPECT_TRUE(read([&] { return service_->isLocalModelDamaged(); }));
  EXPECT_FALSE(read([&] { return service_->modelFiles().isModelCached(kId); }));

  run(service_->installFallbackModel(kId));
  EXPECT_EQ(fileRequests_.load(), 1);
  EXPECT_EQ(loads_.load(), 1);
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Tiny Model"));
  EXPECT_FALSE(read([&] { return service_->isLocalModelDamaged(); }));
}

TEST_F(AIServiceTest, WithAnotherProviderAnInstalledModelIsTestLoadedAndSelected) {
  AIConfig gemini = AIConfig::defaults();
  gemini.provider = Provider::gemini;
  gemini.geminiKey = "g-key";
  run(service_->applyConfig(gemini));
  run(service_->installFallbackModel(std::string("org/other")));
  EXPECT_EQ(loads_.load(), 1);
  EXPECT_EQ(read([&] { return service_->currentConfig().selectedModelId; }), "org/other");
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::gemini);
  EXPECT_FALSE(read([&] { return service_->isModelLoaded(); }));

  failLoad_ = true;  // a broken model is found now, and remembered
  EXPECT_THROW(run(service_->installFallbackModel(std::string(kId))), AIError);
  EXPECT_TRUE(read([&] { return service_->modelsThatFailedToLoad().count(kId) > 0; }));
  EXPECT_EQ(read([&] { return service_->currentConfig().selectedModelId; }), "org/other");
}

TEST_F(AIServiceTest, FailedInstallsKeepTheirPartialFilesAndSayWhy) {
  struct Case {
    int status;
    const char* message;
  } cases[] = {{401, nullptr}, {500, "The model hub answered 500 Internal Server Error: the fault is on its side. Try again later."}};
  for (const auto& c : cases) {
    status_ = c.status;
    EXPECT_ANY_THROW(run(service_->installFallbackModel(kId))) << c.status;
    auto failure = read([&] { return service_->lastModelInstallFailure(); });
    ASSERT_TRUE(failure) << c.status;
    if (c.message) {
      EXPECT_EQ(failure->message, c.message);
    }
    // No download writes here any more: no marker is left to hide a model placed by hand, and
    // without its manifest the partial folder is no model.
    EXPECT_FALSE(fs::exists(downloadFolder() / LocalFallbackSelectionPolicy::downloadInProgressMarker));
    EXPECT_FALSE(read([&] { return service_->modelFiles().isModelCached(kId); }));
    EXPECT_FALSE(read([&] { return service_->modelInstall().has_value(); }));
  }
  // Ids outside the catalog, or badly formed, are refused before anything is written.
  for (const char* bad : {"org/unknown", "../x", "a/b/c"})
    EXPECT_THROW(run(service_->installFallbackModel(std::string(bad))), AIError) << bad;
}

TEST_F(AIServiceTest, AStalledDownloadFailsOnTheTestClock) {
  holdFile_ = true;
  auto install = asio::co_spawn(context_, service_->installFallbackModel(kId), asio::use_future);
  // Half the file has arrived and been reported; then nothing more comes.
  ASSERT_TRUE(eventually([&] {
    return read([&] { return service_->modelInstall() && service_->modelInstall()->progress >= 0.5; });
  }));
  clock_->advance(599s);
  EXPECT_EQ(install.wait_for(50ms), std::future_status::timeout);
  clock_->advance(10s);
  ASSERT_EQ(install.wait_for(20s), std::future_status::ready);
  try {
    install.get();
    FAIL() << "the stalled install succeeded";
  } catch (const AIError& e) {
    EXPECT_EQ(e.detail, "The download stopped making progress. Check your internet connection and try again.");
  }
  EXPECT_FALSE(fs::exists(downloadFolder() / LocalFallbackSelectionPolicy::downloadInProgressMarker));
  EXPECT_FALSE(read([&] { return service_->modelFiles().isModelCached(kId); }));
}

TEST_F(AIServiceTest, CancellingAnInstallRecordsNoFailureAndLeavesNoModel) {
  holdFile_ = true;
  auto install = asio::co_spawn(context_, service_->installFallbackModel(kId), asio::use_future);
  ASSERT_TRUE(eventually([&] { return fileRequests_ > 0; }));
  // A second install while one runs returns at once and changes nothing.
  run(service_->installFallbackModel(kId));
  read([&] { service_->cancelModelInstall(); return 0; });
  ASSERT_EQ(install.wait_for(20s), std::future_status::ready);
  EXPECT_ANY_THROW(install.get());
  EXPECT_FALSE(read([&] { return service_->lastModelInstallFailure().has_value(); }));
  EXPECT_FALSE(read([&] { return service_->modelInstall().has_value(); }));
  EXPECT_FALSE(fs::exists(downloadFolder() / LocalFallbackSelectionPolicy::downloadInProgressMarker));
  EXPECT_FALSE(read([&] { return service_->modelFiles().isModelCached(kId); }));
}

TEST_F(AIServiceTest, DeletingLeavesTheHubCacheAndRoutesAgain) {
  placeVerifiedModel(downloadFolder());
  fs::path hubRepo = folder_ / "hub/models--org--model";
  fs::create_directories(hubRepo / "refs");
  platform::writeFileAtomically(hubRepo / "refs/main", kCommit);
  run(service_->ensureReadyForInference());
  ASSERT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Tiny Model"));

  auto freed = run(service_->deleteModel(kId));
  EXPECT_GT(freed, 0);
  EXPECT_FALSE(fs::exists(downloadFolder()));
  EXPECT_TRUE(fs::exists(hubRepo / "refs/main"));
  EXPECT_FALSE(read([&] { return service_->isModelLoaded(); }));
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::fallbackDownloadRequired);

  for (const char* bad : {"org/unknown", "org/..", "a/b/c", ""})
    EXPECT_THROW(run(service_->deleteModel(std::string(bad))), LocalModelChangeError) << bad;
}

TEST_F(AIServiceTest, TheOpenAIKeyGoesOnlyToAnAcceptableBaseURL) {
  struct Case {
    std::string baseURL;
    bool accepted;
  } cases[] = {{"", true},
               {"https://api.example.com/v1", true},
               {"http://127.0.0.1:8080/v1", true},
               {"http://localhost:1234", true},
               {"http://api.example.com/v1", false},
               {"https://user:pw@api.example.com", false},
               {"not a url", false},
               {"api.example.com", false},
               {"ftp://api.example.com", false}};
  for (const auto& c : cases) {
    AIConfig config = AIConfig::defaults();
    config.provider = Provider::openAICompatible;
    config.openAIKey = "sk-test-key";
    config.openAIBaseURL = c.baseURL;
    front_->backend = FakeGenerationFront::Backend::none;
    if (c.accepted) {
      run(service_->applyConfig(config));
      EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::openAI) << c.baseURL;
      EXPECT_EQ(front_->openAIBaseURL, c.baseURL.empty() ? std::nullopt : std::optional(c.baseURL));
    } else {
      try {
        run(service_->applyConfig(config));
        ADD_FAILURE() << c.baseURL << " was accepted";
      } catch (const AIError& e) {
        EXPECT_EQ(e.code(), AIErrorCode::openAINotConfigured) << c.baseURL;
      }
      EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::none) << c.baseURL;
    }
  }
}

TEST_F(AIServiceTest, TheNewestApplyWins) {
  AIConfig gemini = AIConfig::defaults();
  gemini.provider = Provider::gemini;
  gemini.geminiKey = "g-key";
  AIConfig openAI = AIConfig::defaults();
  openAI.provider = Provider::openAICompatible;
  openAI.openAIKey = "o-key";
  // Both start in one turn of the loop, so the second begins while the first is under way.
  std::future<void> first, second;
  read([&] {
    first = asio::co_spawn(context_, service_->applyConfig(gemini), asio::use_future);
    second = asio::co_spawn(context_, service_->applyConfig(openAI), asio::use_future);
    return 0;
  });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(second.get());
  // The first either finished before the second began or reports that it was overtaken.
  try {
    first.get();
  } catch (const AIApplyOvertakenError&) {
  }
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::openAI);
  EXPECT_EQ(read([&] { return service_->provider(); }), Provider::openAICompatible);
}

TEST_F(AIServiceTest, TerminationDuringALoadIsFinal) {
  placeVerifiedModel(downloadFolder());
  holdLoad_ = true;
  auto prepare = asio::co_spawn(context_, service_->ensureReadyForInference(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return loads_ > 0; }));
  run(service_->prepareForTermination());
  loadGate_.open();
  ASSERT_EQ(prepare.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(prepare.get());
  EXPECT_FALSE(read([&] { return service_->isModelLoaded(); }));
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::none);
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::notConfigured);
  EXPECT_EQ(read([&] { return service_->generationReadiness().reason; }), GenerationReadiness::Reason::terminating);
  run(service_->initialize());
  run(service_->ensureReadyForInference());
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::none);
  EXPECT_EQ(loads_.load(), 1);
}

// A change that waits for the service to be free and is cancelled meanwhile ends there, leaving
// alone the model a load is reading.
TEST_F(AIServiceTest, ACancelledWaitForABusyServiceChangesNothing) {
  placeVerifiedModel(downloadFolder());
  holdLoad_ = true;
  auto prepare = asio::co_spawn(context_, service_->ensureReadyForInference(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return loads_ > 0; }));
  asio::cancellation_signal cancel;
  auto deletion = asio::co_spawn(context_, service_->deleteModel(kId),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  read([] { return 0; });  // the deletion has reached its wait
  read([&] {
    cancel.emit(asio::cancellation_type::terminal);
    return 0;
  });
  ASSERT_EQ(deletion.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(deletion.get(), std::system_error);
  EXPECT_TRUE(fs::exists(downloadFolder() / kFile)) << "the model being loaded is still there";
  loadGate_.open();
  ASSERT_EQ(prepare.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(prepare.get());
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Tiny Model"));
}

TEST_F(AIServiceTest, AutoUnloadFollowsTheTestClockAndWaitsForGenerations) {
  placeVerifiedModel(downloadFolder());
  run(service_->ensureReadyForInference());
  ASSERT_TRUE(read([&] { return service_->isModelLoaded(); }));
  clock_->advance(60s);
  // A generation in flight postpones the unload.
  front_->script = FakeGenerationFront::Script::waitForCancel;
  asio::cancellation_signal leave;
  GenerationRequest request{"question", std::nullopt};
  auto generation = asio::co_spawn(context_, service_->directGenerateText(request),
                                   asio::bind_cancellation_slot(leave.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return front_->waiting.load(); }));
  clock_->advance(180s);
  EXPECT_FALSE(eventually([&] { return !read([&] { return service_->isModelLoaded(); }); }, 200ms));
  // The consumer leaving stops the generation and the count comes back.
  asio::post(context_, [&] { leave.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(generation.wait_for(20s), std::future_status::ready);
  EXPECT_ANY_THROW(generation.get());
  EXPECT_TRUE(front_->cancelled.load());
  EXPECT_EQ(read([&] { return service_->generationActivityCount(); }), 0);
  // Idle for the whole period after it: asleep, still ready for the next request.
  clock_->advance(121s);
  ASSERT_TRUE(eventually([&] { return !read([&] { return service_->isModelLoaded(); }); }));
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::unloadedToSaveMemory("Tiny Model"));
  EXPECT_EQ(read([&] { return service_->generationReadiness().kind; }), GenerationReadiness::Kind::ready);
  front_->script = FakeGenerationFront::Script::reply;
  GenerationRequest again{"question", std::nullopt};
  EXPECT_EQ(run(service_->directGenerateText(again)), "reply from local");
}

TEST_F(AIServiceTest, AProviderSwitchBeforeTheUnloadLeavesTheNewBackendAlone) {
  placeVerifiedModel(downloadFolder());
  run(service_->ensureReadyForInference());
  ASSERT_TRUE(read([&] { return service_->isModelLoaded(); }));
  AIConfig gemini = AIConfig::defaults();
  gemini.provider = Provider::gemini;
  gemini.geminiKey = "g-key";
  run(service_->applyConfig(gemini));
  clock_->advance(std::chrono::minutes(3));
  EXPECT_FALSE(eventually([&] { return read([&] { return service_->status().kind; }) != AIStatus::Kind::ready; }, 200ms));
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::ready("gemini-2.5-flash-lite"));
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::gemini);
  EXPECT_FALSE(read([&] { return service_->isModelLoaded(); }));
}

TEST_F(AIServiceTest, AnAbsurdUnloadPeriodIsCappedAndKept) {
  placeVerifiedModel(downloadFolder());
  run(service_->ensureReadyForInference());
  run(service_->setAutoUnload(true, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(read([&] { return service_->currentConfig().autoUnloadMinutes; }), std::numeric_limits<std::int64_t>::max());
  GenerationRequest request{"q", std::nullopt};
  run(service_->directGenerateText(request));  // restarts the timer with the capped period
  clock_->advance(std::chrono::hours(24));
  EXPECT_FALSE(eventually([&] { return !read([&] { return service_->isModelLoaded(); }); }, 200ms));
  clock_->advance(std::chrono::minutes(525'600));
  EXPECT_TRUE(eventually([&] { return !read([&] { return service_->isModelLoaded(); }); }));
}

TEST_F(AIServiceTest, OnDeviceFailureBeforeOutputIsAnsweredByTheLocalModel) {
  onDevice_->available = true;
  placeVerifiedModel(downloadFolder());
  run(service_->ensureReadyForInference());
  ASSERT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Apple On-Device"));
  front_->script = FakeGenerationFront::Script::failOnDevice;
  murmory::testing::LogCapture logs;
  GenerationRequest request{"what did Dana promise", std::nullopt};
  EXPECT_EQ(run(service_->directGenerateText(request)), "reply from local");
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("Dana"), std::string::npos) << record.message;
}

class AIServiceRealModelTest : public AIServiceTest {
 protected:
  AIServiceRealModelTest() { realModel_ = true; }
};

TEST_F(AIServiceRealModelTest, InstalledModelLoadsOnTheRuntimeAndAnUnverifiedOneDoesNot) {
  run(service_->installFallbackModel(kId));
  ASSERT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Tiny Model"));
  ASSERT_TRUE(front_->localModel);
  EXPECT_EQ(front_->localModel->architecture(), "llama");
  // The same bytes without a manifest are never handed to the runtime.
  run(service_->deleteModel(kId));
  fs::create_directories(downloadFolder());
  platform::writeFileAtomically(downloadFolder() / kFile, weights_);
  run(service_->ensureReadyForInference());
  EXPECT_FALSE(read([&] { return service_->isModelLoaded(); }));
  EXPECT_FALSE(front_->localModel);
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::fallbackDownloadRequired);
}

TEST(AIServiceCloudTest, AccountChangeNeedsActivationTable) {
  using S = std::optional<std::string>;
  struct Case {
    Provider provider;
    S active, current;
    bool expected;
  } cases[] = {{Provider::gemini, S("a"), S("b"), false},  {Provider::murmoryCloud, S("a"), S(), true},
               {Provider::murmoryCloud, S(), S(), false},  {Provider::murmoryCloud, S(), S("b"), true},
               {Provider::murmoryCloud, S(), S(""), false}, {Provider::murmoryCloud, S("a"), S(""), true},
               {Provider::murmoryCloud, S("a"), S("a"), false}, {Provider::murmoryCloud, S("a"), S("b"), true}};
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(AIService::cloudAccountChangeNeedsActivation(cases[i].provider, cases[i].active, cases[i].current),
              cases[i].expected) << i;
}

// The first rule that the lower-cased descriptions match names the failure; none: the
// description as it stands.
TEST(AIServiceMessagesTest, ALocalModelFailureIsNamedByTheFirstRuleItsDescriptionsMatch) {
  const std::string shader = AIService::localModelLoadErrorMessage("", "model.metallib missing");
  const std::string network = "Network error. Check your internet connection and try again.";
  const std::string denied = "Fallback model access was denied. Check your internet connection and try again.";
  const std::string memory = "Not enough memory. Close other apps and try again.";
  const std::string missing = "Model not found on Hugging Face. The model ID may be incorrect.";
  struct Case {
    const char* localized;
    const char* debug;
    std::string expected;
  } cases[] = {
      {"The Internet connection appears to be offline.", "", network},
      {"HTTP 404", "", missing},
      {"Forbidden (404)", "", denied},  // access is tried before not-found
      {"Access Denied by the host", "", denied},
      {"ggml: failed to allocate buffer: Out Of Memory", "", memory},
      {"tokenizer.json not found", "", missing},
      {"No memory here, but a network", "", network},
      {"The download was refused", "Metal: Library not found", shader},
      {"The Runtime Could Not Load This Model.", "LanguageModelError code 2", "The Runtime Could Not Load This Model."},
  };
  EXPECT_NE(shader.find("shader library"), std::string::npos) << shader;
  for (const auto& c : cases) EXPECT_EQ(AIService::localModelLoadErrorMessage(c.localized, c.debug), c.expected) << c.localized;
}

TEST(AIServiceMessagesTest, AnInstallFailureIsRecordedWithTheMessageOfItsKind) {
  const std::string network = "Network error. Check your internet connection and try again.";
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string expected;
  } cases[] = {
      {"storage", std::make_exception_ptr(AIError::insufficientStorage(1.04, 2.0)),
       "Not enough storage (1.0 GB available, 2.0 GB needed). Free disk space and try again."},
      {"load", std::make_exception_ptr(AIError::loadFailed("The model file is damaged.")), "The model file is damaged."},
      {"other AI error", std::make_exception_ptr(AIError::notInitialized()), "AI service not initialized"},
      {"a network failure", std::make_exception_ptr(platform::UrlError(platform::UrlErrorCode::timedOut, "timed out")), network},
      {"hub 404", std::make_exception_ptr(platform::UrlError::forStatus(404)),
       "The model hub answered 404 Not Found: it does not have this model's file. Check the model hub address in the "
       "settings (modelHubEndpoint)."},
      {"hub 503", std::make_exception_ptr(platform::UrlError::forStatus(503)),
       "The model hub answered 503 Service Unavailable: the fault is on its side. Try again later."},
      {"hub 429", std::make_exception_ptr(platform::UrlError::forStatus(429)),
       "The model hub answered 429 Too Many Requests: it refused the download."},
      {"hub offline", std::make_exception_ptr(platform::HubError(platform::HubErrorCode::notConnected, "offline")), network},
      {"hub digest", std::make_exception_ptr(platform::HubError(platform::HubErrorCode::hashMismatch, "digest")),
       "The downloaded model was damaged on the way (it does not match the model hub's). Try again."},
      {"anything else", std::make_exception_ptr(std::runtime_error("cudaMalloc: out of memory")),
       "Not enough memory. Close other apps and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(AIService::modelInstallFailureMessage(c.error), c.expected) << c.what;
  EXPECT_EQ(AIService::localLoadFailureMessage(std::make_exception_ptr(AIError::loadFailed("out of memory")), "org/x"),
            "out of memory");  // a load failure's own message is kept as it is
  EXPECT_EQ(AIService::localLoadFailureMessage(std::make_exception_ptr(std::runtime_error("HTTP 403")), "org/x"),
            "Fallback model access was denied. Check your internet connection and try again.");
}

TEST_F(AIServiceTest, AccountAndSwitchChangesFollowTheUser) {
  AIConfig cloud = AIConfig::defaults();
  cloud.provider = Provider::murmoryCloud;
  EXPECT_THROW(run(service_->applyConfig(cloud)), AIError);  // not signed in: the settings roll back
  EXPECT_EQ(read([&] { return service_->currentConfig().provider; }), Provider::localMLX);

  run(service_->setProvider(Provider::murmoryCloud));
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::notConfigured);
  cloudToken_ = "session-1";
  run(service_->handleCloudAccountChange());
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Murmory Cloud"));
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::cloud);
  cloudToken_.reset();
  run(service_->handleCloudAccountChange());
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::notConfigured);
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::none);

  cloudToken_ = "session-2";
  run(service_->handleCloudAccountChange());
  defaults_.setBoolean("aiEnabled", false);
  run(service_->handleAIEnabledChange());
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::none);
  EXPECT_EQ(read([&] { return service_->generationReadiness().reason; }), GenerationReadiness::Reason::aiDisabled);
}

TEST_F(AIServiceTest, SelectingAnotherDownloadedModelReloadsIt) {
  placeVerifiedModel(downloadFolder());
  placeVerifiedModel(folder_ / "cache/models/org/other");
  run(service_->ensureReadyForInference());
  ASSERT_EQ(read([&] { return service_->loadedModelId(); }), kId);
  run(service_->selectFallbackModel("org/other"));
  EXPECT_EQ(read([&] { return service_->loadedModelId(); }), "org/other");
  EXPECT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Other"));
  EXPECT_EQ(read([&] { return service_->currentConfig().selectedModelId; }), "org/other");
  run(service_->selectFallbackModel("org/missing"));  // not downloaded: nothing changes
  EXPECT_EQ(read([&] { return service_->currentConfig().selectedModelId; }), "org/other");
}

// ---- Screen labels and key details ----

class AIServiceTextModelTest : public AIServiceTest {
 protected:
  void SetUp() override {
    AIServiceTest::SetUp();
    database_ = std::make_shared<db::DatabaseManager>(folder_ / "murmory.db");
    recordingId_ = database_->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 600,
                                            folder_ / "a.m4a", 1000, std::string("zoom.us"), std::nullopt, 0.0, false);
  }
  void store(const std::vector<std::pair<std::string, std::optional<std::string>>>& featured) {
    std::vector<db::DatabaseManager::ScreenCaptureRecord> captures;
    for (const auto& [text, label] : featured) {
      db::DatabaseManager::ScreenCaptureRecord r;
      r.ordinal = static_cast<int>(captures.size()) + 1;
      r.firstTimeMs = 1000 * r.ordinal;
      r.imageFile = "screen-" + std::to_string(r.ordinal) + ".png";
      r.ocrText = text;
      r.featured = true;
      r.label = label;
      captures.push_back(r);
    }
    db::DatabaseManager::SlideExtractionState state;
    state.kind = "document";
    ASSERT_TRUE(database_->replaceSlides(recordingId_, state, {}, captures));
  }
  std::vector<std::optional<std::string>> labels() {
    std::vector<std::optional<std::string>> out;
    for (const auto& c : database_->screenCaptures(recordingId_)) out.push_back(c.record.label);
    return out;
  }
  std::vector<GenerationRequest> requests() {
    std::lock_guard lock(front_->mutex);
    return front_->requests;
  }
  void answer(std::string text) {
    std::lock_guard lock(front_->mutex);
    front_->answer = std::move(text);
  }
  asio::awaitable<std::string> generate(KeyDetailModel model) {
    GenerationParameters parameters;
    std::string text = co_await model.generate("name it", "Tenant ID: 42", "system", parameters);
    co_return text;
  }

  std::shared_ptr<db::DatabaseManager> database_;
  std::int64_t recordingId_ = 0;
};

TEST_F(AIServiceTextModelTest, FeaturedCapturesWithoutALabelAreCaptionedByTheLocalModel) {
  placeVerifiedModel(downloadFolder());
  const std::string secret = "Xy7~Qm2.Lk9_Pz4-Rt";
  store({{"Client Secret: " + secret + "\nApp registration", std::nullopt}, {"Mailboxes", std::string("Kept")}});
  answer("App registration secrets");
  // Not yet set up: the service gets ready on its own, and the model runs on this machine.
  EXPECT_EQ(run(service_->labelScreenCaptures(recordingId_, database_)), 1);
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{"App registration secrets", "Kept"}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].task, LLMGenerationTask::title);
  EXPECT_EQ(sent[0].executionMode, LLMExecutionMode::background);
  EXPECT_EQ(sent[0].prompt, ScreenCaptureLabeler::prompt);
  EXPECT_NE(sent[0].context.find(secret), std::string::npos);
  EXPECT_EQ(read([&] { return service_->generationActivityCount(); }), 0);

  // Nothing left waiting: no request, whatever the readiness.
  EXPECT_EQ(run(service_->labelScreenCaptures(recordingId_, database_)), 0);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AIServiceTextModelTest, AHostedModelSeesRevealedValuesMasked) {
  AIConfig gemini = AIConfig::defaults();
  gemini.provider = Provider::gemini;
  gemini.geminiKey = "g-key";
  run(service_->applyConfig(gemini));
  const std::string secret = "Xy7~Qm2.Lk9_Pz4-Rt";
  store({{"Client Secret: " + secret + "\nApp registration", std::nullopt}});
  answer("App registration secrets");
  EXPECT_EQ(run(service_->labelScreenCaptures(recordingId_, database_)), 1);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].context.find(secret), std::string::npos);
  EXPECT_NE(sent[0].context.find("[hidden]"), std::string::npos);

  auto hosted = run(service_->keyDetailModel());
  ASSERT_TRUE(hosted.has_value());
  EXPECT_FALSE(hosted->runsOnDevice);
}

TEST_F(AIServiceTextModelTest, KeyDetailsAskWithTheChatTaskAndARecordStaysOnThisMachine) {
  placeVerifiedModel(downloadFolder());
  auto model = run(service_->keyDetailModel());
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE(model->runsOnDevice);
  EXPECT_EQ(run(generate(*model)), "reply from local");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].task, LLMGenerationTask::chat);
  EXPECT_EQ(sent[0].executionMode, LLMExecutionMode::background);
  EXPECT_EQ(sent[0].context, "Tenant ID: 42");
  EXPECT_EQ(sent[0].systemPrompt, std::optional<std::string>("system"));
  // Counting follows the engine; a capacity below nothing is 0.
  EXPECT_EQ(run(model->countTokens("12345678")), 2);
  measure_->window = 100;
  GenerationParameters large;
  large.maxTokens = 500;
  EXPECT_EQ(run(model->capacity("p", "s", large)), 0);

  // The record was made unmasked for this machine: after a switch to a hosted model it sends nothing.
  AIConfig gemini = AIConfig::defaults();
  gemini.provider = Provider::gemini;
  gemini.geminiKey = "g-key";
  run(service_->applyConfig(gemini));
  EXPECT_THROW(run(generate(*model)), AIError);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AIServiceTextModelTest, WithAIOffOrNoModelNothingIsAsked) {
  store({{"App registration", std::nullopt}});
  defaults_.setBoolean("aiEnabled", false);
  run(service_->handleAIEnabledChange());
  murmory::testing::LogCapture logs;
  EXPECT_EQ(run(service_->labelScreenCaptures(recordingId_, database_)), 0);
  EXPECT_FALSE(run(service_->keyDetailModel()).has_value());
  EXPECT_FALSE(run(service_->screenLabelModel()).has_value());
  EXPECT_TRUE(logs.contains("AIService", "Screen labels: AI isn't ready, recording " + std::to_string(recordingId_) +
                                              " waits for a later try"));
  EXPECT_TRUE(logs.contains("AIService", "Key details: AI isn't ready, named from the screen for now"));
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{std::nullopt}));

  // Ready, but the engine has no model: labelling fails, key details go without.
  defaults_.setBoolean("aiEnabled", true);
  run(service_->handleAIEnabledChange());
  placeVerifiedModel(downloadFolder());
  run(service_->ensureReadyForInference());
  measure_->backend.reset();
  EXPECT_THROW(run(service_->labelScreenCaptures(recordingId_, database_)), AIError);
  EXPECT_FALSE(run(service_->keyDetailModel()).has_value());
  EXPECT_TRUE(requests().empty());
}

TEST_F(AIServiceTextModelTest, ARecordOutlivingTheServiceFailsToGenerate) {
  placeVerifiedModel(downloadFolder());
  auto model = run(service_->keyDetailModel());
  ASSERT_TRUE(model.has_value());
  run(service_->prepareForTermination());
  std::weak_ptr<AIService> gone = service_;
  service_.reset();
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  try {
    run(generate(*model));
    ADD_FAILURE() << "generated without a service";
  } catch (const AIError& e) {
    EXPECT_STREQ(e.what(), "AI service not initialized");
  }
}


// ---- Chat, long meetings and the retrieval index ----

bool isNotInitialized(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const AIError& e) {
    return e.code() == AIErrorCode::notInitialized;
  } catch (...) {
  }
  return false;
}

class AIServiceRetrievalTest : public AIServiceTest {
 protected:
  AIServiceRetrievalTest() { withRetrieval_ = true; }

  template <class T>
  std::exception_ptr failureOf(asio::awaitable<T> operation) {
    try {
      run(std::move(operation));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // Reads the whole stream; what ended it, if anything.
  std::pair<std::string, std::exception_ptr> readAll(TextStream& stream) {
    std::string text;
    auto reader = [&]() -> asio::awaitable<void> {
      while (true) {
        std::optional<std::string> chunk = co_await stream.next();
        if (!chunk) co_return;
        text += *chunk;
      }
    };
    return {text, failureOf(reader())};
  }
  std::int64_t count() {
    return read([&] { return service_->generationActivityCount(); });
  }
  TextStream agentChat(std::string query, std::optional<std::int64_t> filter = std::nullopt) {
    return service_->agentChat(std::move(query), "session", filter, LLMGenerationTask::chat,
                               LLMExecutionMode::interactive, GenerationParameters::chat, SummaryBrief::standard(),
                               nullptr);
  }
  // The on-device model answers and a verified local model waits on disk for a failover.
  void readyOnDeviceWithFallback() {
    onDevice_->available = true;
    placeVerifiedModel(downloadFolder());
    run(service_->ensureReadyForInference());
    ASSERT_EQ(read([&] { return service_->status(); }), AIStatus::ready("Apple On-Device"));
  }
  void readyOnGemini() {
    run(service_->initialize());
    AIConfig gemini = AIConfig::defaults();
    gemini.provider = Provider::gemini;
    gemini.geminiKey = "g-key";
    run(service_->applyConfig(gemini));
    ASSERT_TRUE(read([&] { return service_->isReady(); }));
  }
  // The on-device backend's own errors: one the downloaded model may answer instead, and one it
  // may not (whose words carry what was being read).
  static std::exception_ptr onDeviceFailure(bool allowsFallback) {
    using Error = AppleFoundationModelBackendError;
    return std::make_exception_ptr(allowsFallback ? Error::of(Error::Code::assetsUnavailable)
                                                  : Error::generationFailed("on-device failure while reading Dana's notes"));
  }
};

// The app's composition: no pipeline can be made, so every retrieval operation says so honestly.
TEST_F(AIServiceTest, WithoutAPipelineChatAndIndexingAreNotInitialized) {
  murmory::testing::LogCapture logs;
  run(service_->initialize());
  EXPECT_TRUE(read([&] { return service_->isInitialized(); }));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] Initialize complete - ragPipeline: false"));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] Indexed recordings count: 0"));
  AIConfig gemini = AIConfig::defaults();
  gemini.provider = Provider::gemini;
  gemini.geminiKey = "g-key";
  run(service_->applyConfig(gemini));
  ASSERT_TRUE(read([&] { return service_->isReady(); }));

  auto chat = service_->chat("q", std::nullopt, "s");
  auto chatEnd = asio::co_spawn(context_, chat.collect(), asio::use_future);
  EXPECT_THROW(chatEnd.get(), AIError);
  auto agent = service_->agentChat("q", "s", std::nullopt, LLMGenerationTask::chat, LLMExecutionMode::interactive,
                                   GenerationParameters::chat, SummaryBrief::standard(), nullptr);
  auto agentEnd = asio::co_spawn(context_, agent.collect(), asio::use_future);
  EXPECT_THROW(agentEnd.get(), AIError);
  EXPECT_TRUE(logs.contains("AIService", "[AIService.agentChat] ERROR: ragPipeline is nil"));
  MeetingContentRequest meeting;
  meeting.wantsSummary = true;
  EXPECT_THROW(run(service_->generateMeetingContent(meeting)), AIError);
  EXPECT_TRUE(logs.contains("AIService", "[AIService.generateMeetingContent] ERROR: ragPipeline is nil"));
  db::Recording recording;
  recording.id = 3;
  EXPECT_THROW(run(service_->indexRecording(recording, {}, {})), AIError);
  run(service_->indexRecordingSummary(3));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] indexRecordingSummary: ragPipeline is nil, skipping"));
  run(service_->refreshIndexingStatus());
  EXPECT_THROW(run(service_->rebuildIndex()), AIError);
  EXPECT_TRUE(logs.contains("AIService", "[AIService] rebuildIndex called, isInitialized: true, ragPipeline: false"));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] ERROR: ragPipeline is nil"));
  EXPECT_EQ(read([&] { return service_->indexedRecordingsCount(); }), 0);
  EXPECT_EQ(read([&] { return service_->generationActivityCount(); }), 0);
}

TEST_F(AIServiceRetrievalTest, ChatPassesTheQuestionOnWithTheChatPreset) {
  readyOnGemini();
  EXPECT_EQ(pipelinesMade_.load(), 1);
  auto stream = service_->chat("what was decided", 7, "s1");
  auto [text, error] = readAll(stream);
  EXPECT_EQ(text, "answer");
  EXPECT_EQ(error, nullptr);
  auto calls = pipeline_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].agent);
  EXPECT_EQ(calls[0].query, "what was decided");
  EXPECT_EQ(calls[0].sessionId, "s1");
  EXPECT_EQ(calls[0].recordingFilter, 7);
  EXPECT_TRUE(calls[0].persistUserMessage);
  EXPECT_TRUE(calls[0].persistAssistantMessage);
  EXPECT_EQ(calls[0].task, LLMGenerationTask::chat);
  EXPECT_EQ(calls[0].executionMode, LLMExecutionMode::interactive);
  EXPECT_EQ(calls[0].parameters, GenerationParameters::chat);
  EXPECT_EQ(count(), 0);
}

TEST_F(AIServiceRetrievalTest, ChatWithoutAReadyBackendEndsNotInitializedWithoutAskingThePipeline) {
  run(service_->initialize());
  ASSERT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::fallbackDownloadRequired);
  auto waiting = service_->chat("q", std::nullopt, "s");
  EXPECT_TRUE(isNotInitialized(readAll(waiting).second));
  // While the fallback downloads the status shows the download; still nothing to chat with.
  holdFile_ = true;
  auto install = asio::co_spawn(context_, service_->installFallbackModel(kId), asio::use_future);
  ASSERT_TRUE(eventually([&] { return read([&] { return service_->status().kind; }) == AIStatus::Kind::downloading; }));
  auto downloading = service_->chat("q", std::nullopt, "s");
  EXPECT_TRUE(isNotInitialized(readAll(downloading).second));
  EXPECT_TRUE(pipeline_->calls().empty());
  EXPECT_EQ(count(), 0);
  read([&] { service_->cancelModelInstall(); return 0; });
  gate_.open();
  ASSERT_EQ(install.wait_for(20s), std::future_status::ready);
}

// On-device failures of an agent chat: retried once on the local model only before any chunk, only
// for the failures that allow it, and the question is stored once.
TEST_F(AIServiceRetrievalTest, AgentChatFailoverRetriesOnceBeforeOutputAndStoresTheQuestionOnce) {
  struct Case {
    const char* name;
    testing::ScriptedRAGPipeline::Reply first;
    std::string text;
    bool fails;
    std::vector<bool> persisted;
  };
  // The cases without a failover leave the on-device model active for the next one.
  const std::vector<Case> cases = {
      {"refused", {{}, onDeviceFailure(false)}, "", true, {true}},
      {"after a chunk", {{"partial"}, onDeviceFailure(true)}, "partial", true, {true}},
      {"before output", {{}, onDeviceFailure(true)}, "answer", false, {true, false}},
  };
  readyOnDeviceWithFallback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline_->script({c.first});
    murmory::testing::LogCapture logs;
    auto stream = agentChat("what did Dana promise", 7);
    auto [text, error] = readAll(stream);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(error != nullptr, c.fails);
    const std::size_t before = pipeline_->calls().size() - c.persisted.size();
    std::vector<bool> persisted;
    for (const auto& call : pipeline_->calls()) persisted.push_back(call.persistUserMessage);
    persisted.erase(persisted.begin(), persisted.begin() + static_cast<std::ptrdiff_t>(std::min(before, persisted.size())));
    EXPECT_EQ(persisted, c.persisted);
    EXPECT_EQ(front_->backend.load(), c.persisted.size() == 2 ? FakeGenerationFront::Backend::local
                                                              : FakeGenerationFront::Backend::onDevice);
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(logs.contains("AIService", "[AIService.agentChat] Query: '<private>', Filter: Optional(7)"));
    EXPECT_EQ(logs.countStartingWith("AIService", "[AIService.agentChat] Retrying on cached MLX fallback"),
              c.persisted.size() - 1);
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("Dana"), std::string::npos) << record.message;
  }
}

TEST_F(AIServiceRetrievalTest, MeetingContentIsCountedOnceAndRetriedOnTheLocalModel) {
  readyOnDeviceWithFallback();
  std::vector<std::int64_t> seen;
  pipeline_->duringMeeting = [&] { seen.push_back(service_->generationActivityCount()); };
  MeetingContentRequest neither;
  neither.recordingId = 4;
  EXPECT_FALSE(run(service_->generateMeetingContent(neither)).has_value());
  EXPECT_EQ(seen, std::vector<std::int64_t>{1});
  EXPECT_EQ(count(), 0);
  // An on-device failure runs the whole request again on the local model.
  {
    std::lock_guard lock(pipeline_->mutex);
    pipeline_->meetingErrors.push_back(onDeviceFailure(true));
  }
  MeetingContentRequest summary;
  summary.recordingId = 4;
  summary.wantsSummary = true;
  auto result = run(service_->generateMeetingContent(summary));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->summaryMarkdown, "summary of 4");
  EXPECT_EQ(pipeline_->meetingCalls.load(), 3);
  EXPECT_EQ(front_->backend.load(), FakeGenerationFront::Backend::local);
  EXPECT_EQ(count(), 0);
}

// A fallback that fails to load leaves the caller with the on-device error, and is not tried again.
TEST_F(AIServiceRetrievalTest, AFailedFailoverEndsWithTheFirstError) {
  readyOnDeviceWithFallback();
  failLoad_ = true;
  front_->script = FakeGenerationFront::Script::failOnDevice;
  murmory::testing::LogCapture logs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    GenerationRequest request{"q", std::nullopt};
    EXPECT_THROW(run(service_->directGenerateText(request)), AppleFoundationModelBackendError);
    EXPECT_EQ(loads_.load(), 1);
    EXPECT_EQ(count(), 0);
  }
  EXPECT_EQ(logs.countStartingWith("AIService", "[AIService] Failover activation of MLX fallback failed: "), 1u);
  EXPECT_EQ(logs.countStartingWith("AIService", "[AIService.directGenerate] Retrying"), 0u);
}

// The consumer leaving stops the pipeline's work; overlapping runs are each counted.
TEST_F(AIServiceRetrievalTest, LeavingConsumersStopTheWorkAndTheCountComesBack) {
  readyOnGemini();
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agentChat" : "chat");
    const int cancelledBefore = pipeline_->cancelled.load();
    pipeline_->script({{{"first"}, nullptr, true}, {{"first"}, nullptr, true}});
    auto start = [&] { return agent ? agentChat("q") : service_->chat("q", std::nullopt, "s"); };
    auto one = start();
    auto two = start();
    ASSERT_TRUE(eventually([&] { return pipeline_->waiting.load() == 2; }));
    EXPECT_EQ(count(), 2);
    read([&] { one.cancel(); return 0; });
    ASSERT_TRUE(eventually([&] { return pipeline_->cancelled.load() == cancelledBefore + 1; }));
    EXPECT_TRUE(eventually([&] { return count() == 1; }));
    read([&] { two.cancel(); return 0; });
    ASSERT_TRUE(eventually([&] { return pipeline_->cancelled.load() == cancelledBefore + 2; }));
    EXPECT_TRUE(eventually([&] { return count() == 0; }));
  }
}

// Chat that cannot start (no embedding model, an index that does not open) leaves the rest of AI up,
// says why, and the next start-up tries it again.
class AIServiceStartUpTest : public AIServiceRetrievalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AIServiceStartUpTest, AFailedChatStartUpKeepsTheReasonAndIsTriedAgain) {
  const bool embeddingsFail = GetParam();
  embeddings_->failLoads = embeddingsFail;
  pipeline_->failingInitializations = embeddingsFail ? 0 : 1;
  EXPECT_NO_THROW(run(service_->initialize()));
  EXPECT_TRUE(read([&] { return service_->isInitialized(); }));
  // The language model's set-up went on: summaries do not wait for chat.
  EXPECT_EQ(read([&] { return service_->status().kind; }), AIStatus::Kind::fallbackDownloadRequired);
  auto state = read([&] { return service_->retrievalState(); });
  EXPECT_EQ(state.kind, RetrievalState::Kind::unavailable);
  EXPECT_EQ(state.reason, embeddingsFail ? "embedding model missing" : "vector store unavailable");
  EXPECT_EQ(read([&] { return service_->retrievalPipeline(); }), nullptr);
  EXPECT_EQ(embeddings_->stops.load(), 1);  // the engine of the failed start holds no thread

  embeddings_->failLoads = false;
  run(service_->initialize());
  EXPECT_EQ(read([&] { return service_->retrievalState().kind; }), RetrievalState::Kind::ready);
  EXPECT_EQ(embeddings_->loads.load(), 2);
  EXPECT_EQ(pipelinesMade_.load(), embeddingsFail ? 1 : 2);
  EXPECT_EQ(pipeline_->initializations.load(), embeddingsFail ? 1 : 2);
}
INSTANTIATE_TEST_SUITE_P(EmbeddingsOrPipeline, AIServiceStartUpTest, ::testing::Bool());

// A second start-up waits for the first and shares what it brought up; a chat start that failed is
// tried again by a later one.
class AIServiceOverlappingStartUpTest : public AIServiceRetrievalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AIServiceOverlappingStartUpTest, ASecondStartUpWaitsForTheFirst) {
  const bool firstFails = GetParam();
  murmory::testing::LogCapture logs;
  pipeline_->holdInitialize = true;
  pipeline_->failingInitializations = firstFails ? 1 : 0;
  auto first = asio::co_spawn(context_, service_->initialize(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return pipeline_->initializations.load() == 1; }));
  auto second = asio::co_spawn(context_, service_->initialize(), asio::use_future);
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("AIService", "[AIService] Initialization already in progress, waiting..."); }));
  EXPECT_EQ(read([&] { return service_->retrievalState().kind; }), RetrievalState::Kind::starting);
  pipeline_->holdInitialize = false;
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(first.get());
  // The waiting start-up looks again every half second of the service's clock.
  ASSERT_TRUE(eventually([&] {
    clock_->advance(500ms);
    return second.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_NO_THROW(second.get());
  EXPECT_TRUE(read([&] { return service_->isInitialized(); }));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] Init completed while waiting"));
  EXPECT_EQ(pipelinesMade_.load(), 1);
  EXPECT_EQ(read([&] { return service_->retrievalPipeline() != nullptr; }), !firstFails);
  run(service_->initialize());
  EXPECT_EQ(pipelinesMade_.load(), firstFails ? 2 : 1);
  EXPECT_EQ(read([&] { return service_->retrievalState().kind; }), RetrievalState::Kind::ready);
}
INSTANTIATE_TEST_SUITE_P(FirstSucceedsOrFails, AIServiceOverlappingStartUpTest, ::testing::Bool());

TEST_F(AIServiceRetrievalTest, QuittingClosesTheIndexAndStopsTheEmbeddings) {
  run(service_->initialize());
  ASSERT_NE(read([&] { return service_->retrievalPipeline(); }), nullptr);
  run(service_->prepareForTermination());
  EXPECT_EQ(pipeline_->shutdowns.load(), 1);
  EXPECT_EQ(embeddings_->stops.load(), 1);
}

TEST_F(AIServiceRetrievalTest, AQuitWhileTheIndexOpensLeavesNothingRunning) {
  pipeline_->holdInitialize = true;
  auto start = asio::co_spawn(context_, service_->initialize(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return pipeline_->initializations.load() == 1; }));
  run(service_->prepareForTermination());
  pipeline_->holdInitialize = false;
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
  start.get();
  EXPECT_EQ(read([&] { return service_->retrievalPipeline(); }), nullptr);
  EXPECT_EQ(pipeline_->shutdowns.load(), 1);
  EXPECT_GE(embeddings_->stops.load(), 1);
}

// Chat waits for its text-embedding model; installing it (alone, or after the language model)
// brings chat up without a restart.
class AIServiceEmbeddingInstallTest : public AIServiceRetrievalTest, public ::testing::WithParamInterface<bool> {
 protected:
  AIServiceEmbeddingInstallTest() { embeddingModelRequired_ = true; }
};

TEST_P(AIServiceEmbeddingInstallTest, InstallingTheEmbeddingModelBringsChatUp) {
  const bool withLanguageModel = GetParam();
  run(service_->initialize());
  auto state = read([&] { return service_->retrievalState(); });
  EXPECT_EQ(state.kind, RetrievalState::Kind::unavailable);
  EXPECT_EQ(state.reason, "Chat needs the text-embedding model: run `murmory ai install`.");
  EXPECT_FALSE(read([&] { return service_->embeddingModelInstalled(); }));
  if (withLanguageModel)
    run(service_->installFallbackModel(std::nullopt));
  else
    run(service_->installEmbeddingModel());
  EXPECT_TRUE(read([&] { return service_->embeddingModelInstalled(); }));
  EXPECT_EQ(embeddingFileRequests_.load(), 1);
  EXPECT_EQ(fileRequests_.load(), withLanguageModel ? 1 : 0);
  EXPECT_EQ(read([&] { return service_->retrievalState().kind; }), RetrievalState::Kind::ready);
  EXPECT_EQ(pipelinesMade_.load(), 1);
  // Installed already: nothing is fetched again.
  run(service_->installEmbeddingModel());
  EXPECT_EQ(embeddingFileRequests_.load(), 1);
}
INSTANTIATE_TEST_SUITE_P(AloneOrAfterTheLanguageModel, AIServiceEmbeddingInstallTest, ::testing::Bool());

// A file of the pinned size whose manifest claims the pinned digest, but whose bytes are not the
// pinned ones: chat says it is damaged, and an install fetches it again.
class AIServiceEmbeddingDamageTest : public AIServiceRetrievalTest {
 protected:
  AIServiceEmbeddingDamageTest() { embeddingModelRequired_ = true; }
};

TEST_F(AIServiceEmbeddingDamageTest, ADamagedEmbeddingModelIsNoModelAndAnInstallFetchesItAgain) {
  const fs::path folder = folder_ / "cache/models/org/embed-GGUF";
  fs::create_directories(folder);
  std::string damaged = weights_;
  damaged[damaged.size() / 2] ^= 0x5a;
  platform::writeFileAtomically(folder / "embed.gguf", damaged);
  platform::writeModelManifest(folder, {"org/embed-GGUF", kCommit, kCommit,
                                        {{"embed.gguf", damaged.size(), platform::Sha256::hex(weights_), std::nullopt}}});
  run(service_->initialize());
  auto state = read([&] { return service_->retrievalState(); });
  EXPECT_EQ(state.kind, RetrievalState::Kind::unavailable);
  EXPECT_EQ(state.reason, damagedEmbeddingModelMessage);
  EXPECT_EQ(pipelinesMade_.load(), 0);
  EXPECT_FALSE(read([&] { return service_->embeddingModelInstalled(); }));

  run(service_->installEmbeddingModel());
  EXPECT_EQ(embeddingFileRequests_.load(), 1);
  EXPECT_EQ(platform::Sha256::hexOfFile(folder / "embed.gguf"), platform::Sha256::hex(weights_));
  EXPECT_TRUE(read([&] { return service_->embeddingModelInstalled(); }));
  EXPECT_EQ(read([&] { return service_->retrievalState().kind; }), RetrievalState::Kind::ready);
}

// A fresh home has no embedding model: the launch's log line says so, not only what type was thrown.
TEST_F(AIServiceEmbeddingDamageTest, AMissingEmbeddingModelIsToldAsNotInstalledInTheLog) {
  murmory::testing::LogCapture logs;
  run(service_->initialize());
  EXPECT_EQ(read([&] { return service_->retrievalState().reason; }), missingEmbeddingModelMessage);
  EXPECT_TRUE(logs.contains("AIService", "[AIService] Chat and retrieval are unavailable: EmbeddingModelFileError code 0 "
                                         "(not installed)"))
      << ::testing::PrintToString(logs.messages("AIService"));
}

TEST_F(AIServiceRetrievalTest, IndexingCountsOnlyWhatThePipelineHolds) {
  db::Recording recording;
  recording.id = 7;
  EXPECT_TRUE(isNotInitialized(failureOf(service_->indexRecording(recording, {}, {}))));
  run(service_->indexRecordingSummary(7));
  EXPECT_EQ(pipeline_->indexCalls.load() + pipeline_->summaryCalls.load(), 0);
  {
    std::lock_guard lock(pipeline_->mutex);
    pipeline_->indexed = {1, 2};
  }
  run(service_->initialize());
  EXPECT_EQ(read([&] { return service_->indexedRecordingsCount(); }), 2);
  run(service_->indexRecording(recording, {}, {}));
  run(service_->indexRecording(recording, {}, {}));  // already indexed
  EXPECT_EQ(read([&] { return service_->indexedRecordingsCount(); }), 3);
  pipeline_->failIndexing = true;
  recording.id = 8;
  EXPECT_ANY_THROW(run(service_->indexRecording(recording, {}, {})));
  EXPECT_EQ(read([&] { return service_->indexedRecordingsCount(); }), 3);
  run(service_->indexRecordingSummary(8));
  EXPECT_EQ(pipeline_->summaryCalls.load(), 1);
}

TEST_F(AIServiceRetrievalTest, RebuildingANeverStartedIndexStartsTheInfrastructureFirst) {
  murmory::testing::LogCapture logs;
  {
    std::lock_guard lock(pipeline_->mutex);
    pipeline_->indexed = {5};
  }
  run(service_->rebuildIndex());
  auto lines = logs.messages("AIService");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[AIService] rebuildIndex called, isInitialized: false, ragPipeline: false");
  EXPECT_TRUE(logs.contains("AIService", "[AIService] Not initialized, calling initialize() first..."));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] Initialize complete - ragPipeline: true"));
  EXPECT_TRUE(logs.contains("AIService", "[AIService] rebuildIndex completed"));
  EXPECT_EQ(pipeline_->rebuilds.load(), 1);
  EXPECT_EQ(read([&] { return service_->indexedRecordingsCount(); }), 1);
}

}  // namespace
}  // namespace murmory::ai
