#include "App/SetupCommand.h"

#include <chrono>

#include <fmt/format.h>

#include "App/Commands/ControlClient.h"
#include "App/SettingsTable.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "Intelligence/RAG/AIServiceTypes.h"
#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/RAG/LocalModelFiles.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Platform/AudioCapture.h"
#include "Platform/Unicode.h"
#include "Platform/WindowCapture.h"
#include "UI/SetupGate.h"

namespace murmory::app {

namespace {

std::string speechModelName(const ai::SpeechModel& model) {
  switch (model.kind) {
    case ai::SpeechModel::Kind::whisper: return "Whisper " + model.variant;
    case ai::SpeechModel::Kind::whisperTokenizer: return "Whisper " + model.variant + " tokenizer";
    case ai::SpeechModel::Kind::speakerSeparation: break;
  }
  return "speaker separation";
}

ai::TranscriptionProvider configuredProvider(const platform::UserDefaults& defaults) {
  auto raw = defaults.optionalText("transcriptionProvider");
  return ai::TranscriptionProviders::supportedProvider(raw ? ai::TranscriptionProviders::fromRawValue(*raw) : std::nullopt);
}

}  // namespace

SetupProbes SetupProbes::live(platform::UserDefaults& defaults) {
  SetupProbes probes;
  probes.library = []() -> std::optional<LibraryProblem> {
    // The library itself, whether a running copy holds it or not: a library that opened is not yet
    // one that saves, nor one whose disk has room for the next. A read of every page never holds
    // a save up; the save checked is one change. Neither folds nor removes the log a killed run
    // left, which the next launch judges.
    const auto file = db::DatabaseManager::defaultPath();
    if (auto problem = checkLibrary(file)) return problem;
    if (auto problem = checkLibraryWrites(file)) return problem;
    if (auto problem = LibraryRoom::shortIn(file)) return problem;
    // A file that takes saves is not a running copy's library that does: that copy says so.
    if (auto status = sendControlRequest(controlSocketPath(), "status", std::chrono::seconds(5));
        status && status->find("state=library-not-saving ") != std::string::npos)
      return LibraryProblem{file, false, "the running Murmory's library takes none: `murmory status` says why", true};
    return std::nullopt;
  };
  auto audio = platform::makePulseAudioCaptureService();
  probes.microphone = [audio] { return audio->isAvailable() && audio->defaultInputDevice().has_value(); };
  probes.systemAudio = [audio] { return audio->isAvailable() && audio->systemAudioDevice().has_value(); };
  probes.windowCapture = [] {
    try {
      platform::makeX11WindowCaptureService()->windows(false);
      return true;
    } catch (const std::exception&) {
      // That no display answers is what this check reports; the command prints it.
      return false;
    }
  };
  auto* settings = &defaults;
  probes.missingSpeechModels = [settings] {
    auto inventory = ai::LocalSpeechModelInventory::standard();
    std::vector<std::string> missing;
    for (const auto& model : ai::SpeechModelRequirements::models(configuredProvider(*settings),
                                                                 settings->text("whisperModel", "small.en"))) {
      if (!inventory->isOnDisk(model)) missing.push_back(speechModelName(model));
    }
    return missing;
  };
  probes.aiModelInstalled = [](const std::string& modelId) {
    return ai::LocalModelFiles(ai::LocalModelFiles::defaultRoots(), ai::standardModelDownloadTable()).isModelCached(modelId);
  };
  return probes;
}

std::vector<SetupCheck> setupChecks(const SetupProbes& probes, const platform::UserDefaults& defaults) {
  std::vector<SetupCheck> checks;
  // What the values below are read from, when a damaged file's lost settings or a value of the
  // wrong kind read as defaults.
  std::string told;
  const auto problems = SettingsTable::problems(defaults);
  for (const auto& problem : problems) told += (told.empty() ? "" : " ") + problem;
  // A damage that lost nothing is only told; a lost or unreadable value wants the user.
  const auto damage = defaults.unansweredDamage();
  const bool onlyTold = damage && !damage->lostSomething() && problems.size() == 1 && !defaults.unreadable();
  if (!told.empty())
    checks.push_back({"settings", onlyTold, told,
                      onlyTold                ? ""
                      : defaults.unreadable() ? "make the settings file readable again, as said"
                                              : "murmory settings set KEY VALUE (murmory settings lists them)"});
  if (probes.library) {
    const auto problem = probes.library();
    checks.push_back({"library", !problem, problem ? problem->state() : "ready", problem ? problem->fix() : ""});
  }
  const bool microphone = probes.microphone();
  checks.push_back({"microphone", microphone, microphone ? "ready" : "not available",
                    microphone ? "" : "start PipeWire or PulseAudio with an input device (`pactl info` shows the server)"});
  const bool systemAudio = probes.systemAudio();
  checks.push_back({"system audio", systemAudio, systemAudio ? "ready" : "not available",
                    systemAudio ? "" : "the sound server needs a default output, whose monitor is the system audio"});
  const bool video = defaults.boolean("recordVideoEnabled", false);
  const bool windows = probes.windowCapture();
  checks.push_back({"window capture", windows || !video,
                    windows ? (video ? "ready" : "ready (window video is off)") : (video ? "no display" : "no display (window video is off)"),
                    windows || !video ? "" : "run Murmory in an X11 session (or with XWayland windows)"});

  const auto missing = probes.missingSpeechModels();
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  const std::string provider(ai::TranscriptionProviders::rawValue(configuredProvider(defaults)));
  checks.push_back({"speech models", missing.empty(),
                    missing.empty() ? "ready for " + provider : "missing for " + provider + ": " + names,
                    missing.empty() ? "" : "murmory models download"});

  const bool aiEnabled = defaults.boolean(ai::AISettingsStore::aiEnabledKey, true);
  auto stored = defaults.value(ai::AISettingsStore::configKey);
  auto config = stored ? ai::AIConfig::fromJson(*stored) : std::nullopt;
  const ai::AIConfig ai = config.value_or(ai::AIConfig::defaults());
  if (!aiEnabled) {
    checks.push_back({"AI model", true, "AI is switched off", ""});
  } else if (ai.provider != ai::Provider::localMLX) {
    checks.push_back({"AI model", true, "answered by " + std::string(ai::providerRawValue(ai.provider)), ""});
  } else {
    const bool installed = probes.aiModelInstalled(ai.selectedModelId);
    std::string name = ai.selectedModelId;
    if (auto model = ai::ModelRegistry::model(ai.selectedModelId)) name = model->displayName;
    checks.push_back({"AI model", installed, installed ? name + " installed" : name + " not installed",
                      installed ? "" : "murmory ai install (with Murmory running)"});
  }

  const bool apps = ai::ConnectSettings::isEnabled(defaults);
  // A choice, not a need: off is ready too.
  checks.push_back({"AI Apps", true, apps ? "on: AI apps reach your recordings through murmory-mcp" : "off",
                    apps ? "" : "to let AI apps in: murmory settings set connect.mcpEnabled true"});
  return checks;
}

int runSetupCommand(std::FILE* out, platform::UserDefaults& defaults, const SetupProbes& probes) {
  const auto checks = setupChecks(probes, defaults);
  bool all = true;
  std::fputs("Murmory setup\n", out);
  for (const auto& check : checks) {
    all = all && check.ready;
    // States and fixes name what the settings file holds (a model's name among them): shown, never obeyed.
    auto shown = [](const std::string& text) {
      return platform::unicode::displayableText(text, platform::unicode::TextLines::oneLine);
    };
    std::string line = fmt::format("  {:<15} {}", check.item, shown(check.state));
    if (!check.fix.empty()) line += "\n  " + std::string(16, ' ') + (check.ready ? "" : "fix: ") + shown(check.fix);
    std::fprintf(out, "%s\n", line.c_str());
  }
  defaults.setBoolean(ui::SetupGate::completedKey, true);
  return all ? 0 : 1;
}

}  // namespace murmory::app
