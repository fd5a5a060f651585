#pragma once
// Fills voice profiles and voiceprints from the recordings that exist already, in the background,
// one recording at a time, newest first, through the learner's queue. Progress lives in the user
// defaults under keys carrying the embedding model id, so runs resume and a new model starts over.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Database/RecordingStore.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "Platform/PowerState.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

class VoiceProfileBackfill : public std::enable_shared_from_this<VoiceProfileBackfill> {
 public:
  struct Summary {
    std::int64_t selfRecordings = 0;
    std::int64_t rosterRecordings = 0;
    std::int64_t voiceprintRecordings = 0;
    bool finished = false;
    bool operator==(const Summary&) const = default;
  };

  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<VoiceProfileLearner> learner;
    std::function<bool()> isAllowed;    // default: the user switch
    std::function<bool()> modelsReady;  // default: the standard speech-model inventory has the speaker models
    std::function<asio::awaitable<bool>()> canRun;  // required: whether the machine is free now
    std::function<std::vector<std::string>()> userNames;  // default: the saved user identity
    platform::UserDefaults* defaults = nullptr;           // default: the standard defaults
    std::string modelId{VoiceEmbedding::modelId};
    VoiceProfileConfiguration configuration = VoiceProfileConfiguration::standard;
    double retryInterval = 60;  // seconds between canRun checks; clamped to [0 s, 1 day]
  };

  static std::shared_ptr<VoiceProfileBackfill> make(asio::any_io_executor executor, Dependencies dependencies);

  // Low Power Mode off and the thermal state nominal or fair.
  static bool systemAllowsWork(const platform::PowerState& power);

  // One run on the backfill's strand; never throws. Not to be called again while one is under way.
  asio::awaitable<Summary> run();
  // Ends a waiting run at its next check, cursors kept. Safe from any thread.
  void cancel();

  static std::string doneKey(const std::string& modelId);
  static std::string selfCursorKey(const std::string& modelId);
  static std::string rosterCursorKey(const std::string& modelId);
  static std::string voiceprintsDoneKey(const std::string& modelId);
  static std::string voiceprintCursorKey(const std::string& modelId);

 private:
  using Recording = db::DatabaseManager::Recording;
  enum class Step { next, stop };

  VoiceProfileBackfill(asio::any_io_executor executor, Dependencies dependencies);
  asio::awaitable<Summary> runOnStrand();
  asio::awaitable<bool> learn(const std::vector<Recording>& recordings, Summary& summary);
  asio::awaitable<bool> keepVoiceprints(const std::vector<Recording>& recordings, Summary& summary);
  asio::awaitable<std::int64_t> selfSampleCount();
  asio::awaitable<bool> waitUntilFree();

  std::optional<std::int64_t> cursor(const std::string& key) const;
  bool isPending(const std::string& cursorKey, std::int64_t recordingId) const;
  // The recording's audio path from its row now; none when the recording is gone. Sets
  // `folderMissing` when the folder that should hold the file is not there (an unmounted library).
  asio::awaitable<std::optional<std::filesystem::path>> existingFile(std::int64_t recordingId, bool& folderMissing);

  Dependencies deps_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<VoiceProfileLearner::FreeWaitCancel> wait_ = std::make_shared<VoiceProfileLearner::FreeWaitCancel>();
};

}  // namespace murmory::ai
