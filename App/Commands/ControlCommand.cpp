#include "App/Commands/ControlCommand.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "Platform/Unicode.h"

namespace murmory::app {

std::optional<ControlCommand> ControlCommand::parse(std::string_view line) {
  using K = Kind;
  if (line == "record start") return ControlCommand{K::recordStart, {}};
  if (line == "record stop") return ControlCommand{K::recordStop, {}};
  if (line == "record marker") return ControlCommand{K::recordMarker, {}};
  if (line == "show library") return ControlCommand{K::showLibrary, {}};
  if (line == "show settings") return ControlCommand{K::showSettings, {}};
  if (line == "show chat") return ControlCommand{K::showChat, {}};
  if (line == "show setup") return ControlCommand{K::showSetup, {}};
  if (line == "show report") return ControlCommand{K::showReport, {}};
  if (line == "status") return ControlCommand{K::status, {}};
  if (line == "quit") return ControlCommand{K::quit, {}};
  if (line == "ai install") return ControlCommand{K::installAIModel, {}};
  if (line == "index transcripts rebuild") return ControlCommand{K::rebuildTranscriptIndex, {}};
  constexpr std::string_view searchModel = "search-model ";
  if (line.starts_with(searchModel)) {
    const std::string_view verb = line.substr(searchModel.size());
    for (std::string_view known : {"status", "install", "install --metered", "cancel", "remove"})
      if (verb == known) return ControlCommand{K::frameSearchModel, std::string(verb)};
    return std::nullopt;
  }
  constexpr std::string_view indexFrames = "index frames ";
  if (line.starts_with(indexFrames)) {
    std::string_view rest = line.substr(indexFrames.size());
    for (std::string_view known : {"all", "rebuild-all", "auto on", "auto off"})
      if (rest == known) return ControlCommand{K::indexFrames, std::string(rest)};
    std::string verb = "index";
    for (std::string_view prefix : {"cancel ", "rebuild "}) {
      if (rest.starts_with(prefix)) {
        verb = std::string(prefix.substr(0, prefix.size() - 1));
        rest.remove_prefix(prefix.size());
        break;
      }
    }
    ControlCommand command{K::indexFrames, verb};
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), command.recordingId);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || command.recordingId <= 0) return std::nullopt;
    return command;
  }
  constexpr std::string_view ask = "ask ";
  if (line.starts_with(ask)) {
    // Invalid UTF-8 fails the parse: the question then never reaches the model.
    const auto request = nlohmann::json::parse(line.substr(ask.size()), nullptr, false);
    if (!request.is_object()) return std::nullopt;
    ControlCommand command{K::ask, {}};
    const auto question = request.find("question");
    if (question == request.end() || !question->is_string()) return std::nullopt;
    command.question = question->get<std::string>();
    if (const auto recording = request.find("recording"); recording != request.end()) {
      if (!recording->is_string()) return std::nullopt;
      command.recording = recording->get<std::string>();
    }
    if (const auto session = request.find("session"); session != request.end()) {
      if (!session->is_string()) return std::nullopt;
      command.session = session->get<std::string>();
    }
    return command;
  }
  constexpr std::string_view search = "search ";
  if (line.starts_with(search)) {
    const auto request = nlohmann::json::parse(line.substr(search.size()), nullptr, false);
    if (!request.is_object()) return std::nullopt;
    const auto query = request.find("query");
    const auto json = request.find("json");
    if (query == request.end() || !query->is_string() || json == request.end() || !json->is_boolean()) return std::nullopt;
    ControlCommand command{K::search, query->get<std::string>()};
    if (command.argument.empty()) return std::nullopt;
    command.asJSON = json->get<bool>();
    return command;
  }
  if (line == "recap") return ControlCommand{K::liveRecap, {}};
  if (line == "models") return ControlCommand{K::speechModels, {}};
  if (line == "models download") return ControlCommand{K::downloadSpeechModels, {}};
  if (line == "models cancel") return ControlCommand{K::cancelSpeechModelDownload, {}};
  if (line.starts_with("open ") && line.size() > 5) return ControlCommand{K::open, std::string(line.substr(5))};
  if (line == "account") return ControlCommand{K::accountStatus, {}};
  if (line == "account sign-out") return ControlCommand{K::accountSignOut, {}};
  if (line == "account delete") return ControlCommand{K::accountDelete, {}};
  if (line == "account confirm") return ControlCommand{K::accountConfirm, {}};
  constexpr std::string_view signIn = "account sign-in ";
  if (line.starts_with(signIn) && line.size() > signIn.size() && line.find(' ', signIn.size()) == std::string_view::npos) {
    return ControlCommand{K::accountSignIn, std::string(line.substr(signIn.size()))};
  }
  constexpr std::string_view verify = "account verify ";
  if (line.starts_with(verify)) {
    const auto pair = nlohmann::json::parse(line.substr(verify.size()), nullptr, false);
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    ControlCommand command{K::accountVerify, pair[0].get<std::string>()};
    command.code = pair[1].get<std::string>();
    if (command.argument.empty()) return std::nullopt;
    return command;
  }
  if (line == "window list") return ControlCommand{K::windowList, {}};
  if (line == "window cancel") return ControlCommand{K::windowCancel, {}};
  for (auto [prefix, kind] : {std::pair{std::string_view("window pick "), K::windowPick},
                              std::pair{std::string_view("window cancel "), K::windowCancel}}) {
    if (line.starts_with(prefix) && line.size() > prefix.size() && line.size() <= prefix.size() + 41 &&
        line.find(' ', prefix.size()) == std::string_view::npos) {
      return ControlCommand{kind, std::string(line.substr(prefix.size()))};
    }
  }
  constexpr std::string_view settingsSet = "settings set ";
  if (line.starts_with(settingsSet)) {
    const std::string_view rest = line.substr(settingsSet.size());
    const std::size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    const auto value = nlohmann::json::parse(rest.substr(space + 1), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    ControlCommand command{K::settingsSet, std::string(rest.substr(0, space))};
    command.value = value.dump();
    return command;
  }
  constexpr std::string_view settingsReset = "settings reset ";
  if (line.starts_with(settingsReset) && line.size() > settingsReset.size() &&
      line.find(' ', settingsReset.size()) == std::string_view::npos) {
    return ControlCommand{K::settingsReset, std::string(line.substr(settingsReset.size()))};
  }
  constexpr std::string_view rename = "speaker rename ";
  if (line.starts_with(rename)) {
    const std::string_view rest = line.substr(rename.size());
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    ControlCommand command{K::renameSpeaker, {}};
    auto [end, error] = std::from_chars(rest.data(), rest.data() + space, command.recordingId);
    if (error != std::errc() || end != rest.data() + space || command.recordingId <= 0) return std::nullopt;
    const auto names = nlohmann::json::parse(rest.substr(space + 1), nullptr, false);
    if (!names.is_array() || names.size() != 2 || !names[0].is_string() || !names[1].is_string()) return std::nullopt;
    command.oldName = names[0].get<std::string>();
    command.newName = names[1].get<std::string>();
    if (command.oldName.empty() || command.newName.empty()) return std::nullopt;
    // The old name only names a speaker, who may have been given one with a control character.
    if (platform::unicode::hasControlCharacter(command.newName)) return std::nullopt;
    return command;
  }
  return std::nullopt;
}

namespace {

bool isSpeakerRename(const std::vector<std::string>& words) {
  return words.size() == 5 && words[0] == "speaker" && words[1] == "rename";
}

}  // namespace

std::optional<std::string> ControlCommand::problemWith(const std::vector<std::string>& words) {
  if (!isSpeakerRename(words)) return std::nullopt;
  // The old name may be the speaker's exact one, control characters and all; the new one is shown.
  const std::string& oldName = words[3];
  const std::string& newName = words[4];
  if (!platform::unicode::isValidUtf8(oldName) || !platform::unicode::isValidUtf8(newName) ||
      platform::unicode::hasControlCharacter(newName))
    return "Speaker names must be UTF-8 text, and a new one without control characters or line breaks; nothing was "
           "renamed.";
  return std::nullopt;
}

std::optional<std::string> ControlCommand::requestLine(const std::vector<std::string>& words) {
  if (isSpeakerRename(words)) {
    // Names problemWith refuses never reach the line; replacing keeps this from throwing all the same.
    const auto names = nlohmann::json::array({words[3], words[4]});
    std::string line = "speaker rename " + words[2] + " " + names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!parse(line)) return std::nullopt;
    return line;
  }
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!parse(line)) return std::nullopt;
  return line;
}

std::string ControlCommand::askLine(const std::string& question, const std::optional<std::string>& recording,
                                    const std::string& session) {
  nlohmann::json request{{"question", question}};
  if (recording) request["recording"] = *recording;
  if (!session.empty()) request["session"] = session;
  return "ask " + request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ControlCommand::searchLine(const std::string& query, bool asJSON) {
  const nlohmann::json request{{"query", query}, {"json", asJSON}};
  return "search " + request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace murmory::app
