#pragma once
// Test speech: flite's kal16 voice saying a sentence, written once per test process.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace murmory::platform::testing {

inline std::filesystem::path testFolder() {
  static const auto folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("murmory-runtime-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  return folder;
}

// A WAV file of flite saying `text`; empty path when flite is missing.
inline std::filesystem::path fliteSpeech(const std::string& name, const std::string& text) {
  const auto file = testFolder() / (name + ".wav");
  if (!std::filesystem::exists(file)) {
    const auto command = "flite -voice kal16 -t '" + text + "' -o '" + file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
  }
  return file;
}

}  // namespace murmory::platform::testing
