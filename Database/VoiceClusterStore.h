#pragma once
// Voice clusters, rejections and relabel runs of recordings: the operations are DatabaseManager's,
// declared in Database/Stores/VoiceClusterStoreOperations.h. This header brings the records they
// read and write.
#include "Database/DatabaseManager.h"
#include "Database/VoiceRecords.h"
