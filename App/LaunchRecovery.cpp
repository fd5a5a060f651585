#include "App/LaunchRecovery.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "App/Coordinator/RecordingFinalizer.h"
#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace fs = std::filesystem;

LaunchRecovery::LaunchRecovery(Dependencies dependencies) : d_(std::move(dependencies)) {}

asio::awaitable<void> LaunchRecovery::run() {
  co_await sweepMuxTemporaries();
  Judgement judged = co_await judgeLoss();
  if (!co_await importRecordings()) co_return;
  co_await tellLoss(std::move(judged));
  if (d_.resumeIncompleteProcessing) co_await d_.resumeIncompleteProcessing();
  co_await transcribeGrownAgain();
  // A quit that came during the last wait has stopped what it found running: nothing starts after it.
  if (d_.isCancelled && d_.isCancelled()) co_return;
  if (d_.startVideoExpiry) d_.startVideoExpiry();
}

std::string LaunchRecovery::statusWord() const {
  if (importDone_) return importFailed_ ? "failed" : "done";
  if (import_ && import_->waitingForRecording())
    return "waiting-for-recording-" + std::to_string(import_->left()) + "-left";
  return "pending";
}

asio::awaitable<void> LaunchRecovery::sweepMuxTemporaries() {
  // A crashed mux leaves hidden temporaries beside the recordings; they go before the scan.
  auto sweep = [folder = d_.folder] { return sonvelt::MediaMuxer::removeStaleTemporaries(folder); };
  const std::size_t removed = co_await platform::offload(std::move(sweep));
  if (removed > 0) log_.info("Removed {} stale mux temporaries", removed);
}

asio::awaitable<LaunchRecovery::Judgement> LaunchRecovery::judgeLoss() {
  Judgement judged;
  judged.loss.log = d_.database->logFinding();
  judged.loss.logFoldedNow = d_.database->foldedLogAtOpen();
  try {
    auto look = [database = d_.database, folder = d_.folder] {
      const bool empty = !database->holdsAnyRecording();
      return std::pair(empty, empty ? recordingsWithSidecars(folder) : std::vector<fs::path>());
    };
    std::tie(judged.openedEmpty, judged.held) = co_await platform::offload(std::move(look));
    judged.loss.heldRecordings = judged.held.size();
  } catch (const std::exception& e) {
    log_.error("Couldn't look whether the library lost its recordings: {}", platform::failure(e));
  }
  co_return judged;
}

asio::awaitable<bool> LaunchRecovery::importRecordings() {
  StartupRecovery::Dependencies d;
  d.database = d_.database;
  d.muxer = d_.muxer;
  d.coordinator = d_.coordinator;
  d.folder = d_.folder;
  d.configuration = d_.configuration;
  import_.emplace(std::move(d));
  try {
    const auto imported = co_await import_->importOrphanRecordings();
    importFailed_ = !imported.complete;
    if (importFailed_) log_.error("Startup recovery could not look at every recording in the folder; the next launch tries again");
  } catch (const platform::ConcurrencyError& e) {
    if (e.code() == platform::ConcurrencyErrorCode::cancelled) {
      log_.debug("initializeComponents: startup recording recovery cancelled");
      co_return false;
    }
    importFailed_ = true;
    log_.error("Startup recovery failed: {}", platform::failure(e));
  } catch (const std::exception& e) {
    // A library that takes no saves refuses the imports too: said in the log, where it is looked for.
    importFailed_ = true;
    log_.error("Startup recovery failed: {}", platform::failure(e));
  }
  importDone_ = true;
  log_.info("Startup recovery finished");
  co_return true;
}

asio::awaitable<void> LaunchRecovery::tellLoss(Judgement judged) {
  if (!judged.loss.happened()) co_return;
  if (judged.openedEmpty) {
    try {
      // Whatever the library holds now, the recovery imported; of it, what the library held is
      // what is told as imported again (a movie new to the folder is no recording it lost).
      auto count = [database = d_.database, held = std::move(judged.held)] {
        const auto imported = database->getAllRecordings();
        if (held.empty()) return imported.size();
        return static_cast<std::size_t>(std::count_if(imported.begin(), imported.end(), [&](const auto& recording) {
          return std::find(held.begin(), held.end(), recording.fileURL) != held.end();
        }));
      };
      judged.loss.rebuilt = co_await platform::offload(std::move(count));
    } catch (const std::exception& e) {
      log_.error("Couldn't count the recordings imported again: {}", platform::failure(e));
    }
  }
  if (d_.tellLoss) d_.tellLoss(judged.loss);
}

asio::awaitable<void> LaunchRecovery::transcribeGrownAgain() {
  // What was made of a movie found grown is of its first part: it is transcribed and worked up
  // again, as a new recording is, once (it is measured whole now, so no later launch finds it grown).
  auto transcriptions = d_.transcriptions ? d_.transcriptions() : nullptr;
  if (!transcriptions) co_return;
  for (const auto& grown : import_->grownRecordings()) {
    log_.info("Recording {} has grown since it was imported: it is transcribed again", grown.id);
    auto queueing = transcriptions->queueTranscription(grown.id, grown.audioURL);
    co_await std::move(queueing);
  }
}

}  // namespace murmory::app
