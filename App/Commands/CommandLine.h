#pragma once
// `murmory <words>`. The verbs whose whole work is talking to the running application are answered
// by the small `murmory` program, which links none of the application's libraries; the others run in
// the application's own program, `murmory-app` beside it, which also becomes the application (no
// words, or `open` when none runs) and answers every verb itself too.
//
// Exit status: 0 done, 1 refused or wrong words, 2 no application runs.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmory::app {

// What `murmory` prints for words it does not know: the usage of every verb (Verbs.h).
const std::string& commandUsage();

// Sends one request line to the running application and prints the text of its reply, on stdout
// when accepted, on stderr when refused, without anything that could steer the terminal.
// `waitForListener`: a copy that has just taken the single-instance lock may not listen yet, so
// it is given a few seconds. `serverPid`, when given, receives the answering copy's pid.
int askRunningApplication(const std::string& line, bool waitForListener, pid_t* serverPid = nullptr);

// Prints the text of the reply to `line` as askRunningApplication does; its exit status.
int printReply(const std::string& line, const std::string& reply);

// Reads `words` by the one rule of every verb (Verbs.h). The verb's usage asked for is the answer
// (on stdout, 0), and so is an option the verb does not know (refused on stderr with the usage, 1);
// otherwise none, and `words` are left as the verb reads them. Both programs call it first, once.
std::optional<int> answerVerbOptions(std::vector<std::string>& words);

// Answers `words` by talking to the running application; none when they are the application
// program's: no words, the verbs that run in it (Verbs.h), and open, search and search-model when no
// application answers.
std::optional<int> runApplicationRequest(const std::vector<std::string>& words);

// The application's own program: "murmory-app" beside this program's executable; empty when this
// program's own place cannot be read.
std::filesystem::path applicationProgram();

// Runs a verb; whatever it throws becomes a message and exit status 1, never an abort.
std::optional<int> reportingFailures(const std::function<std::optional<int>()>& verb);

// The exit status of a verb that answered `status`, once its answer has gone out: an answer that
// could not be written to standard output (a full disk, a failing device) is no answer, said on
// standard error, with status 1. A reader that went away (a closed pipe) ends it quietly, as the
// verb's own status. Every program's verbs end through it.
int withAnswerWritten(int status);

}  // namespace murmory::app
