#pragma once
// Quitting without losing a recording. A quit request (`murmory quit`) or a termination signal holds
// the quit back while the cleanup runs: the processing queue starts nothing more and asks its
// running transcription and AI generation to stop, recordings under way are finalized (at most
// `finalization`, the coordinator aiming to be done `finalizationMargin` earlier; the transcription
// a saved recording queues waits for the next launch), the stopped work ends and the queue's
// pending work is written (at most `processingStop`), frame search stops its background work (it
// bounds itself), and the AI service releases its models (at most `aiPreparation`). Work left
// running would hold the end of the process until the forced exit. A slow or failed step delays
// the quit, never cancels it. After a signal the
// process also ends by itself `forcedExitGrace` after it asked to terminate, from a thread of its
// own, even when the main loop is stuck.
//
// Used on the main loop only; `terminate` and the forced exit are the caller's to give.
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "App/ShellPorts.h"
#include "Platform/Logger.h"

namespace murmory::app {

struct TerminationLimits {
  std::chrono::steady_clock::duration finalization = std::chrono::seconds(60);
  std::chrono::steady_clock::duration finalizationMargin = std::chrono::seconds(5);
  std::chrono::steady_clock::duration processingStop = std::chrono::seconds(3);
  std::chrono::steady_clock::duration aiPreparation = std::chrono::seconds(5);
  std::chrono::steady_clock::duration forcedExitGrace = std::chrono::seconds(5);
};

class TerminationController : public std::enable_shared_from_this<TerminationController> {
 public:
  using Limits = TerminationLimits;

  struct Dependencies {
    std::function<std::shared_ptr<RecordingCoordination>()> coordinator;  // none while not composed
    std::shared_ptr<BackgroundService> processingQueue;
    std::shared_ptr<BackgroundService> frameSearch;
    std::shared_ptr<BackgroundService> aiService;
    // Runs just before the process ends (stops the MCP server).
    std::function<void()> willTerminate;
    // Ends the main loop: the process then leaves main() normally.
    std::function<void()> terminate;
    // Arms the exit that follows a signal's terminate request by `grace`; default: forcedExit.
    std::function<void(std::chrono::steady_clock::duration grace, std::string signalName)> armForcedExit;
  };

  enum class Answer { terminateNow, terminateLater };

  static std::shared_ptr<TerminationController> create(asio::any_io_executor executor, Dependencies dependencies,
                                                       Limits limits = {});

  // The platform's quit (`murmory quit`): terminateLater while the cleanup runs, after which the
  // application terminates.
  Answer applicationShouldTerminate();
  void beginSignalTermination(std::string_view name);

  bool isTerminationFinalizationInProgress() const { return inProgress_; }
  bool isTerminationCleanupComplete() const { return complete_; }

  // Closes the shared library (giving up on a close held up for seconds), flushes the logs, then
  // ends the process with status 0 from a new detached thread after `grace` (no static destructors
  // run under the main thread's feet).
  static void forcedExit(std::chrono::steady_clock::duration grace, std::string signalName);

 private:
  TerminationController(asio::any_io_executor executor, Dependencies dependencies, Limits limits);
  static asio::awaitable<void> quitCleanup(std::shared_ptr<TerminationController> self, bool active);
  static asio::awaitable<void> signalCleanup(std::shared_ptr<TerminationController> self, std::string signal, bool active);
  asio::awaitable<void> performTerminationCleanup(bool hasActiveRecording, const std::string& source);
  asio::awaitable<bool> finalizeRecordingsForTermination();
  asio::awaitable<bool> prepareAIServiceForTermination();
  asio::awaitable<bool> stopProcessingForTermination();
  // Runs `work` detached and answers true when it ends first, false when `limit` passes first (the
  // work is then cancelled and left to end on its own).
  asio::awaitable<bool> raceAgainst(asio::awaitable<void> work, std::chrono::steady_clock::duration limit);
  void terminateApplication();
  bool hasActiveRecording() const;

  const platform::Logger log_{"App"};
  asio::any_io_executor executor_;
  Dependencies d_;
  Limits limits_;
  bool inProgress_ = false;
  bool complete_ = false;
  bool terminated_ = false;
};

}  // namespace murmory::app
