#pragma once
// The requests of the `murmory` command to the running application, one line each: what a line
// names, and the line of the words given on the command line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::app {

struct ControlCommand {
  enum class Kind {
    recordStart,
    recordStop,
    recordMarker,
    showLibrary,
    showSettings,
    showChat,
    showSetup,
    showReport,
    open,
    status,
    quit,
    renameSpeaker,
    installAIModel,
    liveRecap,
    accountStatus,
    accountSignIn,
    accountVerify,
    accountSignOut,
    accountDelete,
    accountConfirm,
    ask,
    rebuildTranscriptIndex,
    settingsSet,
    settingsReset,
    windowList,
    windowPick,
    windowCancel,
    speechModels,
    downloadSpeechModels,
    cancelSpeechModelDownload,
    frameSearchModel,
    indexFrames,
    search
  };
  ControlCommand(Kind kind = Kind::status, std::string argument = {}) : kind(kind), argument(std::move(argument)) {}

  Kind kind;
  // the URL of open; the e-mail address of accountSignIn and accountVerify; the setting of
  // settingsSet and settingsReset; the choice of windowPick; the question of windowCancel (or empty)
  std::string argument;
  // renameSpeaker: the recording, and the speaker's name before (exact, or as shown) and after
  // (names may hold blanks, so the line carries them as a JSON array of two texts).
  std::int64_t recordingId = 0;
  std::string oldName;
  std::string newName;
  // accountVerify: the e-mailed code, which is never logged (the line carries the address and the
  // code as a JSON array of two texts).
  std::string code;
  // ask: the question, the recording it is about as the user wrote its id (a bad one is named back),
  // and the chat session it continues (empty: a new one). The line carries them as a JSON object.
  std::string question;
  std::optional<std::string> recording;
  std::string session;
  // Set by the control socket for a request it waits to answer: true once the asker has gone (or
  // waited past the reply deadline), when no answer reaches anyone. Never part of the line.
  std::function<bool()> clientGone;
  bool streams() const { return kind == Kind::ask; }
  // frameSearchModel: `argument` is the verb ("status", "install", "install --metered", "cancel",
  // "remove"). indexFrames: `argument` is "index", "cancel" or "rebuild" of `recordingId`, or "all",
  // "rebuild-all", "auto on", "auto off".
  // settingsSet: the value in stored form, as JSON (the key is `argument`).
  std::string value;
  // search: `argument` is the query, and the answer is the JSON document instead of the lines. The
  // line carries both as a JSON object.
  bool asJSON = false;

  // The command a request line names; none for anything else.
  static std::optional<ControlCommand> parse(std::string_view line);
  // The request line of the words given on the command line; none for words that name no command.
  static std::optional<std::string> requestLine(const std::vector<std::string>& words);
  // What is wrong with words that name a command but can't be sent as given, in the user's words;
  // none when nothing is. A speaker's names are UTF-8 text, the new one without control characters.
  static std::optional<std::string> problemWith(const std::vector<std::string>& words);
  // The request line of a question; invalid UTF-8 in it is replaced.
  static std::string askLine(const std::string& question, const std::optional<std::string>& recording,
                             const std::string& session);
  // The request line of a library search; invalid UTF-8 in the query is replaced.
  static std::string searchLine(const std::string& query, bool asJSON);
};

}  // namespace murmory::app
