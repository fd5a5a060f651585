#pragma once
// The speech models the transcription settings need, as the settings screen and the transcriptions
// see them: the recordings that wait for models, whether a transcription may start, the download
// the user asks for now, the quiet update at launch, the state `murmory models` and `murmory
// status` show, and the prompts (log lines and desktop notices: this build has no window to ask
// in, so nothing is downloaded that the user did not ask for, and a quiet update only finishes or
// updates what was downloaded before).
//
// Lives on the main loop: every method is called there, and the coordinator is held by a
// shared_ptr while its operations run. Presence checks run on the worker pool; downloads run one
// at a time on a thread of the coordinator's own at idle processor and disk priority.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Intelligence/FrameSearch/NetworkPathMonitor.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Platform/Logger.h"

namespace murmory::ui {

struct WaitingRecording {
  std::int64_t recordingId = 0;
  std::filesystem::path audioURL;
  bool operator==(const WaitingRecording&) const = default;
};

// What the coordinator tells the user. Never blocks the caller.
class SpeechModelPrompts {
 public:
  virtual ~SpeechModelPrompts() = default;
  // Transcriptions wait for models that are not on disk; fetching them means `sizeText`.
  virtual void modelsNeeded(const std::string& sizeText) = 0;
  virtual void downloadFinished() = 0;
  virtual void downloadFailed(const std::string& message) = 0;
};

// Logs each prompt and shows it through `announce` (a desktop notice), called off the caller's
// thread since a notice may take its time; none: the log only.
class HeadlessSpeechModelPrompts final : public SpeechModelPrompts {
 public:
  using Announce = std::function<void(const std::string& summary, const std::string& body)>;
  explicit HeadlessSpeechModelPrompts(Announce announce = {}) : announce_(std::move(announce)) {}
  void modelsNeeded(const std::string& sizeText) override;
  void downloadFinished() override;
  void downloadFailed(const std::string& message) override;

 private:
  void show(std::string summary, std::string body) const;
  const platform::Logger log_{"App"};
  Announce announce_;
};

// The coordinator as the application's operations use it.
class SpeechModelDownloads {
 public:
  enum class Preparation { ready, waiting };
  // The third case is the one after which the required models are on disk.
  enum class QuietUpdate { upToDate, deferred, updated, failed, notRequested };
  static std::string_view caseName(QuietUpdate outcome);

  virtual ~SpeechModelDownloads() = default;
  // Ready when the models a transcription cannot do without are on disk; otherwise the recording
  // joins the waiting list (once, keeping its place) and the user is told what to download.
  virtual asio::awaitable<Preparation> prepare(std::vector<ai::SpeechModel> models, std::int64_t recordingId,
                                               std::filesystem::path audioURL, bool userInitiated) = 0;
  // The recording waits for models again (they went missing just before it was transcribed).
  virtual void leavePending(const std::vector<ai::SpeechModel>& models, std::int64_t recordingId,
                            const std::filesystem::path& audioURL) = 0;
  // The waiting list, in order; the list is empty afterwards.
  virtual std::vector<WaitingRecording> takeWaitingRecordings() = 0;
  // New settings need `required`: when what a transcription needs of them is on disk, the waiting
  // recordings are released (taken off the list and returned).
  virtual asio::awaitable<std::vector<WaitingRecording>> settingsChanged(std::vector<ai::SpeechModel> required) = 0;
  // Downloads what of `required` is missing or outdated; true when all of it is on disk after.
  virtual asio::awaitable<bool> downloadNow(std::vector<ai::SpeechModel> required) = 0;
  // At launch, without prompting: finishes a download the user began earlier and brings outdated
  // models up to date, unless the network is offline or metered.
  virtual asio::awaitable<QuietUpdate> updateQuietly(std::vector<ai::SpeechModel> required,
                                                     ai::NetworkPathChecking& network) = 0;
  // A deleted recording is no longer waited for.
  virtual void forgetRecording(std::int64_t recordingId) = 0;
};

class SpeechModelDownloadCoordinator final : public SpeechModelDownloads,
                                             public std::enable_shared_from_this<SpeechModelDownloadCoordinator> {
 public:
  struct Dependencies {
    asio::any_io_executor executor;  // the main loop
    std::shared_ptr<const ai::SpeechModelInventory> inventory;
    // A downloader whose download ends early (throwing) once `stop` is asked for.
    std::function<std::unique_ptr<ai::SpeechModelDownloading>(std::stop_token stop)> makeDownloader;
    std::shared_ptr<SpeechModelPrompts> prompts;  // none: headless, the log only
  };

  static std::shared_ptr<SpeechModelDownloadCoordinator> create(Dependencies dependencies);
  // Stops a download under way and waits for its thread.
  ~SpeechModelDownloadCoordinator() override;

  asio::awaitable<Preparation> prepare(std::vector<ai::SpeechModel> models, std::int64_t recordingId,
                                       std::filesystem::path audioURL, bool userInitiated) override;
  void leavePending(const std::vector<ai::SpeechModel>& models, std::int64_t recordingId,
                    const std::filesystem::path& audioURL) override;
  std::vector<WaitingRecording> takeWaitingRecordings() override;
  asio::awaitable<std::vector<WaitingRecording>> settingsChanged(std::vector<ai::SpeechModel> required) override;
  asio::awaitable<bool> downloadNow(std::vector<ai::SpeechModel> required) override;
  asio::awaitable<QuietUpdate> updateQuietly(std::vector<ai::SpeechModel> required,
                                             ai::NetworkPathChecking& network) override;
  void forgetRecording(std::int64_t recordingId) override;

  // Also while the download claimed looks at what is missing, before its first byte.
  bool isDownloading() const { return state_.download.has_value(); }
  // Asks the download under way to stop; false when none runs.
  bool cancelDownload();
  const std::vector<WaitingRecording>& waitingRecordings() const { return state_.waiting; }
  // "downloading-42%", "ready", "missing" or "failed:<why>" (no blanks); none until the models
  // have first been looked at.
  std::optional<std::string> statusWord() const;
  // One line for `murmory models`: each of `required` with its state and download size.
  asio::awaitable<std::string> describe(std::vector<ai::SpeechModel> required);

  // The one word a failed download is reported by ("offline", "no-space", "digest-mismatch"...).
  static std::string failureWord(const std::exception& error);

 private:
  explicit SpeechModelDownloadCoordinator(Dependencies dependencies);

  struct Survey {
    bool neededReady = false;  // what a transcription cannot do without is on disk
    bool allReady = false;     // every required model is
    bool dueQuietly = false;   // one is outdated, or its earlier download never finished
    std::vector<ai::SpeechModel> toFetch;  // missing or outdated, in order
    std::vector<ai::SpeechModel> missing;
    std::vector<ai::SpeechModel> outdated;
  };
  // The one download under way: claimed by downloadNow or updateQuietly before their first
  // suspension and held until they return, so that whoever asks next is turned away, and a cancel
  // or the end of the coordinator reaches the download that runs.
  struct Download {
    std::uint64_t id = 0;
    std::vector<ai::SpeechModel> models;  // what it fetches; none while it looks at what is missing
    double progress = 0;
    std::stop_source stop;
  };
  // Everything the coordinator knows. Main loop only; an operation that suspends reads it afresh
  // when it resumes.
  struct State {
    std::vector<WaitingRecording> waiting;
    std::optional<Download> download;
    std::optional<std::string> failure;  // the word of the last download's failure
    std::optional<bool> ready;           // every required model was on disk when last looked at
    bool prompted = false;               // the user was told what to fetch since the last change
  };
  // Holds the claim on state_.download; gives it back (stopping what still runs) when it goes.
  class Claim {
   public:
    explicit Claim(SpeechModelDownloadCoordinator& owner) : owner_(&owner) {}
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    Download& download() const { return *owner_->state_.download; }

   private:
    SpeechModelDownloadCoordinator* owner_;
  };

  // None when a download is claimed already. Never suspends.
  std::optional<Claim> claimDownload();
  // The download claimed is past looking and fetches its models.
  bool fetching() const;
  asio::awaitable<Survey> survey(std::vector<ai::SpeechModel> required);
  // Runs `models` on the download thread; the failure's message when it fails (its word kept).
  asio::awaitable<std::optional<std::string>> runDownload(const Claim& claim, std::vector<ai::SpeechModel> models);
  void addWaiting(std::int64_t recordingId, const std::filesystem::path& audioURL);
  void promptOnce(const std::vector<ai::SpeechModel>& toFetch, bool always);

  const platform::Logger log_{"App"};
  Dependencies d_;
  State state_;
  std::uint64_t lastDownloadId_ = 0;
  asio::thread_pool downloads_{1};
};

}  // namespace murmory::ui
