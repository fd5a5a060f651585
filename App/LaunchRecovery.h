#pragma once
// The launch's recovery of what earlier runs left, from its start to its end, beside meeting
// detection: the muxer's stale temporaries swept, whether the library lost what it held judged
// (before the import fills it again), the recordings folder imported (waiting for a recording under
// way to end, then going on), the loss told with what was imported again, the unfinished processing
// resumed (it picks up what was imported), the movies found grown transcribed again, and the video
// expiry started (it must not take a video the import is about to repair).
//
// Used on the main loop only; run() is started once per launch, and its task's cancellation (a
// quit) ends it at its next wait, with nothing started after.
#include <asio.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/LibraryCheck.h"
#include "App/ShellPorts.h"
#include "App/StartupRecovery.h"
#include "Database/DatabaseManager.h"
#include "Platform/Logger.h"
#include "Sonvelt/MediaMuxer.h"

namespace murmory::app {

class TranscriptionQueueing;

class LaunchRecovery {
 public:
  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<sonvelt::MediaMuxer> muxer;
    std::shared_ptr<RecordingCoordination> coordinator;
    std::filesystem::path folder;  // the recordings folder
    std::function<void(const LibraryLoss&)> tellLoss;
    std::function<asio::awaitable<void>()> resumeIncompleteProcessing;
    // Where a grown movie's transcription goes; none when it is not transcribed again.
    std::function<std::shared_ptr<TranscriptionQueueing>()> transcriptions;
    std::function<void()> startVideoExpiry;
    std::function<bool()> isCancelled;  // the launch's task was asked to stop (a quit)
    StartupRecovery::Configuration configuration = StartupRecovery::Configuration::standard;
  };

  explicit LaunchRecovery(Dependencies dependencies);

  // Its steps, in order.
  asio::awaitable<void> run();

  // For `murmory status`: "pending" until the import has ended ("waiting-for-recording-<n>-left"
  // while it waits for a recording to end, n the recordings it has still to look at), then "done",
  // or "failed" when it failed, could not read the library's rows or could not save one (the log
  // says which; the next launch tries again).
  std::string statusWord() const;
  bool importDone() const { return importDone_; }

 private:
  // What the library held before the import, for the loss told after it.
  struct Judgement {
    LibraryLoss loss;
    bool openedEmpty = false;
    std::vector<std::filesystem::path> held;  // the recordings its sidecars say a library held
  };
  asio::awaitable<void> sweepMuxTemporaries();
  asio::awaitable<Judgement> judgeLoss();
  // False when the launch's task was cancelled meanwhile.
  asio::awaitable<bool> importRecordings();
  asio::awaitable<void> tellLoss(Judgement judged);
  asio::awaitable<void> transcribeGrownAgain();

  const platform::Logger log_{"App"};
  Dependencies d_;
  std::optional<StartupRecovery> import_;
  bool importDone_ = false;
  bool importFailed_ = false;
};

}  // namespace murmory::app
