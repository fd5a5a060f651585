#pragma once
// The capture library's developer log: one public debug-level line in the shared "Sonvelt"
// category. Callers begin their lines with their component's tag ("[Sonvelt] ", "[MicCapture] ").
#include <string_view>

namespace murmory::sonvelt {

void fileDebugLog(std::string_view message);

}  // namespace murmory::sonvelt
