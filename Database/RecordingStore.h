#pragma once
// Recordings, their transcripts, segments, embeddings and chat history: the operations are
// DatabaseManager's, declared in Database/Stores/RecordingStoreOperations.h. This header brings the
// records they read and write.
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
