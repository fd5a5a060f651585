#pragma once
// How a recording's file name carries its start time, and how such a capture-time name is
// recognised later.
#include <string>
#include <string_view>

#include "Platform/TimeUtil.h"

namespace murmory::sonvelt {

struct RecordingFileName {
  RecordingFileName() = delete;

  // `baseName` (used unchanged), "_" and the start time in UTC with whole seconds and every ':'
  // written as '-': "Weekly sync_2025-03-04T09-05-07Z". No extension, not made unique.
  static std::string make(std::string_view baseName, platform::Date date);

  // True when `name` (a title or a file stem without extension) ends with "_" and such a stamp.
  static bool isCaptureDefault(std::string_view name);
};

}  // namespace murmory::sonvelt
