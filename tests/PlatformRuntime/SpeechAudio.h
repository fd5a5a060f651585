#pragma once
// Test speech: flite's kal16 voice saying a sentence, written once per test process.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace murmory::platform::testing {

// Scratch files of the runtime tests, in the build tree beside the tiny models. Names are fixed per
// case, and shared files are written under a private name and renamed, so tests running in parallel
// (and death-test children, which run a case's body again) never see a half-written file.
inline std::filesystem::path testFolder() {
  static const auto folder = [] {
    auto f = std::filesystem::path(MURMORY_TINY_MODELS_DIR) / "scratch";
    std::filesystem::create_directories(f);
    return f;
  }();
  return folder;
}

// A WAV file of flite saying `text`; empty path when flite is missing.
inline std::filesystem::path fliteSpeech(const std::string& name, const std::string& text) {
  const auto file = testFolder() / (name + ".wav");
  if (!std::filesystem::exists(file)) {
    const auto partial = testFolder() / (name + "." + std::to_string(::getpid()) + ".wav");
    const auto command = "flite -voice kal16 -t '" + text + "' -o '" + partial.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(partial, file);
  }
  return file;
}

}  // namespace murmory::platform::testing
