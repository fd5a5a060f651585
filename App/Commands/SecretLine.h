#pragma once
// Secrets (API keys, e-mailed codes) come from standard input, never from arguments.
#include <cstddef>
#include <cstdio>
#include <string>

namespace murmory::app {

// No secret is longer.
inline constexpr std::size_t maxSecretBytes = 4096;

// The first line of `in`, trimmed; typed on a terminal it is not echoed, and `prompt` goes to `err`
// first. A line longer than maxSecretBytes comes back as its first maxSecretBytes + 1 bytes, one
// that is no UTF-8 untrimmed. For secrets, which are never arguments.
std::string readSecretLine(std::FILE* in, std::FILE* err, const std::string& prompt);

}  // namespace murmory::app
