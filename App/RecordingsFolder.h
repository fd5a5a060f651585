#pragma once
// The folder every recording is written into: Documents/Murmory/Recordings. The first launch after
// the rename moves the folder of the former name (Documents/Nimbra/Recordings) into place when the
// new one is missing. The folder is private to the user (0700): made so, or tightened (logged) when
// an older build left it open to others. Failures are logged and the launch goes on: the path is
// returned whatever happened.
#include <filesystem>

namespace murmory::app {

std::filesystem::path setupOutputDirectory(const std::filesystem::path& documents);

}  // namespace murmory::app
