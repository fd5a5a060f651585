#pragma once
// Key screens of a recording: the operations are DatabaseManager's, declared in
// Database/Stores/ScreenCaptureStoreOperations.h. This header brings the records they read and
// write.
#include "Database/DatabaseManager.h"
#include "Database/MediaRecords.h"
