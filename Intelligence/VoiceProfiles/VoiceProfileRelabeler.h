#pragma once
// Brings past recordings' speaker names up to date when voice profiles change: plans every
// transcribed recording, writes one pass as one undoable run inside the learner's queue (so it
// never overlaps learning), and holds a pass over the cap back for the user.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Database/DatabaseManager.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "Intelligence/VoiceProfiles/VoiceRelabelPlanner.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

class VoiceProfileRelabeler : public std::enable_shared_from_this<VoiceProfileRelabeler> {
 public:
  using Date = platform::Date;

  struct RunSummary {
    Date finishedAt;
    std::int64_t recordingsChecked = 0;
    std::int64_t recordingsChanged = 0;
    std::int64_t linesChanged = 0;
    std::optional<std::string> runId;
    std::int64_t heldBack = 0;
    std::int64_t skippedBusy = 0;
    bool operator==(const RunSummary&) const = default;

    // "finishedAt" in seconds since 2001-01-01 UTC; "runId" left out when absent.
    nlohmann::json toJSON() const;
    // None when a key other than "runId" is missing, of the wrong kind, or a count is not a whole
    // number in the 64-bit range.
    static std::optional<RunSummary> fromJSON(const nlohmann::json& json);
  };
  struct RecordingPlan {
    std::int64_t recordingId = 0;
    VoiceRelabelPlanner::Plan plan;
    bool operator==(const RecordingPlan&) const = default;
  };
  struct Status {
    std::optional<RunSummary> lastRun;
    std::optional<std::int64_t> pendingRecordings;
    bool operator==(const Status&) const = default;
  };

  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<VoiceProfileLearner> learner;
    std::shared_ptr<VoiceProfileLibrary> library;  // default: the database's
    std::function<bool()> isAllowed;               // default: the user switch
    std::function<asio::awaitable<bool>()> canRun;  // required
    std::function<asio::awaitable<bool>(std::int64_t recordingId)> isBusy;  // required
    std::function<std::vector<std::string>()> userNames;  // default: the saved user identity
    platform::UserDefaults* defaults = nullptr;           // default: the standard defaults
    std::string modelId{VoiceEmbedding::modelId};
    VoiceProfileConfiguration configuration = VoiceProfileConfiguration::standard;
    platform::NotificationCenter* center = nullptr;  // default: the default center
    double retryInterval = 60;
  };

  static constexpr std::string_view lastRunKey = "voiceProfiles.relabel.lastRun";
  static constexpr std::string_view pendingKey = "voiceProfiles.relabel.pending";

  static std::shared_ptr<VoiceProfileRelabeler> make(asio::any_io_executor executor, Dependencies dependencies);
  // The application-wide instance; safe from any thread.
  static std::shared_ptr<VoiceProfileRelabeler> shared();
  static void setShared(std::shared_ptr<VoiceProfileRelabeler> relabeler);

  // Registers once for "Murmory.voiceProfilesDidChange"; the registration holds the relabeler
  // weakly and goes with it.
  void observeProfileChanges();
  // Restarts the debounce delay, after which a run without force starts. From any thread.
  void scheduleRun();

  asio::awaitable<RunSummary> run(bool force);
  // The planning pass alone: nothing is asked, waited for, written or posted.
  asio::awaitable<std::vector<RecordingPlan>> preview();
  // Reverts the remembered last run; the number of lines restored.
  asio::awaitable<std::int64_t> undoLastRun();
  Status status() const;

 private:
  using Cancel = VoiceProfileLearner::FreeWaitCancel;
  struct Pass {
    std::vector<RecordingPlan> plans;
    std::int64_t checked = 0;
    std::int64_t busy = 0;
  };

  VoiceProfileRelabeler(asio::any_io_executor executor, Dependencies dependencies);
  void debounce();  // REQUIRES: on strand_
  asio::awaitable<RunSummary> runOnStrand(bool force, std::shared_ptr<Cancel> cancel);
  asio::awaitable<bool> waitUntilFree(std::shared_ptr<Cancel> cancel);
  asio::awaitable<RunSummary> perform(bool force);
  asio::awaitable<Pass> plans();
  void store(const std::optional<RunSummary>& lastRun, std::optional<std::int64_t> pending);
  void postSpeakersChanged(std::int64_t recordingId);
  platform::NotificationCenter& center() const;

  Dependencies deps_;
  asio::strand<asio::any_io_executor> strand_;
  // REQUIRES: touched only on strand_.
  std::shared_ptr<asio::steady_timer> debounceTimer_;
  std::shared_ptr<Cancel> debounceRun_;
  std::mutex observerMutex_;
  platform::ObserverToken observer_;
  bool observing_ = false;
};

}  // namespace murmory::ai
