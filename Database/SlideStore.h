#pragma once
// Extracted slides of a recording: the operations are DatabaseManager's, declared in
// Database/Stores/SlideStoreOperations.h. This header brings the records they read and write.
#include "Database/DatabaseManager.h"
#include "Database/MediaRecords.h"
