#pragma once
// `murmory setup` stands in for the setup window: it checks what recording and its work-up need
// (the library, microphone, system audio, window capture, speech models, AI model, AI Apps) and prints each
// with its state and, when it is not ready, the command or step that fixes it. Having been shown
// the checks once, the user is not led to setup again at launch.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/LibraryCheck.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

struct SetupCheck {
  std::string item;
  bool ready = false;
  std::string state;
  std::string fix;  // what fixes it; for a choice that is ready either way, how to change it
};

// What the checks ask of this computer; each may block briefly.
struct SetupProbes {
  std::function<std::optional<LibraryProblem>()> library;  // why the recordings library can't be used
  std::function<bool()> microphone;     // a sound server with an input
  std::function<bool()> systemAudio;    // the monitor of its default output
  std::function<bool()> windowCapture;  // a display whose windows can be read
  // The speech models the configured recognizer lacks, by name.
  std::function<std::vector<std::string>()> missingSpeechModels;
  std::function<bool(const std::string& modelId)> aiModelInstalled;
  static SetupProbes live(platform::UserDefaults& defaults);
};

std::vector<SetupCheck> setupChecks(const SetupProbes& probes, const platform::UserDefaults& defaults);

// Prints the checks; exit status 0 when all are ready, else 1. Marks setup as seen.
int runSetupCommand(std::FILE* out, platform::UserDefaults& defaults, const SetupProbes& probes);

}  // namespace murmory::app
