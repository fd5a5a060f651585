// A new title for a recording, and its files renamed after it where that is safe.
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/RecordingFileNames.h"
#include "Database/RecordingSidecar.h"
#include "Database/DatabaseLog.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;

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
                     e.what());
    }
  }
}

}  // namespace

void DatabaseManager::updateTitle(std::int64_t recordingId, const std::string& newTitle) {
  fs::path oldAudio;
  fs::path finalAudio;
  {
    auto guard = lock();
    Connection& db = connection();
    auto recording = findRecordingLocked(recordingId);
    if (!recording) throw DatabaseError(DatabaseErrorCode::notFound);
    oldAudio = recording->fileURL;
    finalAudio = oldAudio;
    std::vector<Move> moves;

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
      if (first != oldAudio) {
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
          try {
            platform::renameNoReplace(oldAudio, candidate);
            finalAudio = candidate;
            failure.reset();
            break;
          } catch (const platform::FileError& e) {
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
          databaseLog().info("File renamed from {} to {}", oldAudio.filename().string(), finalAudio.filename().string());
          const fs::path oldVideo = recordingVideoFile(oldAudio);
          if (fs::exists(oldVideo, ec)) {
            const fs::path newVideo = recordingVideoFile(finalAudio);
            try {
              platform::renameNoReplace(oldVideo, newVideo);
              moves.push_back({oldVideo, newVideo});
              databaseLog().info("Video file renamed from {} to {}", oldVideo.filename().string(),
                            newVideo.filename().string());
            } catch (const std::exception& e) {
              databaseLog().error("Could not rename video file: {}", e.what());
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
      throw;
    }
  }
  if (finalAudio != oldAudio) renameRecordingSidecar(recordingId, oldAudio, finalAudio);
  databaseLog().info("Title updated for recording {}: {}", recordingId, newTitle);
}

}  // namespace murmory::db
