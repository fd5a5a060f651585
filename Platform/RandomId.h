#pragma once
// Identifiers no one can guess or repeat, from the kernel's random source. Thread-safe; a failing
// source (which the kernel does not do once booted) throws std::system_error.
#include <cstddef>
#include <string>

namespace murmory::platform {

// A version 4 UUID: 36 characters, upper-case hexadecimal ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string randomUUID();

// `bytes` random bytes as 2 x `bytes` lower-case hexadecimal characters.
std::string randomHex(std::size_t bytes);

}  // namespace murmory::platform
