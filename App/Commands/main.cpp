// `murmory`: answers the verbs that only talk to the running application, and hands every other
// use (the application itself included) to the application's own program beside it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "App/Commands/CommandLine.h"
#include "Platform/ComputeWaiting.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

int main(int argc, char** argv) {
  using namespace murmory;
  std::vector<std::string> words(argv + 1, argv + argc);
  // A command prints its answer and nothing else; its log lines go to the journal.
  platform::Logger::setStderrFallback(false);
  const auto answered = app::reportingFailures([&] {
    if (auto status = app::answerVerbOptions(words)) return status;
    return app::runApplicationRequest(words);
  });
  if (answered) return app::withAnswerWritten(*answered);
  // The same process goes on as the application's program, so the pid, the exit status, the
  // standard streams and the environment stay the user's, as the single-instance lock expects.
  const auto program = app::applicationProgram();
  // Chosen here, before the application's program loads the model runtimes, so it needs no exec of its own.
  platform::chooseComputeWaiting();
  if (!program.empty()) ::execv(program.c_str(), argv);
  const std::string why = program.empty() ? "this program's own place cannot be read" : std::strerror(errno);
  std::fprintf(stderr, "Murmory cannot start: %s: %s\n",
               platform::unicode::displayableText(program.string(), platform::unicode::TextLines::oneLine).c_str(),
               why.c_str());
  return 1;
}
