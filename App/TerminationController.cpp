#include "App/TerminationController.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "Database/DatabaseManager.h"
#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;

namespace {

// Lets the work and its time limit answer one waiting caller exactly once. Both run on the same
// executor, so the flag needs no lock.
struct TerminationContinuationGate {
  explicit TerminationContinuationGate(asio::any_io_executor executor)
      : wake(executor, asio::steady_timer::time_point::max()), timeout(executor) {}
  void resume(bool value) {
    if (didResume) return;
    didResume = true;
    result = value;
    wake.cancel();
  }
  asio::steady_timer wake;
  asio::steady_timer timeout;
  asio::cancellation_signal cancelWork;
  bool didResume = false;
  bool result = false;
};

}  // namespace

std::shared_ptr<TerminationController> TerminationController::create(asio::any_io_executor executor,
                                                                     Dependencies dependencies, Limits limits) {
  return std::shared_ptr<TerminationController>(new TerminationController(std::move(executor), std::move(dependencies), limits));
}

TerminationController::TerminationController(asio::any_io_executor executor, Dependencies dependencies, Limits limits)
    : executor_(std::move(executor)), d_(std::move(dependencies)), limits_(limits) {
  if (!d_.armForcedExit) d_.armForcedExit = &TerminationController::forcedExit;
}

bool TerminationController::hasActiveRecording() const {
  auto coordinator = d_.coordinator ? d_.coordinator() : nullptr;
  return coordinator && coordinator->needsFinalizationAtQuit();
}

TerminationController::Answer TerminationController::applicationShouldTerminate() {
  if (complete_) {
    log_.debug("applicationShouldTerminate: cleanup already complete, terminating now");
    return Answer::terminateNow;
  }
  if (inProgress_) {
    log_.debug("applicationShouldTerminate: termination already in progress");
    return Answer::terminateLater;
  }
  inProgress_ = true;
  const bool active = hasActiveRecording();
  log_.debug("applicationShouldTerminate: deferring for cleanup (activeRecording={})", active);
  platform::spawn(executor_, quitCleanup(shared_from_this(), active), asio::detached);
  return Answer::terminateLater;
}

void TerminationController::beginSignalTermination(std::string_view name) {
  const std::string signal(name);
  if (complete_) {
    log_.debug("{} termination: cleanup already complete, terminating now", pub(signal));
    if (applicationShouldTerminate() == Answer::terminateNow) terminateApplication();
    return;
  }
  if (inProgress_) {
    log_.debug("{} termination: cleanup already in progress", pub(signal));
    return;
  }
  inProgress_ = true;
  const bool active = hasActiveRecording();
  log_.debug("{} termination: starting cleanup before AppKit terminate (activeRecording={})", pub(signal), active);
  platform::spawn(executor_, signalCleanup(shared_from_this(), signal, active), asio::detached);
}

asio::awaitable<void> TerminationController::quitCleanup(std::shared_ptr<TerminationController> self, bool active) {
  const std::string source = "applicationShouldTerminate";
  co_await self->performTerminationCleanup(active, source);
  self->log_.debug("applicationShouldTerminate: replying true");
  self->terminateApplication();
}

asio::awaitable<void> TerminationController::signalCleanup(std::shared_ptr<TerminationController> self,
                                                           std::string signal, bool active) {
  co_await self->performTerminationCleanup(active, signal);
  self->complete_ = true;
  self->log_.debug("{} termination: cleanup complete, calling NSApp.terminate", pub(signal));
  self->d_.armForcedExit(self->limits_.forcedExitGrace, signal);
  if (self->applicationShouldTerminate() == Answer::terminateNow) self->terminateApplication();
}

void TerminationController::terminateApplication() {
  if (terminated_) return;
  terminated_ = true;
  log_.info("Application will terminate");
  if (d_.willTerminate) d_.willTerminate();
  log_.debug("applicationWillTerminate called");
  if (d_.terminate) d_.terminate();
}

asio::awaitable<void> TerminationController::performTerminationCleanup(bool hasActiveRecording, const std::string& source) {
  // First, so that the transcription a finalized recording queues is kept for the next launch
  // instead of started on the way out.
  if (d_.processingQueue) co_await d_.processingQueue->stopStartingWork();
  if (hasActiveRecording) {
    const bool finished = co_await finalizeRecordingsForTermination();
    if (finished) {
      log_.debug("{}: recording finalization completed", pub(source));
    } else {
      log_.error("Recording finalization timed out during app termination");
      log_.debug("{}: recording finalization timed out after 60s", pub(source));
    }
  }
  if (d_.processingQueue && !co_await stopProcessingForTermination()) {
    log_.error("Processing did not stop in time during app termination");
  }
  if (d_.frameSearch) {
    co_await d_.frameSearch->prepareForTermination();
  }
  log_.debug("{}: preparing AI service for cleanup", pub(source));
  const bool prepared = co_await prepareAIServiceForTermination();
  if (prepared) {
    log_.debug("{}: AI service cleaned up", pub(source));
  } else {
    log_.error("AI service cleanup timed out during app termination");
    log_.debug("{}: AI service cleanup timed out after 5s", pub(source));
  }
}

namespace {

// Longer than the library's close waits for its readers to be handed back.
constexpr auto kLibraryCloseLimit = std::chrono::seconds(4);

// The racing work keeps what it uses in its own frame: it may outlive the caller when its time is up.
asio::awaitable<void> finalizeWork(std::shared_ptr<RecordingCoordination> coordinator,
                                   std::chrono::steady_clock::time_point deadline) {
  if (coordinator) co_await coordinator->finalizeActiveRecordings(deadline);
}

asio::awaitable<void> prepareWork(std::shared_ptr<BackgroundService> service) {
  if (service) co_await service->prepareForTermination();
}

}  // namespace

asio::awaitable<bool> TerminationController::finalizeRecordingsForTermination() {
  auto coordinator = d_.coordinator ? d_.coordinator() : nullptr;
  const auto deadline = std::chrono::steady_clock::now() + limits_.finalization - limits_.finalizationMargin;
  auto work = finalizeWork(coordinator, deadline);
  co_return co_await raceAgainst(std::move(work), limits_.finalization);
}

asio::awaitable<bool> TerminationController::prepareAIServiceForTermination() {
  auto work = prepareWork(d_.aiService);
  co_return co_await raceAgainst(std::move(work), limits_.aiPreparation);
}

asio::awaitable<bool> TerminationController::stopProcessingForTermination() {
  auto work = prepareWork(d_.processingQueue);
  co_return co_await raceAgainst(std::move(work), limits_.processingStop);
}

asio::awaitable<bool> TerminationController::raceAgainst(asio::awaitable<void> work,
                                                         std::chrono::steady_clock::duration limit) {
  auto gate = std::make_shared<TerminationContinuationGate>(executor_);
  platform::spawn(executor_, std::move(work),
                 asio::bind_cancellation_slot(gate->cancelWork.slot(), [gate](std::exception_ptr) {
                   gate->timeout.cancel();
                   gate->resume(true);
                 }));
  gate->timeout.expires_after(limit);
  gate->timeout.async_wait([gate](const std::error_code& ec) {
    if (ec) return;
    gate->cancelWork.emit(asio::cancellation_type::terminal);
    gate->resume(false);
  });
  if (!gate->didResume) {
    std::error_code ec;
    co_await gate->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return gate->result;
}

// Detached on purpose: it must outlive the controller and every destructor that might hang on the
// way out (the pool's join among them), and a normal exit must not wait out its grace. An owner
// joining it would do the one or the other.
void TerminationController::forcedExit(std::chrono::steady_clock::duration grace, std::string signalName) {
  std::thread([grace, signalName] {
    std::this_thread::sleep_for(grace);
    static const platform::Logger log("App");
    log.debug("{} termination: forcing process exit after AppKit terminate grace period", pub(signalName));
    // The library is closed first, as the orderly quit closes it: left open, its log was folded in
    // by the next program to open and close the library (the sqlite3 shell, a backup tool), and the
    // next launch told it as lost. A close that a stuck task holds up is given up: the process ends.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([closed] {
      db::DatabaseManager::closeShared();
      closed->set_value();
    }).detach();
    done.wait_for(kLibraryCloseLimit);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }).detach();
}

}  // namespace murmory::app
