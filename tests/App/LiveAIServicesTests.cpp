// The text-model providers handed to the key-details refresher and the key-screen captions: asked
// from another executor, they answer the AI service's record made on the service's own executor,
// and none once the service is gone.
#include "App/Processing/LiveAIServices.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Intelligence/AIService/FakeGenerationFront.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/FakeLLMEngine.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

using namespace std::chrono_literals;

class TextModelProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceThread_ = std::thread([this] { serviceContext_.run(); });
    callerThread_ = std::thread([this] { callerContext_.run(); });
    measure_->backend = ai::SummarizerEngine::BackendKind::gemini;
    ai::AIServiceDependencies a;
    a.executor = serviceContext_.get_executor();
    a.defaults = &defaults_;
    a.keychain = keychain_.get();
    a.notifications = &center_;
    a.front = front_;
    a.measure = measure_;
    a.roots = {folder_ / "llm", folder_ / "legacy", folder_ / "models", folder_ / "hub"};
    a.localComputeAvailable = [] { return false; };
    service_ = ai::AIService::create(std::move(a));
    ai::AIConfig gemini = ai::AIConfig::defaults();
    gemini.provider = ai::Provider::gemini;
    gemini.geminiKey = "g-key";
    asio::co_spawn(serviceContext_, service_->applyConfig(gemini), asio::use_future).get();
  }
  void TearDown() override {
    if (service_) asio::co_spawn(serviceContext_, service_->prepareForTermination(), asio::use_future).get();
    service_.reset();
    serviceWork_.reset();
    callerWork_.reset();
    serviceThread_.join();
    callerThread_.join();
  }

  // Asks the provider on the caller's executor; when a record comes, generates with it there too.
  std::pair<bool, std::string> ask(const TextModelProvider& provider) {
    auto asking = [provider]() -> asio::awaitable<std::pair<bool, std::string>> {
      const std::optional<ai::KeyDetailModel> model = co_await provider();
      if (!model) co_return std::pair<bool, std::string>{false, {}};
      ai::GenerationParameters parameters;
      std::string reply = co_await model->generate("name it", "the screen", "system", parameters);
      co_return std::pair<bool, std::string>{true, std::move(reply)};
    };
    auto future = asio::co_spawn(callerContext_, std::move(asking), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the provider did not answer");
    return future.get();
  }

  murmory::testing::TempFolder folder_;
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  asio::io_context serviceContext_;
  asio::io_context callerContext_;
  asio::executor_work_guard<asio::io_context::executor_type> serviceWork_{serviceContext_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> callerWork_{callerContext_.get_executor()};
  std::thread serviceThread_;
  std::thread callerThread_;
  platform::NotificationCenter center_{serviceContext_.get_executor()};
  std::shared_ptr<ai::testing::FakeGenerationFront> front_ = std::make_shared<ai::testing::FakeGenerationFront>();
  std::shared_ptr<murmory::testing::FakeLLMEngine> measure_ =
      std::make_shared<murmory::testing::FakeLLMEngine>(serviceContext_.get_executor());
  std::shared_ptr<ai::AIService> service_;
};

TEST_F(TextModelProviderTest, EachProviderAsksWithItsTaskAndAnswersNoneOnceTheServiceIsGone) {
  struct Case {
    TextModelProvider provider;
    ai::LLMGenerationTask task;
  } cases[] = {{screenLabelModelProvider(service_, serviceContext_.get_executor()), ai::LLMGenerationTask::title},
               {keyDetailModelProvider(service_, serviceContext_.get_executor()), ai::LLMGenerationTask::chat}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(front_->mutex);
      front_->requests.clear();
    }
    EXPECT_EQ(ask(c.provider), (std::pair<bool, std::string>{true, "reply from other"}));
    std::lock_guard lock(front_->mutex);
    ASSERT_EQ(front_->requests.size(), 1u);
    EXPECT_EQ(front_->requests[0].task, c.task);
    EXPECT_EQ(front_->requests[0].executionMode, ai::LLMExecutionMode::background);
  }

  asio::co_spawn(serviceContext_, service_->prepareForTermination(), asio::use_future).get();
  service_.reset();
  for (const auto& c : cases) EXPECT_FALSE(ask(c.provider).first);
}

}  // namespace
}  // namespace murmory::app
