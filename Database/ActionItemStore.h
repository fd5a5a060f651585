#pragma once
// Action items of recordings: the operations are DatabaseManager's, declared in
// Database/Stores/ActionItemStore.h. This header brings the records they read and write.
#include "Database/DatabaseManager.h"
#include "Database/ActionItemRecords.h"
