#include "Database/DatabaseLibrary.h"

namespace murmory::db {

platform::ProcessWideObjects processWideObjects() { return platform::gatherProcessWideObjects(); }

}  // namespace murmory::db
