// The application's operations on transcription settings and speech models, against a scripted
// engine and a scripted coordinator: what is unloaded when settings change, which recordings are
// queued after a settings change, a download or the launch's update, and how each is queued.
#include <gtest/gtest.h>

#include "App/Processing/SpeechModelOperations.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "ProcessingTestSupport.h"
#include "ScriptedSpeechModelEngine.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using ai::SpeechModel;
using ai::TranscriptionProvider;
using Quiet = ui::SpeechModelDownloads::QuietUpdate;
using Waiting = ui::WaitingRecording;

ai::TranscriptionConfig config(TranscriptionProvider provider, std::string whisper = "small.en") {
  return ai::TranscriptionConfig(provider, std::move(whisper), "", ai::GeminiModel::gemini35Transcribe(), "");
}

class ScriptedDownloads final : public ui::SpeechModelDownloads {
 public:
  asio::awaitable<Preparation> prepare(std::vector<SpeechModel>, std::int64_t, std::filesystem::path, bool) override {
    co_return Preparation::ready;
  }
  void leavePending(const std::vector<SpeechModel>&, std::int64_t recordingId, const std::filesystem::path& url) override {
    waiting.push_back({recordingId, url});
  }
  std::vector<Waiting> takeWaitingRecordings() override {
    ++takes;
    std::vector<Waiting> taken;
    taken.swap(waiting);
    return taken;
  }
  asio::awaitable<std::vector<Waiting>> settingsChanged(std::vector<SpeechModel> required) override {
    settingsRequired = required;
    if (!releaseOnSettings) co_return std::vector<Waiting>{};
    co_return takeWaitingRecordings();
  }
  asio::awaitable<bool> downloadNow(std::vector<SpeechModel> required) override {
    downloadRequired = required;
    co_return downloadSucceeds;
  }
  asio::awaitable<Quiet> updateQuietly(std::vector<SpeechModel> required, ai::NetworkPathChecking& network) override {
    quietRequired = required;
    quietNetwork = &network;
    co_return quietOutcome;
  }
  void forgetRecording(std::int64_t) override {}

  std::vector<Waiting> waiting;
  int takes = 0;
  bool releaseOnSettings = false;
  bool downloadSucceeds = false;
  Quiet quietOutcome = Quiet::upToDate;
  std::optional<std::vector<SpeechModel>> settingsRequired, downloadRequired, quietRequired;
  ai::NetworkPathChecking* quietNetwork = nullptr;
};

class SpeechModelOperationsTest : public ProcessingFixture {
 protected:
  std::unique_ptr<SpeechModelOperations> make(bool withEngine = true) {
    SpeechModelOperations::Dependencies d;
    if (withEngine) d.engine = engine_;
    d.speechModelDownloads = [this] { return downloads_; };
    d.loadConfig = [this] { return stored_; };
    d.queueTranscription = [this](std::int64_t id, std::filesystem::path) -> asio::awaitable<ProcessingQueue::QueueResult> {
      queued_.push_back(id);
      co_return alreadyQueued_.contains(id) ? ProcessingQueue::QueueResult::alreadyQueued : ProcessingQueue::QueueResult::queued;
    };
    d.network = &network_;
    d.center = &center_;
    return std::make_unique<SpeechModelOperations>(std::move(d));
  }
  // The recordings announced as being transcribed, once `count` announcements have come.
  std::vector<std::int64_t> transcribingAnswers(std::size_t count) {
    runUntil([&] { return answers_.size() >= count; });
    context_.restart();
    context_.poll();
    std::vector<std::int64_t> ids;
    for (const auto& n : answers_) {
      EXPECT_EQ(n.boolean(std::string(ui::notifications::isTranscribingKey)), std::optional<bool>(true));
      ids.push_back(*n.integer(std::string(ui::notifications::recordingIdKey)));
    }
    return ids;
  }
  void waitFor(std::vector<std::int64_t> ids) {
    for (auto id : ids) downloads_->waiting.push_back({id, temp_ / (std::to_string(id) + ".m4a")});
  }

  std::shared_ptr<ScriptedSpeechModelEngine> engine_ =
      std::make_shared<ScriptedSpeechModelEngine>(config(TranscriptionProvider::local));
  std::shared_ptr<ScriptedDownloads> downloads_ = std::make_shared<ScriptedDownloads>();
  ai::TranscriptionConfig stored_ = config(TranscriptionProvider::local);
  std::vector<std::int64_t> queued_;
  std::set<std::int64_t> alreadyQueued_;
  ai::NetworkPathMonitor network_{std::make_shared<platform::FakeNetworkMonitor>()};
  std::vector<platform::Notification>& answers_ = record(std::string(ui::notifications::processingStatusResponse));
};

TEST_F(SpeechModelOperationsTest, ASettingsChangeUnloadsOnlyAWhisperModelThatNoLongerFits) {
  struct Case {
    const char* name;
    ai::TranscriptionConfig previous;
    ai::TranscriptionConfig next;
    bool unloads;
  };
  const std::vector<Case> cases = {
      {"Whisper to Murmory Cloud", config(TranscriptionProvider::local), config(TranscriptionProvider::murmoryCloud), true},
      {"Whisper to Deepgram", config(TranscriptionProvider::local), config(TranscriptionProvider::deepgram), true},
      {"another Whisper variant", config(TranscriptionProvider::local, "small.en"),
       config(TranscriptionProvider::local, "base.en"), true},
      {"the same Whisper model saved again", config(TranscriptionProvider::local), config(TranscriptionProvider::local), false},
      {"Murmory Cloud to Whisper", config(TranscriptionProvider::murmoryCloud), config(TranscriptionProvider::local), false},
      {"between cloud recognizers", config(TranscriptionProvider::gemini), config(TranscriptionProvider::deepgram), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<ScriptedSpeechModelEngine>(c.previous);
    stored_ = c.next;
    LogCapture logs;
    await(make()->applyTranscriptionConfig());
    EXPECT_EQ(engine_->currentConfig(), c.next);
    EXPECT_EQ(engine_->unloads.load(), c.unloads ? 1 : 0);
    EXPECT_EQ(logs.contains("App", "Whisper model unloaded; the model for the new settings loads at the next transcription"),
              c.unloads);
    EXPECT_TRUE(logs.contains("App", "Transcription config updated on running engine: provider=" +
                                         std::string(ai::TranscriptionProviders::rawValue(c.next.provider))));
    // The coordinator hears what the new settings need.
    EXPECT_EQ(downloads_->settingsRequired, ai::SpeechModelRequirements::models(c.next.provider, c.next.whisperModel));
  }
}

TEST_F(SpeechModelOperationsTest, RecordingsReleasedByTheNewSettingsAreQueuedAtOnceInOrder) {
  waitFor({7, 3, 9});
  downloads_->releaseOnSettings = true;
  stored_ = config(TranscriptionProvider::deepgram);
  await(make()->applyTranscriptionConfig());
  EXPECT_EQ(queued_, (std::vector<std::int64_t>{7, 3, 9}));
  EXPECT_EQ(transcribingAnswers(3), (std::vector<std::int64_t>{7, 3, 9}));
  // Settings that still need the missing models release nothing.
  queued_.clear();
  waitFor({4});
  downloads_->releaseOnSettings = false;
  await(make()->applyTranscriptionConfig());
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(downloads_->waiting.size(), 1u);
}

TEST_F(SpeechModelOperationsTest, ADownloadQueuesTheWaitingRecordingsOnlyWhenItSucceeds) {
  waitFor({1, 2});
  EXPECT_FALSE(await(make()->downloadSpeechModelsNow()));
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(downloads_->waiting.size(), 2u);
  EXPECT_EQ(downloads_->downloadRequired, engine_->requiredSpeechModels());

  downloads_->downloadSucceeds = true;
  EXPECT_TRUE(await(make()->downloadSpeechModelsNow()));
  EXPECT_EQ(queued_, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(downloads_->waiting.empty());

  // Before the engine exists nothing is asked and nothing is queued.
  downloads_->downloadRequired.reset();
  waitFor({5});
  EXPECT_FALSE(await(make(false)->downloadSpeechModelsNow()));
  await(make(false)->updateSpeechModelsQuietly());
  EXPECT_FALSE(downloads_->downloadRequired);
  EXPECT_FALSE(downloads_->quietRequired);
  EXPECT_EQ(queued_.size(), 2u);
}

TEST_F(SpeechModelOperationsTest, TheLaunchUpdateQueuesTheWaitingRecordingsOnlyWhenItPutTheModelsOnDisk) {
  for (auto outcome : {Quiet::upToDate, Quiet::deferred, Quiet::updated, Quiet::failed, Quiet::notRequested}) {
    const std::string name(ui::SpeechModelDownloads::caseName(outcome));
    SCOPED_TRACE(name);
    queued_.clear();
    downloads_->waiting.clear();
    waitFor({11});
    downloads_->quietOutcome = outcome;
    LogCapture logs;
    await(make()->updateSpeechModelsQuietly());
    EXPECT_TRUE(logs.contains("App", "Speech model update at launch: " + name));
    EXPECT_EQ(downloads_->quietNetwork, &network_);
    EXPECT_EQ(queued_.empty(), outcome != Quiet::updated);
  }
}

TEST_F(SpeechModelOperationsTest, ATranscriptionThatFoundItsModelsQueuesTheOthersButNotItself) {
  waitFor({4, 8, 15, 16});
  await(make()->queueTranscriptionsWaitingForSpeechModels(8));
  EXPECT_EQ(queued_, (std::vector<std::int64_t>{4, 15, 16}));
  EXPECT_TRUE(downloads_->waiting.empty());
  queued_.clear();
  await(make()->queueTranscriptionsWaitingForSpeechModels(8));  // none left
  EXPECT_TRUE(queued_.empty());
}

TEST_F(SpeechModelOperationsTest, EachQueuedRecordingIsLoggedAndOnlyThoseTheQueueTookAreAnnounced) {
  alreadyQueued_ = {2};
  LogCapture logs;
  await(make()->queueTranscriptions({{1, "a.m4a"}, {2, "b.m4a"}, {3, "c.m4a"}}));
  EXPECT_EQ(queued_, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(logs.countStartingWith("App", "Queued recording "), 3u);
  EXPECT_EQ(transcribingAnswers(2), (std::vector<std::int64_t>{1, 3}));

  answers_.clear();
  LogCapture quiet;
  await(make()->queueTranscriptions({}));
  EXPECT_EQ(quiet.countStartingWith("App", "Queued recording "), 0u);
  EXPECT_TRUE(transcribingAnswers(0).empty());
}

}  // namespace
}  // namespace murmory::app::testing
