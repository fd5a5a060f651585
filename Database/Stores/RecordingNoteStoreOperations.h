#pragma once
// Notes the user takes during a recording, with their pictures and the reading of the pictures'
// text. DatabaseManager's part for them: the manager derives from this class, and its operations are
// safe from any thread as the manager's are. A caller includes Database/RecordingNoteStore.h, which
// brings the manager and the records these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class RecordingNoteStore : public virtual DatabaseCore {
 public:
  // Adds the notes and moves their staged pictures (at most four per note) into the recording's
  // picture folder, then starts reading the pictures' text in the background. When the recording
  // is gone nothing is written and the staged pictures are deleted. A failed save writes no row
  // and puts every picture it moved back where it was staged.
  void saveRecordingNotes(const std::vector<NewRecordingNote>& notes, std::int64_t recordingId);
  // By timestamp, then id; each note's pictures by position.
  std::vector<RecordingNoteRow> recordingNotes(std::int64_t recordingId);
  void updateRecordingNote(std::int64_t id, const std::string& text);
  // Removes the note, its picture rows and then its picture files.
  void deleteRecordingNote(std::int64_t id);

  // MARK: Note picture text

  // The longest a caller waits for a recording's pictures to be read.
  static constexpr std::chrono::milliseconds noteImageTextMaxWait{60000};
  // Readings of one picture that may run out of time before it counts as holding no text.
  static constexpr int noteImageTextMaxAttempts = 3;
  // Replaces the recognizer used for note pictures (Tesseract by default).
  void setNoteImageTextRecognizer(std::shared_ptr<platform::TextRecognizer> recognizer);
  // Reads the recording's pictures whose text is still unread, or joins the reading already
  // running for it; true when that reading ended within `maxWait` (it goes on otherwise).
  bool recognizeNoteImageText(std::int64_t recordingId, std::chrono::milliseconds maxWait = noteImageTextMaxWait);
  // The recording's notes, after their pictures' text has been read (waiting at most `maxWait`;
  // a picture still unread then has no text).
  std::vector<RecordingNoteRow> recordingNotesWithImageText(std::int64_t recordingId,
                                                            std::chrono::milliseconds maxWait = noteImageTextMaxWait);
  // The text of one picture, its lines joined by line feeds; empty when nothing could be read.
  static std::string recognizeText(platform::TextRecognizer& recognizer, const std::filesystem::path& file);
  // The handle of the recording's running note-picture reading, when one runs.
  std::optional<NoteImageTextTask> noteImageTextTask(std::int64_t recordingId);

 protected:
  RecordingNoteStore() = default;
};

}  // namespace murmory::db
