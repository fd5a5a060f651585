#pragma once
#include "Platform/ProcessWideObjects.h"

namespace murmory::db {

// The process-wide objects as the database library's code reaches them.
platform::ProcessWideObjects processWideObjects();

}  // namespace murmory::db
