#pragma once
#include <string_view>

namespace murmory::relay {

// Writes "murmory-mcp: <text>" and a line feed to standard error in one write. Standard error carries
// nothing else, and standard output only protocol lines.
void diagnose(std::string_view text);

}  // namespace murmory::relay
