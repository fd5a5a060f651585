#pragma once
#include "Platform/ProcessWideObjects.h"

namespace murmory::app {

int applicationVersion();
// The process-wide objects as the application's own code reaches them.
platform::ProcessWideObjects processWideObjects();

}  // namespace murmory::app
