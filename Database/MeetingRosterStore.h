#pragma once
// The meeting roster of a recording and its meeting information: the operations are
// DatabaseManager's, declared in Database/Stores/MeetingRosterStoreOperations.h. This header brings
// the records they read and write.
#include "Database/DatabaseManager.h"
#include "Database/MeetingRecords.h"
