#pragma once
// The playing time of a media file in seconds: 0 when the file is missing, unreadable, not media, or
// has no finite positive duration. Blocking; run it off the main loop.
#include <filesystem>

namespace murmory::sonvelt {

double probeDuration(const std::filesystem::path& file);

}  // namespace murmory::sonvelt
