#include "App/Commands/CommandLine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "App/Commands/AccountCommand.h"
#include "App/Commands/ControlClient.h"
#include "App/Commands/ControlCommand.h"
#include "App/Commands/DuplicateLaunch.h"
#include "App/Commands/SearchRequests.h"
#include "App/Commands/Verbs.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

#ifndef MURMORY_VERSION
#define MURMORY_VERSION "0"
#endif

namespace murmory::app {

const std::string& commandUsage() {
  static const std::string usage = usageOfVerbs();
  return usage;
}

int printReply(const std::string& line, const std::string& reply) {
  const bool ok = reply.rfind("ok", 0) == 0;
  std::string text = reply.substr(std::min<std::size_t>(reply.size(), ok ? 3 : 8));
  // Replies carry titles, names and model text: nothing of theirs may steer the terminal.
  auto shown = [](const std::string& raw) {
    return platform::unicode::displayableText(raw, platform::unicode::TextLines::oneLine);
  };
  // The recap comes as its lines in a JSON array.
  if (const auto lines = nlohmann::json::parse(text, nullptr, false); ok && line == "recap" && lines.is_array()) {
    for (const auto& each : lines)
      if (each.is_string()) std::printf("%s\n", shown(each.get<std::string>()).c_str());
    return 0;
  }
  std::fprintf(ok ? stdout : stderr, "%s\n", shown(text).c_str());
  return ok ? 0 : 1;
}

int askRunningApplication(const std::string& line, bool waitForListener, pid_t* serverPid) {
  const auto socket = controlSocketPath();
  std::optional<std::string> reply = sendControlRequest(socket, line, std::chrono::seconds(120), serverPid);
  // A copy that just took the lock may not listen yet: one launched a moment before this command.
  if (!reply && !waitForListener) waitForListener = applicationHoldsItsLock(socket);
  for (int i = 0; !reply && waitForListener && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply = sendControlRequest(socket, line, std::chrono::seconds(120), serverPid);
  }
  if (!reply) {
    std::fputs("Murmory is not running.\n", stderr);
    return 2;
  }
  return printReply(line, *reply);
}

std::filesystem::path applicationProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Never a bare name, which the current folder would resolve.
  if (error || self.empty()) return {};
  return self.parent_path() / "murmory-app";
}

namespace {

std::optional<std::string> sendToRunningApplication(const std::string& line) {
  return sendControlRequest(controlSocketPath(), line);
}

// A link goes to the running copy as a second launch would hand it over.
std::optional<int> answerOpen(const std::vector<std::string>& words) {
  const auto request = ControlCommand::requestLine(words);
  if (!request) return std::nullopt;
  pid_t running = 0;
  const auto reply = sendControlRequest(controlSocketPath(), *request, std::chrono::seconds(120), &running);
  if (!reply) return std::nullopt;
  const int status = printReply(*request, *reply);
  const auto program = applicationProgram();
  warnBeforeHandingOver(program.empty() ? std::nullopt : std::optional(program), running);
  return status;
}

// The e-mailed code is read here from standard input, never taken as an argument.
std::optional<int> answerAccount(const std::vector<std::string>& words) {
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  return runAccountCommand(rest, stdin, stderr, [](const std::string& line) { return askRunningApplication(line, false); });
}

std::optional<int> answerSearch(const std::vector<std::string>& words) {
  const auto search = parseSearchWords(std::vector<std::string>(words.begin() + 1, words.end()), stderr);
  if (!search) return 1;
  const std::string line = ControlCommand::searchLine(search->query, search->asJSON);
  const auto reply = sendToRunningApplication(line);
  // The running application's refusal (its library unreadable, say) is the answer, with its reason.
  if (reply && reply->starts_with("refused")) return printReply(line, *reply);
  const auto answer = askSearch(*search, [&reply](const std::string&) { return reply; });
  if (!answer) return std::nullopt;
  for (const auto& line : answer->lines) std::printf("%s\n", line.c_str());
  return answer->complete ? 0 : 1;
}

std::optional<int> answerSearchModel(const std::vector<std::string>& words) {
  const auto model = parseSearchModelWords(std::vector<std::string>(words.begin() + 1, words.end()), stderr);
  if (!model) return 1;
  return runSearchModelRequest(*model, stdout, stderr, sendToRunningApplication);
}

// How this program answers the verbs that run in it.
constexpr std::pair<std::string_view, std::optional<int> (*)(const std::vector<std::string>&)> smallProgramAnswers[] = {
    {"open", answerOpen}, {"account", answerAccount}, {"search", answerSearch}, {"search-model", answerSearchModel}};

}  // namespace

std::optional<int> answerVerbOptions(std::vector<std::string>& words) {
  VerbReading reading = readVerbWords(std::move(words));
  words = std::move(reading.words);
  if (reading.asksForUsage) {
    std::fputs(reading.usage.c_str(), stdout);
    return 0;
  }
  if (!reading.unknownOption.empty()) {
    const std::string option = platform::unicode::displayableText(reading.unknownOption, platform::unicode::TextLines::oneLine);
    std::fprintf(stderr, "murmory %s: no option %s; nothing was done (a value that begins with \"-\" goes after \"--\").\n%s",
                 std::string(reading.verb->name).c_str(), option.c_str(), reading.usage.c_str());
    return 1;
  }
  return std::nullopt;
}

std::optional<int> runApplicationRequest(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  // Asked for, the usage or the version is the answer: on stdout, and done.
  if (words.size() == 1 && (words.front() == "--help" || words.front() == "-h" || words.front() == "help")) {
    std::fputs(commandUsage().c_str(), stdout);
    return 0;
  }
  if (words.size() == 1 && words.front() == "--version") {
    std::fputs("murmory " MURMORY_VERSION "\n", stdout);
    return 0;
  }
  if (const Verb* verb = verbOf(words)) {
    if (verb->runs == Verb::Runs::inApplicationProgram) return std::nullopt;
    for (const auto& [name, answer] : smallProgramAnswers)
      if (verb->runs == Verb::Runs::inSmallProgram && verb->name == name) return answer(words);
  }
  if (auto problem = ControlCommand::problemWith(words)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  const auto request = ControlCommand::requestLine(words);
  if (!request) {
    std::fputs(commandUsage().c_str(), stderr);
    return 1;
  }
  return askRunningApplication(*request, false);
}

std::optional<int> reportingFailures(const std::function<std::optional<int>()>& verb) {
  static const platform::Logger log("App");
  try {
    return verb();
  } catch (const std::exception& e) {
    log.error("A command failed: {}", platform::failure(e));
    std::fprintf(stderr, "Murmory could not do that: %s\n",
                 platform::unicode::displayableText(e.what(), platform::unicode::TextLines::oneLine).c_str());
    return 1;
  } catch (...) {
    std::fputs("Murmory could not do that.\n", stderr);
    return 1;
  }
}

int withAnswerWritten(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return status;
  if (error == EPIPE) return status;
  std::clearerr(stdout);
  std::fprintf(stderr, "Murmory could not write its answer: %s\n",
               error != 0 ? std::strerror(error) : "the output refused it");
  return 1;
}

}  // namespace murmory::app
