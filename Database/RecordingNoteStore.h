#pragma once
// Notes the user takes during a recording, with their pictures and the reading of the pictures'
// text: the operations are DatabaseManager's, declared in
// Database/Stores/RecordingNoteStoreOperations.h. This header brings the records they read and
// write.
#include "Database/DatabaseManager.h"
#include "Database/RecordingNoteRecords.h"
#include "Database/RecordingNoteImageText.h"
