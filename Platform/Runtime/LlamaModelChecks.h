#pragma once
// The checks of a GGUF header made before llama.cpp reads the file, shared by the runtime's loaders.
#include <string>

#include "Platform/Runtime/GgufFile.h"

namespace murmory::platform {

// What in the header would make llama.cpp end the process (an assertion that runs before any of the
// architecture's own checks), or empty when nothing does: layer, width and expert counts out of
// bounds, sub-layers beyond the layers, a classifier head.
std::string llamaShapeProblem(const GgufSummary& summary, const std::string& architecture);

}  // namespace murmory::platform
