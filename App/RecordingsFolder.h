#pragma once
// The folder every recording is written into: Documents/Murmory/Recordings. The first launch after
// the rename moves the folder of the former name (Documents/Nimbra/Recordings) into place when the
// new one is missing. A folder made here is private to the user (0700). Failures are logged and the
// launch goes on: the path is returned whatever happened.
#include <filesystem>

namespace murmory::app {

std::filesystem::path setupOutputDirectory(const std::filesystem::path& documents);

}  // namespace murmory::app
