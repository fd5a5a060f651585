#pragma once
#include <string>

namespace murmory::ai {

// A version 4 UUID from OpenSSL's random source, 36 characters, upper-case hexadecimal.
std::string randomUUID();

}  // namespace murmory::ai
