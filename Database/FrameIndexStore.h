#pragma once
// The frame index of a recording's video (frame text, vectors, the indexing journal): the
// operations are DatabaseManager's, declared in Database/Stores/FrameIndexStoreOperations.h. This
// header brings the records they read and write.
#include "Database/DatabaseManager.h"
#include "Database/FrameIndexRecords.h"
