// Key-screen captions on the road the running app takes: the AI service over the LLM engine's
// generation front, its local model loaded by the llama.cpp runtime from the tiny random-weight GGUF
// the runtime tests' fixture writes. The model's words are nonsense, so what is checked is what must
// hold whatever it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "App/Processing/LiveAIServices.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureLabeler.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/FileUtil.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Runtime/ModelFolderVerification.h"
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

// The app's front, passed through unchanged; each generation's request and whole reply are kept.
class RecordingFront final : public ai::GenerationFront {
 public:
  struct Exchange {
    ai::GenerationRequest request;
    std::string reply;
  };
  explicit RecordingFront(std::shared_ptr<LLMEngineGenerationFront> inner) : inner_(std::move(inner)) {}

  asio::awaitable<bool> claimBackendActivation(std::uint64_t token) override {
    co_return co_await inner_->claimBackendActivation(token);
  }
  asio::awaitable<bool> setOnDeviceBackend(std::uint64_t token) override {
    co_return co_await inner_->setOnDeviceBackend(token);
  }
  asio::awaitable<bool> setLocalModelBackend(std::shared_ptr<platform::LanguageModel> model,
                                             std::uint64_t token) override {
    co_return co_await inner_->setLocalModelBackend(std::move(model), token);
  }
  asio::awaitable<bool> setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL, std::string model,
                                         float temperature, std::uint64_t token) override {
    co_return co_await inner_->setOpenAIBackend(std::move(apiKey), std::move(baseURL), std::move(model), temperature,
                                                token);
  }
  asio::awaitable<bool> setGeminiBackend(std::string apiKey, std::string model, float temperature,
                                         std::uint64_t token) override {
    co_return co_await inner_->setGeminiBackend(std::move(apiKey), std::move(model), temperature, token);
  }
  asio::awaitable<bool> setMurmoryCloudBackend(std::string userToken, std::uint64_t token) override {
    co_return co_await inner_->setMurmoryCloudBackend(std::move(userToken), token);
  }
  asio::awaitable<bool> unload(std::uint64_t token) override { co_return co_await inner_->unload(token); }
  asio::awaitable<void> generate(ai::GenerationRequest request, std::function<void(std::string_view)> onPiece) override {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = request;
    std::function<void(std::string_view)> keep = [exchange, onPiece](std::string_view piece) {
      exchange->reply += piece;
      if (onPiece) onPiece(piece);
    };
    co_await inner_->generate(std::move(request), std::move(keep));
    std::lock_guard lock(mutex_);
    exchanges_.push_back(*exchange);
  }

  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  std::shared_ptr<LLMEngineGenerationFront> inner_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

class LiveAIServiceTinyModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalog's default model, downloaded and verified as an install leaves it, holding the tiny
    // model's bytes.
    const ai::LocalModelFiles::Roots roots{folder_ / "llm", folder_ / "legacy", folder_ / "models", folder_ / "hub"};
    MURMORY_REQUIRE_INSTALLED(murmory::testing::installTinyModelAsDefault(roots), "the tiny model (ctest writes it first)");

    ai::LLMEngine::Dependencies e;
    e.defaults = &defaults_;
    e.userIdentity = [] { return std::optional<ai::UserIdentity>(); };
    auto inner = std::make_shared<LLMEngineGenerationFront>(ai::LLMEngine::create(std::move(e)));
    front_ = std::make_shared<RecordingFront>(inner);
    ai::AIServiceDependencies a;
    a.executor = serviceThread_.executor();
    a.defaults = &defaults_;
    a.keychain = keychain_.get();
    a.notifications = &center_;
    a.front = front_;
    a.measure = ai::makeSummarizerEngine(inner->engine());
    a.roots = roots;
    // The runtime's own loader on two threads: with the standard eight, on a machine busy with other
    // work, the tiny model's few captions took half a minute instead of half a second.
    a.loadModel = [](const fs::path& file, std::stop_token stop) -> std::shared_ptr<platform::LanguageModel> {
      auto configuration = platform::LanguageModelConfiguration::standard;
      configuration.threads = 2;
      return platform::loadLlamaLanguageModel(file, configuration, {}, stop);
    };
    service_ = ai::AIService::create(std::move(a));

    database_ = std::make_shared<db::DatabaseManager>(folder_ / "murmory.db");
    recordingId_ = database_->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 600,
                                            folder_ / "a.m4a", 1000, std::string("zoom.us"), std::nullopt, 0.0, false);
  }
  void TearDown() override {
    if (service_) run(service_->prepareForTermination());
    service_.reset();
    serviceThread_.stop();
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return serviceThread_.run(std::move(operation));
  }
  template <class F>
  auto read(F function) {
    return serviceThread_.read(std::move(function));
  }

  murmory::testing::TempFolder folder_;
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  murmory::testing::ServiceThread serviceThread_;
  platform::NotificationCenter center_{serviceThread_.executor()};
  std::shared_ptr<RecordingFront> front_;
  std::shared_ptr<ai::AIService> service_;
  std::shared_ptr<db::DatabaseManager> database_;
  std::int64_t recordingId_ = 0;
};

TEST_F(LiveAIServiceTinyModelTest, FeaturedScreensAreCaptionedThroughTheLocalModelAndNothingElseChanges) {
  struct Capture {
    std::string text;
    bool featured;
    std::optional<std::string> label;
  } table[] = {
      {"Exchange admin center\nMailboxes\nalex@contoso.com  User mailbox", true, std::nullopt},
      {"", true, std::nullopt},  // nothing read: asked about "(no text)"
      {"Azure portal\nResource providers\nMicrosoft.Compute  Registered", true, std::nullopt},
      {"Notepad\nTenant ID: 42", true, std::string("Kept")},           // labelled before: not asked
      {"Terminal\nls -la", false, std::nullopt},                        // not featured: not asked
  };
  std::vector<db::DatabaseManager::ScreenCaptureRecord> captures;
  for (const auto& c : table) {
    db::DatabaseManager::ScreenCaptureRecord r;
    r.ordinal = static_cast<int>(captures.size()) + 1;
    r.firstTimeMs = 1000 * r.ordinal;
    r.imageFile = "screen-" + std::to_string(r.ordinal) + ".png";
    r.ocrText = c.text;
    r.featured = c.featured;
    r.label = c.label;
    captures.push_back(r);
  }
  db::DatabaseManager::SlideExtractionState state;
  state.kind = "document";
  ASSERT_TRUE(database_->replaceSlides(recordingId_, state, {}, captures));
  const auto before = database_->screenCaptures(recordingId_);

  // Not set up yet: the service gets ready on its own, loading the downloaded model on the runtime.
  const std::int64_t labelled = run(service_->labelScreenCaptures(recordingId_, database_));
  ASSERT_TRUE(read([&] { return service_->isReady(); }));
  EXPECT_TRUE(read([&] { return service_->isModelLoaded(); }));
  EXPECT_EQ(read([&] { return service_->generationActivityCount(); }), 0);

  // Every capture asked has its row: the caption the labeler made of the model's replies, else the
  // empty label; no request failed.
  const ai::ScreenCaptureLabeler labeler;
  const auto exchanges = front_->exchanges();
  const auto after = database_->screenCaptures(recordingId_);
  ASSERT_EQ(after.size(), before.size());
  int asked = 0;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    auto unchanged = before[i].record;
    if (!table[i].featured || table[i].label) {
      EXPECT_EQ(after[i].record, unchanged);
      continue;
    }
    ++asked;
    ASSERT_TRUE(after[i].record.label.has_value());
    unchanged.label = after[i].record.label;
    EXPECT_EQ(after[i].record, unchanged);

    const std::string context =
        table[i].text.empty() ? std::string(ai::ScreenCaptureLabeler::noText) : ai::ScreenCaptureLabeler::text(before[i]);
    std::vector<RecordingFront::Exchange> mine;
    for (const auto& e : exchanges)
      if (e.request.context == context) mine.push_back(e);
    ASSERT_FALSE(mine.empty());
    ASSERT_LE(mine.size(), 2u);  // the question, and at most one retry
    answered += mine.size();
    std::optional<std::string> expected;
    for (const auto& e : mine) {
      EXPECT_EQ(e.request.task, ai::LLMGenerationTask::title);
      EXPECT_EQ(e.request.executionMode, ai::LLMExecutionMode::background);
      EXPECT_EQ(e.request.maxTokens, labeler.parameters().maxTokens);
      if (!expected) expected = labeler.label(e.reply);
    }
    // A retry is asked only when the first reply gave no caption.
    EXPECT_EQ(mine.front().request.prompt, ai::ScreenCaptureLabeler::prompt);
    EXPECT_EQ(mine.size() == 2, !labeler.label(mine.front().reply).has_value());
    if (mine.size() == 2) {
      EXPECT_EQ(mine.back().request.prompt, std::string(ai::ScreenCaptureLabeler::prompt) +
                                                std::string(ai::ScreenCaptureLabeler::retrySuffix));
    }
    EXPECT_EQ(*after[i].record.label, expected.value_or(""));
    EXPECT_TRUE(platform::unicode::isValidUtf8(*after[i].record.label));
    if (!after[i].record.label->empty()) {
      EXPECT_EQ(labeler.validated(*after[i].record.label), after[i].record.label);
    }
  }
  EXPECT_EQ(labelled, asked);
  EXPECT_EQ(exchanges.size(), answered);  // nothing asked but the captures' questions

  // Nothing waits any more: a second call asks nothing.
  EXPECT_EQ(run(service_->labelScreenCaptures(recordingId_, database_)), 0);
  EXPECT_EQ(front_->exchanges().size(), exchanges.size());
}

}  // namespace
}  // namespace murmory::app
