#pragma once
// Library search: transcript word search and the unified search over segments, slides, key screens,
// frame text and people: the operations are DatabaseManager's, declared in
// Database/Stores/SearchStoreOperations.h. This header brings the records they return (the
// recordings and slide records they name included).
#include "Database/DatabaseManager.h"
#include "Database/SearchRecords.h"
