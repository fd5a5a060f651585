#pragma once
#include "Platform/ProcessWideObjects.h"

namespace murmory::sonvelt {

int sonveltLibraryVersion();
// The process-wide objects as the capture library's code reaches them.
platform::ProcessWideObjects processWideObjects();

}  // namespace murmory::sonvelt
