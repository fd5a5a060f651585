// A new title for a recording, and its files renamed after it where that is safe.
//
// A rename moves up to three files (audio, video, sidecar) and updates the row; a crash can stop it
// anywhere. The intended move is therefore recorded in pending_file_moves and committed before any
// file moves, and the record is removed only once the row and the sidecar name the new files. At
// open, a record left behind is finished: rolled forward when the row already names the new audio
// file, otherwise rolled back, so row, audio, video and sidecar always agree afterwards.
#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "Database/RecordingStore.h"
#include "Database/RecordingFileNames.h"
#include "Database/RecordingSidecar.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/RecordingRows.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;
using platform::sqlite::Transaction;

namespace {

// After the plain name and the name with the time, how many numbered names are tried.
constexpr int kNumberedCandidates = 50;

bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A name is free when neither the audio file, nor the video or the sidecar that would go with it,
// exists: moving into it must never replace or adopt another recording's files.
bool isFree(const fs::path& audioFile) {
  return !occupied(audioFile) && !occupied(recordingVideoFile(audioFile)) && !occupied(RecordingSidecar::url(audioFile));
}

// Whether `audioFile` already has one of the names a title of this stem is given when its plain
// name is taken ("stem_<seconds>" and "stem_<seconds>_<n>"): setting the same title again keeps it,
// where it was moved to a new name each time (and, within the same second, failed with an error).
bool isNameGivenBy(const std::string& stem, const std::string& extension, const fs::path& audioFile) {
  const std::string name = audioFile.filename().string();
  if (!name.starts_with(stem + "_") || !name.ends_with(extension)) return false;
  const std::string_view suffix(name.data() + stem.size() + 1, name.size() - stem.size() - 1 - extension.size());
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto underscore = suffix.find('_');
  if (underscore == std::string_view::npos) return digits(suffix);
  return digits(suffix.substr(0, underscore)) && digits(suffix.substr(underscore + 1));
}

struct Move {
  fs::path from;
  fs::path to;
};

// Puts moved files back under their old names, newest move first.
void undoMoves(const std::vector<Move>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    try {
      platform::renameNoReplace(it->to, it->from);
    } catch (const std::exception& e) {
      databaseLog().error("Could not move {} back to {}: {}", it->to.filename().string(), it->from.filename().string(),
                          platform::failure(e));
    }
  }
}

// The files of one recording under one audio name.
std::vector<fs::path> recordingFiles(const fs::path& audioFile) {
  return {audioFile, recordingVideoFile(audioFile), RecordingSidecar::url(audioFile)};
}

// Brings one file of an interrupted move to `keep`, the name the row settled on. It moves only
// into a free name, so it never replaces anything; a file that a link-based rename left under both
// names loses the name that is not kept.
void settleFile(const fs::path& other, const fs::path& keep) {
  std::error_code ec;
  if (!occupied(other)) return;
  if (occupied(keep)) {
    if (fs::equivalent(other, keep, ec)) fs::remove(other, ec);
    return;
  }
  try {
    platform::renameNoReplace(other, keep);
  } catch (const std::exception& e) {
    databaseLog().error("Could not move {} to {}: {}", other.filename().string(), keep.filename().string(), platform::failure(e));
  }
}

}  // namespace

void DatabaseCore::setTitleChangeHookForTesting(std::function<void(TitleChangeStep)> hook) {
  auto held = lock();
  titleChangeHook_ = std::move(hook);
}

void DatabaseCore::reachedTitleChangeStep(TitleChangeStep step) {
  if (titleChangeHook_) titleChangeHook_(step);
}

void RecordingStore::updateTitle(std::int64_t recordingId, const std::string& newTitle) {
  changeTitle(recordingId, newTitle, nullptr);
}

bool RecordingStore::updateTitleIfUnchanged(std::int64_t recordingId, const std::string& expectedTitle,
                                             const std::string& newTitle) {
  return changeTitle(recordingId, newTitle, &expectedTitle);
}

bool RecordingStore::changeTitle(std::int64_t recordingId, const std::string& newTitle,
                                  const std::string* expectedTitle) {
  // The sidecar lock is held from the first look at the row to the sidecar's rewrite, so renames of
  // one recording (and sidecar writes) never interleave: an older move cannot land after a newer one.
  std::lock_guard sidecarGuard(sidecarMutex_);
  fs::path oldAudio;
  fs::path finalAudio;
  {
    auto held = lock();
    Connection& db = connection(held);
    auto recording = findRecordingLocked(held, recordingId);
    if (!recording) throw DatabaseError(DatabaseErrorCode::notFound);
    if (expectedTitle && recording->title != *expectedTitle) return false;
    oldAudio = recording->fileURL;
    finalAudio = oldAudio;
    std::vector<Move> moves;
    const auto recordMove = [&](const fs::path& to) {
      db.prepare("INSERT OR REPLACE INTO pending_file_moves (recording_id, from_file, to_file) VALUES (?, ?, ?)")
          .bindAll(recordingId, oldAudio.string(), to.string())
          .run();
      reachedTitleChangeStep(TitleChangeStep::moveRecorded);
    };
    const auto forgetMove = [&] {
      db.prepare("DELETE FROM pending_file_moves WHERE recording_id = ?").bind(1, recordingId).run();
    };

    std::error_code ec;
    if (isVideoBeingMuxed(recordingVideoFile(oldAudio))) {
      databaseLog().info("Video of recording {} is still being muxed - updating title in database only", recordingId);
    } else if (!fs::exists(oldAudio, ec)) {
      databaseLog().info("File not found at {} - updating title in database only", oldAudio.string());
    } else {
      const std::string stem = sanitizeTitleForFileName(newTitle);
      const std::string extension = oldAudio.extension().string();
      const fs::path folder = oldAudio.parent_path();
      const fs::path first = folder / (stem + extension);
      if (first != oldAudio && !isNameGivenBy(stem, extension, oldAudio)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        const std::string timed = stem + "_" + std::to_string(seconds);
        std::vector<fs::path> candidates{first, folder / (timed + extension)};
        for (int n = 2; n < 2 + kNumberedCandidates; ++n) {
          candidates.push_back(folder / (timed + "_" + std::to_string(n) + extension));
        }
        std::optional<std::string> failure;
        for (const fs::path& candidate : candidates) {
          if (candidate == oldAudio) break;  // the current name is as good as any later one
          if (!isFree(candidate)) continue;
          recordMove(candidate);
          try {
            platform::renameNoReplace(oldAudio, candidate);
            finalAudio = candidate;
            failure.reset();
            break;
          } catch (const platform::FileError& e) {
            forgetMove();
            // Taken between the check and the move: try the next name.
            if (e.code() == platform::FileErrorCode::alreadyExists) continue;
            failure = e.what();
            break;
          }
        }
        if (finalAudio == oldAudio) {
          if (!failure) failure = "no free file name for " + stem + extension;
          databaseLog().error("Could not rename file: {}. Updating title only.", *failure);
        } else {
          moves.push_back({oldAudio, finalAudio});
          reachedTitleChangeStep(TitleChangeStep::audioMoved);
          databaseLog().info("File renamed from {} to {}", oldAudio.filename().string(), finalAudio.filename().string());
          const fs::path oldVideo = recordingVideoFile(oldAudio);
          if (fs::exists(oldVideo, ec)) {
            const fs::path newVideo = recordingVideoFile(finalAudio);
            try {
              platform::renameNoReplace(oldVideo, newVideo);
              moves.push_back({oldVideo, newVideo});
              reachedTitleChangeStep(TitleChangeStep::videoMoved);
              databaseLog().info("Video file renamed from {} to {}", oldVideo.filename().string(),
                                 newVideo.filename().string());
            } catch (const std::exception& e) {
              databaseLog().error("Could not rename video file: {}", platform::failure(e));
            }
          }
          const fs::path oldSidecar = RecordingSidecar::url(oldAudio);
          if (occupied(oldSidecar)) {
            const fs::path newSidecar = RecordingSidecar::url(finalAudio);
            try {
              platform::renameNoReplace(oldSidecar, newSidecar);
              moves.push_back({oldSidecar, newSidecar});
              reachedTitleChangeStep(TitleChangeStep::sidecarMoved);
            } catch (const std::exception& e) {
              // The rewrite below puts a new sidecar beside the audio file.
              databaseLog().error("Could not move the sidecar of recording {}: {}", pub(recordingId), platform::failure(e));
              removeSidecarAfterDelete(oldAudio);
            }
          }
        }
      }
    }

    try {
      db.prepare("UPDATE recordings SET title = ?, file_url = ? WHERE id = ?")
          .bindAll(newTitle, finalAudio.string(), recordingId)
          .run();
    } catch (...) {
      // The row still names the old files, so the files go back to their old names.
      undoMoves(moves);
      try {
        forgetMove();
      } catch (const std::exception& e) {
        databaseLog().error("Could not clear the file move of recording {}: {}", pub(recordingId), platform::failure(e));
      }
      throw;
    }
    reachedTitleChangeStep(TitleChangeStep::rowUpdated);
  }
  if (finalAudio != oldAudio) {
    // The sidecar names its audio file; only once it does is the move complete.
    syncRecordingSidecarHoldingSidecarLock(recordingId);
    reachedTitleChangeStep(TitleChangeStep::sidecarWritten);
    try {
      auto held = lock();
      connection(held).prepare("DELETE FROM pending_file_moves WHERE recording_id = ?").bind(1, recordingId).run();
    } catch (const std::exception& e) {
      // Finishing it again at the next open changes nothing.
      databaseLog().error("Could not clear the file move of recording {}: {}", pub(recordingId), platform::failure(e));
    }
  }
  databaseLog().info("Title updated for recording {}: {}", recordingId, newTitle);
  return true;
}

void DatabaseCore::finishInterruptedFileMoves() {
  struct PendingMove {
    std::int64_t recordingId = 0;
    fs::path from;
    fs::path to;
  };
  std::vector<PendingMove> pending;
  {
    auto held = lock();
    auto stmt = connection(held).prepare("SELECT recording_id, from_file, to_file FROM pending_file_moves");
    while (stmt.step()) pending.push_back({stmt.columnInt64(0), stmt.columnText(1), stmt.columnText(2)});
  }
  std::lock_guard sidecarGuard(sidecarMutex_);
  for (const auto& move : pending) {
    std::optional<fs::path> current;
    try {
      auto held = lock();
      current = detail::recordingFilePathLocked(connection(held), move.recordingId);
    } catch (const std::exception& e) {
      databaseLog().error("The file of recording {} is unreadable; its interrupted move is dropped: {}",
                          pub(move.recordingId), platform::failure(e));
    }
    const bool forward = current && *current == move.to;
    const bool back = current && *current == move.from;
    if (forward || back) {
      const auto kept = recordingFiles(forward ? move.to : move.from);
      const auto other = recordingFiles(forward ? move.from : move.to);
      // Rolling back, a file still under its old name means nothing of it was moved; whatever holds
      // the new name then is not ours.
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!forward && occupied(kept[i])) continue;
        settleFile(other[i], kept[i]);
      }
    }
    databaseLog().info("Interrupted file move of recording {} {}", pub(move.recordingId),
                       pub(forward ? "completed" : back ? "rolled back" : "dropped"));
    if (forward) syncRecordingSidecarHoldingSidecarLock(move.recordingId);
    auto held = lock();
    connection(held).prepare("DELETE FROM pending_file_moves WHERE recording_id = ?").bind(1, move.recordingId).run();
  }
}

}  // namespace murmory::db
