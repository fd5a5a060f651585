#pragma once
// Text from outside (window titles, meeting names) that becomes part of a file name: the platform's
// one rule for it (Platform/RecordingFiles.h).
#include "Platform/RecordingFiles.h"

namespace murmory::sonvelt {

using platform::safeFileNameComponent;

}  // namespace murmory::sonvelt
