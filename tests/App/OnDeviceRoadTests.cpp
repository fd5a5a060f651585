// The AI service's on-device road as the running app composes it: the generation front with the
// stand-in for the system's on-device model over the installed local model (the tiny random one
// the runtime tests' fixture writes), its availability deciding the backend. Titles and action
// items are guided: the model's answer is a value of their schema, handed on as the title alone
// and as the action-item lines the parser reads. The words are noise; what is checked holds
// whatever the model writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "App/Processing/LiveAIServices.h"
#include "App/Processing/RecordingGeneration.h"
#include "Intelligence/RAG/AppleGeneratedActionItems.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"
#include "support/Installed.h"
#include "support/ServiceThread.h"
#include "support/TempFolder.h"
#include "support/TinyLocalModel.h"

namespace murmory::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kTranscript =
    "Dana: I will send the budget report to the whole team by Friday.\n"
    "Alex: Thanks. I can book the room for the launch review next week.\n";

// The stand-in, passed through, keeping each guided answer with the schema it was asked for.
class RecordingSystemModel final : public platform::SystemLanguageModel {
 public:
  struct Guided {
    platform::GenerationSchema schema;
    nlohmann::json value;
  };
  explicit RecordingSystemModel(std::shared_ptr<platform::SystemLanguageModel> inner) : inner_(std::move(inner)) {}

  platform::SystemModelAvailability availability() override { return inner_->availability(); }
  std::optional<std::int64_t> contextSize() override { return inner_->contextSize(); }
  std::optional<std::int64_t> tokenCount(std::string_view prompt) override { return inner_->tokenCount(prompt); }
  std::optional<std::int64_t> instructionsTokenCount(std::string_view instructions) override {
    return inner_->instructionsTokenCount(instructions);
  }
  std::optional<std::int64_t> schemaTokenCount(const platform::GenerationSchema& schema) override {
    return inner_->schemaTokenCount(schema);
  }
  std::unique_ptr<platform::SystemLanguageModelSession> makeSession(const std::string& instructions) override {
    return std::make_unique<Session>(*this, inner_->makeSession(instructions));
  }
  std::vector<Guided> guided() {
    std::lock_guard lock(mutex_);
    return guided_;
  }

 private:
  class Session final : public platform::SystemLanguageModelSession {
   public:
    Session(RecordingSystemModel& owner, std::unique_ptr<platform::SystemLanguageModelSession> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    std::string respond(const std::string& prompt, const platform::SystemGenerationOptions& options,
                        std::stop_token stop) override {
      return inner_->respond(prompt, options, stop);
    }
    nlohmann::json respond(const std::string& prompt, const platform::GenerationSchema& schema, bool includeSchemaInPrompt,
                           const platform::SystemGenerationOptions& options, std::stop_token stop) override {
      auto value = inner_->respond(prompt, schema, includeSchemaInPrompt, options, stop);
      std::lock_guard lock(owner_.mutex_);
      owner_.guided_.push_back({schema, value});
      return value;
    }
    void streamResponse(const std::string& prompt, const platform::SystemGenerationOptions& options,
                        const std::function<void(const std::string& snapshot)>& onSnapshot, std::stop_token stop) override {
      inner_->streamResponse(prompt, options, onSnapshot, stop);
    }

   private:
    RecordingSystemModel& owner_;
    std::unique_ptr<platform::SystemLanguageModelSession> inner_;
  };

  std::shared_ptr<platform::SystemLanguageModel> inner_;
  std::mutex mutex_;
  std::vector<Guided> guided_;  // REQUIRES: mutex_
};

class LiveAIServiceOnDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(!murmory::testing::tinyLanguageModelFile().empty(), "the tiny model (ctest writes it first)");
    observer_ = center_.addObserver(ai::AIService::fallbackModelDownloadRequiredNotification(),
                                    [this](const platform::Notification& n) {
                                      std::lock_guard lock(mutex_);
                                      offers_.push_back(n);
                                    });

    ai::InstalledLocalModel::Dependencies installed;
    installed.defaults = &defaults_;
    installed.roots = roots_;
    // Two threads: the tiny model gains nothing from more, and other tests run beside this one.
    auto configuration = platform::LocalSystemModelConfiguration::standard;
    configuration.maximumThreads = 2;
    configuration.niceness = 0;
    standIn_ = std::make_shared<RecordingSystemModel>(
        platform::makeSystemLanguageModel(ai::InstalledLocalModel::create(installed), configuration));
    ai::LLMEngine::Dependencies e;
    e.defaults = &defaults_;
    e.userIdentity = [] { return std::optional<ai::UserIdentity>(); };
    auto engine = ai::LLMEngine::create(std::move(e));
    front_ = std::make_shared<LLMEngineGenerationFront>(engine, std::make_shared<ai::SystemFoundationModelBackend>(standIn_));
    ai::AIServiceDependencies a;
    a.executor = thread_.executor();
    a.defaults = &defaults_;
    a.keychain = keychain_.get();
    a.notifications = &center_;
    a.front = front_;
    a.measure = ai::makeSummarizerEngine(engine);
    a.onDeviceModel = front_->onDeviceModel();
    a.roots = roots_;
    service_ = ai::AIService::create(std::move(a));
  }
  void TearDown() override {
    if (service_) thread_.run(service_->prepareForTermination());
    service_.reset();
    thread_.stop();
  }

  std::string generate(const std::string& prompt, const ai::GenerationParameters& parameters, ai::LLMGenerationTask task) {
    auto request = ai::generationRequest(prompt, kTranscript, std::nullopt, parameters, task, ai::LLMExecutionMode::background);
    return thread_.run(service_->directGenerateText(std::move(request)), 120s);
  }

  murmory::testing::TempFolder folder_;
  const ai::LocalModelFiles::Roots roots_{folder_ / "llm", folder_ / "legacy", folder_ / "models", folder_ / "hub"};
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  murmory::testing::ServiceThread thread_;
  platform::NotificationCenter center_{thread_.executor()};
  platform::ObserverToken observer_;
  std::mutex mutex_;
  std::vector<platform::Notification> offers_;  // REQUIRES: mutex_
  std::vector<RecordingSystemModel::Guided> guided() { return standIn_->guided(); }

  std::shared_ptr<RecordingSystemModel> standIn_;
  std::shared_ptr<LLMEngineGenerationFront> front_;
  std::shared_ptr<ai::AIService> service_;
};

// Without a model the on-device road is closed and the download is offered once, with the reason;
// once the model is installed the on-device backend answers, and no second copy is loaded for the
// local backend.
TEST_F(LiveAIServiceOnDeviceTest, WithoutAModelTheDownloadIsOfferedAndOnceOneIsInstalledTheOnDeviceModelAnswers) {
  thread_.run(service_->ensureReadyForInference());
  const auto required = thread_.read([&] { return service_->status(); });
  EXPECT_EQ(required.kind, ai::AIStatus::Kind::fallbackDownloadRequired);
  EXPECT_EQ(required.appleReason, ai::AppleModelUnavailableReason::deviceNotEligible);
  EXPECT_FALSE(thread_.read([&] { return service_->activeLocalBackend().has_value(); }));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(offers_.size(), 1u);
    EXPECT_EQ(offers_[0].text("appleUnavailableReason"), std::optional<std::string>("deviceNotEligible"));
  }
  EXPECT_ANY_THROW(generate("Write it.", ai::GenerationParameters::summary, ai::LLMGenerationTask::summary));

  ASSERT_TRUE(murmory::testing::installTinyModelAsDefault(roots_));
  thread_.run(service_->ensureReadyForInference());
  EXPECT_EQ(thread_.read([&] { return service_->status(); }), ai::AIStatus::ready("Apple On-Device"));
  EXPECT_EQ(thread_.read([&] { return service_->activeLocalBackend(); }), ai::LocalAIBackendKind::appleFoundationModels);
  const std::string summary = generate("Summarize it.", ai::GenerationParameters::summary, ai::LLMGenerationTask::summary);
  EXPECT_TRUE(platform::unicode::isValidUtf8(summary));
  EXPECT_TRUE(guided().empty());  // a summary is the model's free text
  EXPECT_FALSE(thread_.read([&] { return service_->isModelLoaded(); }));
}

// The answers are values of their schemas, decoded under the schema's grammar: the title is the
// value's title, the action items the parser's lines of its items. The tiny model's strings are
// random and run long, so the requests here leave them room to end.
TEST_F(LiveAIServiceOnDeviceTest, TitlesAndActionItemsComeAsValuesOfTheirSchemaAndAsTheirLines) {
  ASSERT_TRUE(murmory::testing::installTinyModelAsDefault(roots_));
  thread_.run(service_->ensureReadyForInference());
  ASSERT_EQ(thread_.read([&] { return service_->activeLocalBackend(); }), ai::LocalAIBackendKind::appleFoundationModels);

  auto titleParameters = ai::GenerationParameters::title;
  titleParameters.maxTokens = 2000;
  const std::string title = generate(RecordingGeneration::titleQuery, titleParameters, ai::LLMGenerationTask::title);
  auto answers = guided();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].schema, ai::AppleGeneratedMeetingTitle::generationSchema());
  EXPECT_EQ(title, ai::AppleGeneratedMeetingTitle::fromGeneratedContent(answers[0].value).title);

  auto itemParameters = ai::GenerationParameters::actionItems;
  itemParameters.maxTokens = 6000;
  const std::string items = generate("List the action items.", itemParameters, ai::LLMGenerationTask::actionItems);
  answers = guided();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].schema, ai::AppleGeneratedActionItems::generationSchema());
  const auto generated = ai::AppleGeneratedActionItems::fromGeneratedContent(answers[1].value).items;
  EXPECT_LE(generated.size(), 5u);
  EXPECT_EQ(items, ai::AppleActionItemFormatter::lines(generated));
  std::size_t start = 0;
  while (!items.empty() && start <= items.size()) {
    const auto end = std::min(items.find('\n', start), items.size());
    EXPECT_EQ(items.compare(start, 2, "- "), 0) << items.substr(start, end - start);
    start = end + 1;
  }
}

// At the title's own budget the tiny model's random string runs past its end: the guided answer
// cannot be read, and the title comes as plain text instead (it once failed, so no title was made).
TEST_F(LiveAIServiceOnDeviceTest, AGuidedTitleCutOffByItsBudgetFallsBackToPlainText) {
  ASSERT_TRUE(murmory::testing::installTinyModelAsDefault(roots_));
  thread_.run(service_->ensureReadyForInference());
  ASSERT_EQ(thread_.read([&] { return service_->activeLocalBackend(); }), ai::LocalAIBackendKind::appleFoundationModels);

  std::string title;
  EXPECT_NO_THROW(title = generate(RecordingGeneration::titleQuery, ai::GenerationParameters::title, ai::LLMGenerationTask::title));
  EXPECT_TRUE(platform::unicode::isValidUtf8(title));
  // A guided answer that did close is the title itself; otherwise the plain answer stands.
  if (const auto answers = guided(); !answers.empty()) {
    EXPECT_EQ(title, ai::AppleGeneratedMeetingTitle::fromGeneratedContent(answers[0].value).title);
  }
}

}  // namespace
}  // namespace murmory::app
