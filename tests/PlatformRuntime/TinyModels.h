#pragma once
// Where the runtime tests find the models make_tiny_models writes once per ctest run.
#include <filesystem>

namespace murmory::platform::testing {

inline std::filesystem::path tinyModel(const char* name) {
  return std::filesystem::path(MURMORY_TINY_MODELS_DIR) / name;
}

}  // namespace murmory::platform::testing
