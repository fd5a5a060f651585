// Reading the text of note pictures in the background: at most one reading per recording, one
// picture at a time, each picture read once (a picture whose reading ran out of time is tried again
// by a later reading, a bounded number of times). Recognition runs outside the manager's lock on a
// low-priority thread of its own, so the database keeps serving other calls meanwhile.
#include "Database/RecordingNoteImageText.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "Database/RecordingNoteStore.h"
#include "Platform/TextRecognizer.h"
#include "Database/Internal/NoteImageTextThread.h"
#include "Database/Internal/DatabaseLog.h"
#include "Platform/Sqlite.h"
#include "Platform/Logger.h"

namespace murmory::db {

using platform::pub;

namespace {

// Background work yields the processor to the user's foreground work (a "utility" priority).
void lowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 10);
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

std::string RecordingNoteStore::recognizeText(platform::TextRecognizer& recognizer, const std::filesystem::path& file) {
  try {
    return joinedLines(recognizer.recognizeLines(file));
  } catch (const std::exception&) {
    return {};
  }
}

void RecordingNoteStore::setNoteImageTextRecognizer(std::shared_ptr<platform::TextRecognizer> recognizer) {
  auto held = lock();
  noteImageTextRecognizer_ = std::move(recognizer);
}

std::shared_ptr<platform::TextRecognizer> DatabaseCore::noteImageTextRecognizerLocked(const Held& /*held*/) {
  if (!noteImageTextRecognizer_) noteImageTextRecognizer_ = platform::makeTesseractTextRecognizer();
  return noteImageTextRecognizer_;
}

NoteImageTextTask DatabaseCore::startNoteImageTextReadingLocked(const Held& /*held*/, std::int64_t recordingId) {
  if (auto it = noteImageTextTasks_.find(recordingId); it != noteImageTextTasks_.end()) return it->second;
  // Threads of readings that have ended are joined here rather than left to pile up.
  std::erase_if(noteImageTextThreads_, [](NoteImageTextThread& t) {
    if (!t.task.isFinished()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  NoteImageTextTask task;
  noteImageTextTasks_.emplace(recordingId, task);
  try {
    noteImageTextThreads_.push_back({task, std::thread([this, recordingId, task]() mutable {
                                       lowerThreadPriority();
                                       readPendingNoteImageText(recordingId, task);
                                       {
                                         auto held = lock();
                                         auto it = noteImageTextTasks_.find(recordingId);
                                         if (it != noteImageTextTasks_.end() && it->second == task)
                                           noteImageTextTasks_.erase(it);
                                       }
                                       task.markFinished();
                                     })});
  } catch (const std::exception& e) {
    // No thread, no reading: the pictures stay unread for a later attempt, and nobody waits.
    noteImageTextTasks_.erase(recordingId);
    task.markFinished();
    databaseLog().error("Note pictures not read for recording {}: {}", pub(recordingId), platform::failure(e));
  }
  return task;
}

std::optional<NoteImageTextTask> RecordingNoteStore::noteImageTextTask(std::int64_t recordingId) {
  auto held = lock();
  if (auto it = noteImageTextTasks_.find(recordingId); it != noteImageTextTasks_.end()) return it->second;
  return std::nullopt;
}

void DatabaseCore::startNoteImageTextRecognitionLocked(const Held& held, std::int64_t recordingId) {
  (void)startNoteImageTextReadingLocked(held, recordingId);
}

bool RecordingNoteStore::recognizeNoteImageText(std::int64_t recordingId, std::chrono::milliseconds maxWait) {
  NoteImageTextTask task;
  {
    auto held = lock();
    task = startNoteImageTextReadingLocked(held, recordingId);
  }
  return task.waitFor(maxWait);
}

std::vector<RecordingNoteRow> RecordingNoteStore::recordingNotesWithImageText(std::int64_t recordingId,
                                                                          std::chrono::milliseconds maxWait) {
  auto notes = recordingNotes(recordingId);
  const bool pending = std::any_of(notes.begin(), notes.end(), [](const RecordingNoteRow& note) {
    return std::any_of(note.images.begin(), note.images.end(),
                       [](const RecordingNoteImageRow& image) { return !image.ocrText; });
  });
  if (!pending) return notes;
  recognizeNoteImageText(recordingId, maxWait);
  return recordingNotes(recordingId);
}

void DatabaseCore::readPendingNoteImageText(std::int64_t recordingId, const NoteImageTextTask& task) {
  std::vector<RecordingNoteImageRow> pending;
  std::shared_ptr<platform::TextRecognizer> recognizer;
  {
    auto held = lock();
    if (!db_ || !db_->isOpen()) return;
    try {
      for (auto& image : noteImagesLocked(held, NoteImageFilter::recording, recordingId))
        if (!image.ocrText) pending.push_back(std::move(image));
    } catch (const std::exception& e) {
      databaseLog().error("Note pictures not read for recording {}: {}", pub(recordingId), platform::failure(e));
      return;
    }
    if (pending.empty()) return;
    recognizer = noteImageTextRecognizerLocked(held);
  }
  long stored = 0;
  for (const auto& image : pending) {
    if (task.isCancelled()) return;
    std::string text;
    bool timedOut = false;
    try {
      text = joinedLines(recognizer->recognizeLines(image.fileURL));
    } catch (const platform::TextRecognitionError& e) {
      // Without a recognizer on this machine nothing was read at all: the pictures stay unread for
      // a later reading instead of being marked as holding no text.
      if (e.code() == platform::TextRecognitionErrorCode::unavailable) {
        databaseLog().error("Note pictures not read for recording {}: {}", pub(recordingId), platform::failure(e));
        return;
      }
      timedOut = e.code() == platform::TextRecognitionErrorCode::timedOut;
    } catch (const std::exception&) {
      // A picture that cannot be read counts as read, with no text.
    }
    auto held = lock();
    if (!db_ || !db_->isOpen()) return;
    if (timedOut) {
      // Running out of time says more about the machine's load than about the picture: it stays
      // unread for a later reading, until it has used up its attempts and counts as holding no text.
      try {
        db_->prepare(
               "UPDATE recording_note_images SET ocr_attempts = ocr_attempts + 1,"
               " ocr_text = CASE WHEN ocr_attempts + 1 >= ? THEN '' ELSE NULL END"
               " WHERE id = ? AND ocr_text IS NULL")
            .bindAll(RecordingNoteStore::noteImageTextMaxAttempts, image.id)
            .run();
        databaseLog().error("Note picture of recording {} not read in time", pub(recordingId));
      } catch (const std::exception& e) {
        databaseLog().error("Note picture text not stored: {}", platform::failure(e));
      }
      continue;
    }
    try {
      // A text stored meanwhile, by whoever, is never replaced.
      db_->prepare("UPDATE recording_note_images SET ocr_text = ? WHERE id = ? AND ocr_text IS NULL")
          .bindAll(text, image.id)
          .run();
      ++stored;
    } catch (const std::exception& e) {
      databaseLog().error("Note picture text not stored: {}", platform::failure(e));
    }
  }
  databaseLog().info("Note pictures read for recording {}: {}", pub(recordingId), pub(stored));
}

void DatabaseCore::stopNoteImageTextReadings() {
  std::vector<NoteImageTextThread> threads;
  {
    auto held = lock();
    for (auto& [id, task] : noteImageTextTasks_) task.cancel();
    threads = std::move(noteImageTextThreads_);
    noteImageTextThreads_.clear();
  }
  // Each reading stops before its next picture; the lock must be free for it to get there.
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

}  // namespace murmory::db
