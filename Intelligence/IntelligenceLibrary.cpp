#include "Intelligence/IntelligenceLibrary.h"

namespace murmory::ai {
int intelligenceLibraryVersion() { return 1; }
platform::ProcessWideObjects processWideObjects() { return platform::gatherProcessWideObjects(); }
}  // namespace murmory::ai
