#pragma once
// The calendar event linked to a recording: the operations are DatabaseManager's, declared in
// Database/Stores/CalendarEventLinkStoreOperations.h. This header brings the records they read and
// write.
#include "Database/DatabaseManager.h"
#include "Database/MeetingRecords.h"
