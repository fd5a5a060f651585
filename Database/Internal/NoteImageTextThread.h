#pragma once
// A running note-picture reading: its handle and the thread that does it. Kept out of the public
// header so that callers of the manager do not parse <thread>.
#include <thread>

#include "Database/DatabaseCore.h"
#include "Database/RecordingNoteImageText.h"

namespace murmory::db {

struct DatabaseCore::NoteImageTextThread {
  NoteImageTextTask task;
  std::thread thread;
};

}  // namespace murmory::db
