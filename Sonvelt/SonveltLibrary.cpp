#include "Sonvelt/SonveltLibrary.h"

namespace murmory::sonvelt {
int sonveltLibraryVersion() { return 1; }
platform::ProcessWideObjects processWideObjects() { return platform::gatherProcessWideObjects(); }
}  // namespace murmory::sonvelt
