#include "UI/LiveRecordingNotes.h"

#include <filesystem>
#include <utility>

namespace murmory::ui {

void LiveRecordingNotes::begin() {
  discardImages(notes_);
  notes_.clear();
  active_ = true;
}

bool LiveRecordingNotes::addNote(db::NewRecordingNote note) {
  if (!active_) return false;
  notes_.push_back(std::move(note));
  return true;
}

bool LiveRecordingNotes::addMarker(double timestamp, platform::Date createdAt) {
  db::NewRecordingNote marker;
  marker.timestamp = timestamp;
  marker.createdAt = createdAt;
  return addNote(std::move(marker));
}

std::vector<db::NewRecordingNote> LiveRecordingNotes::drain() {
  active_ = false;
  return std::exchange(notes_, {});
}

void LiveRecordingNotes::discardImages(const std::vector<db::NewRecordingNote>& notes) {
  for (const auto& note : notes)
    for (const auto& image : note.images) {
      std::error_code ec;
      std::filesystem::remove(image.stagedFileURL, ec);
    }
}

}  // namespace murmory::ui
