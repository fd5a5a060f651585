#pragma once
#include "Platform/ProcessWideObjects.h"

namespace murmory::ai {

int intelligenceLibraryVersion();
// The process-wide objects as the intelligence library's code reaches them.
platform::ProcessWideObjects processWideObjects();

}  // namespace murmory::ai
