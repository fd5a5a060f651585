#include "Intelligence/RAG/InstalledLocalModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/FakeLanguageModel.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/UserDefaults.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using murmory::testing::eventually;
using murmory::testing::Gate;
using murmory::testing::TempFolder;
using Reason = platform::SystemModelUnavailableReason;

const std::string kId = "org/model";
const std::string kFile = "model-Q4.gguf";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Public: the table's arrangements set up the fixture they are handed.
class InstalledLocalModelTest : public ::testing::Test {
 public:
  void SetUp() override {
    ModelRegistry::updateModels({{kId, "Tiny Model", "d", 0.001, 0.01, true, ModelRegistry::Tier::tiny, std::nullopt}}, std::nullopt);
  }
  void TearDown() override {
    loadGate_.open();
    ModelRegistry::resetToBundledDefaults();
  }

  std::shared_ptr<InstalledLocalModel> make(std::chrono::steady_clock::duration keepLoaded = std::chrono::minutes(2)) {
    InstalledLocalModel::Dependencies d;
    d.defaults = &defaults_;
    d.roots = {folder_ / "data/llm", folder_ / "data/legacy", folder_ / "cache/models", folder_ / "hub"};
    d.downloadTable = {{kId, {"org/model-GGUF", kFile, "main"}}};
    d.localComputeAvailable = [this] { return compute_.load(); };
    d.models = &models_;
    d.keepLoaded = keepLoaded;
    return InstalledLocalModel::create(std::move(d));
  }

  fs::path downloadFolder() const { return folder_ / "cache/models/org/model"; }
  void install(std::string_view weights = "weights") {
    fs::create_directories(downloadFolder());
    platform::writeFileAtomically(downloadFolder() / kFile, std::string(weights));
    platform::writeModelManifest(downloadFolder(), {"org/model-GGUF", "main", kCommit, {{kFile, weights.size(), std::nullopt, std::nullopt}}});
  }

  TempFolder folder_;
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  std::atomic<bool> compute_{true};
  std::atomic<int> loads_{0};
  std::atomic<bool> holdLoad_{false};
  Gate loadGate_;
  platform::SharedLanguageModels models_{[this](const fs::path&, std::stop_token) -> std::shared_ptr<platform::LanguageModel> {
    ++loads_;
    if (holdLoad_) loadGate_.wait();
    return std::make_shared<platform::FakeLanguageModel>(std::vector<std::vector<std::string>>{{"hi"}});
  }};
};

TEST_F(InstalledLocalModelTest, AvailabilityFollowsTheSwitchTheDeviceAndTheInstalledModel) {
  const struct {
    const char* what;
    std::function<void(InstalledLocalModelTest&)> arrange;
    std::optional<Reason> reason;
  } cases[] = {
      {"a verified model installed, AI on", [](auto& t) { t.install(); }, std::nullopt},
      {"AI switched off", [](auto& t) { t.install(), t.defaults_.setValue(AISettingsStore::aiEnabledKey, false); },
       Reason::appleIntelligenceNotEnabled},
      {"nothing to run a model on", [](auto& t) { t.install(), t.compute_ = false; }, Reason::deviceNotEligible},
      {"nothing installed", [](auto&) {}, Reason::deviceNotEligible},
      {"weights without their manifest",
       [](auto& t) {
         fs::create_directories(t.downloadFolder());
         platform::writeFileAtomically(t.downloadFolder() / kFile, "weights");
       },
       Reason::deviceNotEligible},
      {"a download under way",
       [](auto& t) {
         fs::create_directories(t.downloadFolder());
         std::ofstream(t.downloadFolder() / LocalFallbackSelectionPolicy::downloadInProgressMarker).flush();
       },
       Reason::modelNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "cache");
    defaults_.setValue(AISettingsStore::aiEnabledKey, true);
    compute_ = true;
    c.arrange(*this);
    EXPECT_EQ(make()->availability().unavailableReason, c.reason);
  }
}

TEST_F(InstalledLocalModelTest, AModelBeingLoadedIsNotReadyAndChangesAreSeenByTheNextQuestion) {
  auto installed = make();
  install();
  holdLoad_ = true;
  auto loading = std::async(std::launch::async, [&] { return installed->model({}); });
  ASSERT_TRUE(eventually([&] { return loads_.load() == 1; }));
  EXPECT_EQ(installed->availability().unavailableReason, Reason::modelNotReady);
  loadGate_.open();
  std::weak_ptr<platform::LanguageModel> kept = loading.get();
  EXPECT_EQ(installed->availability().unavailableReason, std::nullopt);
  // The copy is kept for the next question; a removed model is let go at the first question after.
  EXPECT_FALSE(kept.expired());
  fs::remove_all(folder_ / "cache");
  EXPECT_EQ(installed->availability().unavailableReason, Reason::deviceNotEligible);
  EXPECT_TRUE(kept.expired());
  EXPECT_THROW(installed->model({}), platform::SystemLanguageModelError);
}

TEST_F(InstalledLocalModelTest, OneCopyServesEveryHolderAndTheStandInsIsLetGoWhenLeftUnused) {
  auto installed = make(std::chrono::milliseconds(50));
  install();
  auto first = installed->model({});
  auto second = installed->model({});
  EXPECT_EQ(first, second);
  // The AI service's local backend loads through the same copies.
  EXPECT_EQ(models_.load(downloadFolder() / kFile), first);
  EXPECT_EQ(loads_.load(), 1);
  std::weak_ptr<platform::LanguageModel> kept = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(eventually([&] { return kept.expired(); }));
}

}  // namespace
}  // namespace murmory::ai
