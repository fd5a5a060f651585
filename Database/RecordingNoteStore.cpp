// Notes and marked moments taken during a recording, with their pictures.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "Database/Internal/ColumnValues.h"
#include "Database/RecordingNoteStore.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;
using platform::sqlite::Transaction;

void detail::createRecordingNoteTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS recording_notes (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    timestamp REAL NOT NULL,          -- seconds from the recording's start\n"
      "    text TEXT NOT NULL DEFAULT '',    -- empty = marked moment\n"
      "    created_at REAL NOT NULL,         -- seconds since 1970\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_recording_notes_recording ON recording_notes(recording_id, timestamp)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS recording_note_images (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    note_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    position INTEGER NOT NULL,        -- order within the note, from 0\n"
      "    file_name TEXT NOT NULL,          -- in NoteImages/<recording_id>/\n"
      "    pixel_width INTEGER NOT NULL,\n"
      "    pixel_height INTEGER NOT NULL,\n"
      "    ocr_text TEXT,                    -- NULL = not read yet\n"
      "    created_at REAL NOT NULL,\n"
      "    ocr_attempts INTEGER NOT NULL DEFAULT 0  -- readings that ran out of time\n"
      ")");
  const auto imageColumns = db.columnNames("recording_note_images");
  if (std::find(imageColumns.begin(), imageColumns.end(), "ocr_attempts") == imageColumns.end()) {
    db.exec("ALTER TABLE recording_note_images ADD COLUMN ocr_attempts INTEGER NOT NULL DEFAULT 0");
    databaseLog().info("Migration: Added ocr_attempts column to recording_note_images table");
  }
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_recording_note_images_note ON recording_note_images(recording_id, note_id, "
      "position)");
}

void detail::deleteRecordingNoteRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM recording_note_images WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM recording_notes WHERE recording_id = ?").bind(1, recordingId).run();
}

void DatabaseCore::removeRecordingNoteImageFilesLocked(const Held& /*held*/, std::int64_t recordingId) {
  if (auto it = noteImageTextTasks_.find(recordingId); it != noteImageTextTasks_.end()) {
    it->second.cancel();
    noteImageTextTasks_.erase(it);
  }
  const fs::path folder = noteImagesRoot_ / "NoteImages" / std::to_string(recordingId);
  std::error_code ignored;
  if (fs::exists(folder, ignored)) fs::remove_all(folder, ignored);
}

namespace {

bool isTakeableStagedPicture(const fs::path& file, const fs::path& staging) {
  return RecordingNoteImageStorage::isRegularFileDirectlyIn(file, staging);
}

int clampedNoteInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}


// Deletes a staged picture, but only one that lies in the staging folder; failures are ignored.
void discardStagedPicture(const fs::path& file, const fs::path& staging) {
  if (isTakeableStagedPicture(file, staging)) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace

bool RecordingNoteRow::hasNoText() const { return platform::unicode::trim(text).empty(); }

void RecordingNoteStore::saveRecordingNotes(const std::vector<NewRecordingNote>& notes, std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  if (notes.empty()) return;
  const fs::path target = noteImagesRoot_ / "NoteImages" / std::to_string(recordingId);
  const fs::path staging = RecordingNoteImageStorage::root() / "NoteImages" / "Staging";
  struct MovedPicture {
    fs::path from;
    fs::path to;
  };
  std::vector<MovedPicture> moved;
  // Pictures beyond a note's limit are deleted only once the save has committed, so that a failed
  // save leaves every staged picture in place.
  std::vector<fs::path> beyondLimit;
  long stored = 0;
  long skipped = 0;
  bool done = false;
  try {
    Transaction transaction(db);
    if (detail::libraryHasRecording(recordingId, db)) {
      auto insertNote = db.prepare(
          "INSERT INTO recording_notes (recording_id, timestamp, text, created_at, updated_at)\n"
          "VALUES (?, ?, ?, ?, ?)");
      auto insertPicture = db.prepare(
          "INSERT INTO recording_note_images\n"
          "    (note_id, recording_id, position, file_name, pixel_width, pixel_height, ocr_text, created_at)\n"
          "VALUES (?, ?, ?, ?, ?, ?, NULL, ?)");
      const double now = platform::secondsSince1970(std::chrono::system_clock::now());
      for (const auto& note : notes) {
        const double timestamp = std::isfinite(note.timestamp) && note.timestamp >= 0 ? note.timestamp : 0.0;
        const double createdAt = platform::secondsSince1970(note.createdAt);
        insertNote.reset();
        insertNote.bindAll(recordingId, timestamp, note.text, createdAt, now).run();
        if (note.images.empty()) continue;
        const std::int64_t noteId = db.lastInsertRowId();
        std::int64_t position = 0;
        for (std::size_t i = 0; i < note.images.size(); ++i) {
          const NewRecordingNoteImage& image = note.images[i];
          if (i >= static_cast<std::size_t>(RecordingNoteImageStorage::maxImagesPerNote)) {
            beyondLimit.push_back(image.stagedFileURL);
            continue;
          }
          if (!isTakeableStagedPicture(image.stagedFileURL, staging)) {
            ++skipped;
            continue;
          }
          platform::makePrivateFolder(target, platform::LooseFolder::tighten);
          const std::string fileName = RecordingNoteImageStorage::makePictureFileName();
          try {
            platform::moveFileNoReplace(image.stagedFileURL, target / fileName);
          } catch (const std::exception&) {
            ++skipped;
            continue;
          }
          moved.push_back({image.stagedFileURL, target / fileName});
          insertPicture.reset();
          insertPicture
              .bindAll(noteId, recordingId, position, fileName, static_cast<std::int64_t>(image.pixelWidth),
                       static_cast<std::int64_t>(image.pixelHeight), createdAt)
              .run();
          ++position;
          ++stored;
        }
      }
      done = true;
    }
    transaction.commit();
  } catch (...) {
    // The rows are rolled back; the pictures go back where the notes editor left them, so that a
    // later save can still take them over.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      try {
        platform::moveFileNoReplace(it->to, it->from);
      } catch (const std::exception& e) {
        databaseLog().error("Note picture could not go back to staging: {}", platform::failure(e));
      }
    }
    throw;
  }
  if (!done) {
    databaseLog().info("Notes not saved: recording {} is gone", pub(recordingId));
    for (const auto& note : notes)
      for (const auto& image : note.images) discardStagedPicture(image.stagedFileURL, staging);
    return;
  }
  for (const auto& file : beyondLimit) discardStagedPicture(file, staging);
  databaseLog().info("Notes saved for recording {}: {}, pictures {}", pub(recordingId), pub(notes.size()), pub(stored));
  if (skipped > 0) {
    databaseLog().error("Note pictures skipped for recording {}: {} staged files missing or unmovable", pub(recordingId),
                        pub(skipped));
  }
  if (stored > 0) startNoteImageTextRecognitionLocked(held, recordingId);
}

std::vector<RecordingNoteImageRow> DatabaseCore::noteImagesLocked(const Held& held, NoteImageFilter filter, std::int64_t id) {
  // The condition is one of two fixed texts; the id is always bound.
  const char* sql = filter == NoteImageFilter::recording
                        ? "SELECT id, note_id, recording_id, file_name, pixel_width, pixel_height, ocr_text\n"
                          "FROM recording_note_images WHERE recording_id = ? ORDER BY note_id, position, id"
                        : "SELECT id, note_id, recording_id, file_name, pixel_width, pixel_height, ocr_text\n"
                          "FROM recording_note_images WHERE note_id = ? ORDER BY note_id, position, id";
  auto stmt = connection(held).prepare(sql);
  stmt.bind(1, id);
  std::vector<RecordingNoteImageRow> images;
  while (stmt.step()) {
    // Only INTEGER values: a fraction truncated would hang the picture on another note.
    const auto imageId = column::strictInteger(stmt, 0);
    const auto noteId = column::strictInteger(stmt, 1);
    const auto recordingId = column::strictInteger(stmt, 2);
    const auto fileName = column::text(stmt, 3);
    if (!imageId || !noteId || !recordingId || !fileName) continue;
    // Only names of the form this store writes; anything else could lead out of the folder.
    if (!RecordingNoteImageStorage::isPictureFileName(*fileName)) continue;
    RecordingNoteImageRow row;
    row.id = *imageId;
    row.noteId = *noteId;
    row.fileURL = noteImagesRoot_ / "NoteImages" / std::to_string(*recordingId) / *fileName;
    row.pixelWidth = clampedNoteInt(column::strictInteger(stmt, 4).value_or(0));
    row.pixelHeight = clampedNoteInt(column::strictInteger(stmt, 5).value_or(0));
    row.ocrText = column::text(stmt, 6);
    images.push_back(std::move(row));
  }
  return images;
}

std::vector<RecordingNoteRow> DatabaseCore::recordingNotesLocked(const Held& held, std::int64_t recordingId) {
  auto stmt = connection(held).prepare(
      "SELECT id, recording_id, timestamp, text, created_at\n"
      "FROM recording_notes WHERE recording_id = ? ORDER BY timestamp, id");
  stmt.bind(1, recordingId);
  std::map<std::int64_t, std::vector<RecordingNoteImageRow>> imagesByNote;
  for (auto& image : noteImagesLocked(held, NoteImageFilter::recording, recordingId))
    imagesByNote[image.noteId].push_back(std::move(image));
  std::vector<RecordingNoteRow> notes;
  while (stmt.step()) {
    const auto id = column::strictInteger(stmt, 0);
    const auto noteRecordingId = column::strictInteger(stmt, 1);
    if (!id || !noteRecordingId) continue;
    RecordingNoteRow note;
    note.id = *id;
    note.recordingId = *noteRecordingId;
    note.timestamp = column::real(stmt, 2).value_or(0.0);
    note.text = column::text(stmt, 3).value_or("");
    note.createdAt = column::date(stmt, 4).value_or(platform::Date{});  // absent: 1970
    if (auto it = imagesByNote.find(note.id); it != imagesByNote.end()) note.images = std::move(it->second);
    notes.push_back(std::move(note));
  }
  return notes;
}

std::vector<RecordingNoteRow> RecordingNoteStore::recordingNotes(std::int64_t recordingId) {
  auto held = lock();
  return recordingNotesLocked(held, recordingId);
}

void RecordingNoteStore::updateRecordingNote(std::int64_t id, const std::string& text) {
  auto held = lock();
  connection(held)
      .prepare("UPDATE recording_notes SET text = ?, updated_at = ? WHERE id = ?")
      .bindAll(text, platform::secondsSince1970(std::chrono::system_clock::now()), id)
      .run();
  databaseLog().debug("Note {} updated", pub(id));
}

void RecordingNoteStore::deleteRecordingNote(std::int64_t id) {
  auto held = lock();
  Connection& db = connection(held);
  std::vector<RecordingNoteImageRow> images;
  {
    Transaction transaction(db);
    images = noteImagesLocked(held, NoteImageFilter::note, id);
    db.prepare("DELETE FROM recording_note_images WHERE note_id = ?").bind(1, id).run();
    db.prepare("DELETE FROM recording_notes WHERE id = ?").bind(1, id).run();
    transaction.commit();
  }
  for (const auto& image : images) {
    std::error_code ignored;
    fs::remove(image.fileURL, ignored);
  }
  databaseLog().debug("Note {} deleted with {} pictures", pub(id), pub(images.size()));
}

}  // namespace murmory::db
