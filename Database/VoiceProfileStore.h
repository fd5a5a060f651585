#pragma once
// Voice profiles of known speakers and their samples: the operations are DatabaseManager's,
// declared in Database/Stores/VoiceProfileStoreOperations.h. This header brings the records they
// read and write.
#include "Database/DatabaseManager.h"
#include "Database/VoiceRecords.h"
