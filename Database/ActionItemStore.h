#pragma once
// Action items of recordings: the operations are DatabaseManager's, declared in
// Database/Stores/ActionItemStoreOperations.h. This header brings the records they read and write.
#include "Database/DatabaseManager.h"
#include "Database/ActionItemRecords.h"
