#pragma once
// Key details of a recording's screens and slides: the operations are DatabaseManager's, declared
// in Database/Stores/KeyDetailStoreOperations.h. This header brings the records they read and
// write.
#include "Database/DatabaseManager.h"
#include "Database/MediaRecords.h"
