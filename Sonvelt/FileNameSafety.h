#pragma once
// Text from outside (window titles, meeting names) that becomes part of a file name: no path
// separators, no control characters, no ".." anywhere, no leading dot, and capped in UTF-8
// bytes on a character boundary so the whole name stays within the file system's 255 bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace murmory::sonvelt {

std::string safeFileNameComponent(std::string_view text, std::size_t maxBytes = 200);

}  // namespace murmory::sonvelt
