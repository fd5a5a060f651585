#pragma once
// Upkeep of the search indexes: orphaned rows and the recordings that exist: the operations are
// DatabaseManager's, declared in Database/Stores/IndexCleanupStoreOperations.h. This header brings
// the records they return.
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
