#include "App/AppAnchor.h"

namespace murmory::app {
int applicationVersion() { return 1; }
platform::ProcessWideObjects processWideObjects() { return platform::gatherProcessWideObjects(); }
}  // namespace murmory::app
