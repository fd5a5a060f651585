#include "App/Commands/SearchRequests.h"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "App/Commands/ControlCommand.h"
#include "App/Commands/Verbs.h"

namespace murmory::app {

namespace {

// The state word of a "search-model=<word> ..." reply; empty for any other text.
std::string stateWord(const std::string& reply) {
  constexpr std::string_view prefix = "ok search-model=";
  if (reply.rfind(prefix, 0) != 0) return {};
  const auto rest = reply.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

// The reply's text, printed as `murmory` prints any reply; 0 accepted, 1 refused.
int print(const std::string& reply, std::FILE* out, std::FILE* err) {
  const bool ok = reply.rfind("ok", 0) == 0;
  const std::string text = reply.substr(std::min<std::size_t>(reply.size(), ok ? 3 : 8));
  std::fprintf(ok ? out : err, "%s\n", text.c_str());
  return ok ? 0 : 1;
}

// The whole state text of a "search-model=<word> ..." reply: its word, size and any reason.
std::string stateText(const std::string& reply) { return reply.substr(std::min<std::size_t>(reply.size(), 3)); }

// Follows the running application's download until it ends: each new state printed, a failure
// with its reason; Ctrl-C or a termination cancels it. `prior` is the status reply from before the
// request. 0 installed, 1 otherwise.
int followDownload(const ControlRequest& ask, std::FILE* out, const std::optional<std::string>& prior) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  std::string last;
  bool seenDownloading = false;
  int status = 1;
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const auto reply = ask("search-model status");
    const auto word = reply ? stateWord(*reply) : std::string();
    if (word.empty()) break;  // the application went away
    // The failure of an earlier attempt, still shown until this one begins, is not this one's.
    const bool earlierFailure = word == "failed" && prior && *prior == *reply && !seenDownloading;
    if (word != last && !earlierFailure) {
      // A failure is shown with its reason.
      if (word == "failed") {
        std::fprintf(out, "%s\n", stateText(*reply).c_str());
      } else {
        std::fprintf(out, "search-model=%s\n", word.c_str());
      }
      std::fflush(out);
      last = word;
    }
    if (word == "installed") {
      status = 0;
      break;
    }
    // A failure other than the one shown before the request is this request's: it ends at once.
    if (word == "failed" && (!prior || stateWord(*prior) != "failed" || *prior != *reply)) break;
    const bool downloading = word.rfind("downloading", 0) == 0;
    seenDownloading = seenDownloading || downloading;
    // A state from before the request (a paused download) ends nothing until the download began,
    // unless it never does.
    if (!downloading && (seenDownloading || std::chrono::steady_clock::now() - began > std::chrono::seconds(15))) break;
    timespec wait{0, 250'000'000};
    if (sigtimedwait(&stops, nullptr, &wait) > 0) {
      if (auto cancelled = ask("search-model cancel")) {
        if (auto w = stateWord(*cancelled); !w.empty()) std::fprintf(out, "search-model=%s\n", w.c_str());
      }
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return status;
}

// Whether an answer's lists of stopped and failed sources are absent or empty; false for anything else.
bool noneStopped(const nlohmann::json& answer) {
  for (const char* key : {stoppedSourcesKey, failedSourcesKey}) {
    const auto found = answer.find(key);
    if (found != answer.end() && !(found->is_array() && found->empty())) return false;
  }
  return true;
}

std::optional<SearchAnswer> answeredLines(const std::optional<std::string>& reply, bool json) {
  constexpr std::string_view ok = "ok ";
  if (!reply || !reply->starts_with(ok)) return std::nullopt;
  const std::string text = reply->substr(ok.size());
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  if (json) return SearchAnswer{{text}, noneStopped(answer)};
  const auto lines = answer.find("lines");
  if (lines == answer.end() || !lines->is_array()) return std::nullopt;
  SearchAnswer result{{}, noneStopped(answer)};
  for (const auto& line : *lines) {
    if (!line.is_string()) return std::nullopt;
    result.lines.push_back(line.get<std::string>());
  }
  return result;
}

}  // namespace

std::optional<SearchWords> parseSearchWords(const std::vector<std::string>& arguments, std::FILE* err) {
  SearchWords words;
  const auto read = readOptionWords(arguments, {"--json"}, {});
  words.asJSON = read->has("--json");
  for (const auto& value : read->values) {
    if (!words.query.empty()) words.query += ' ';
    words.query += value;
  }
  if (words.query.empty()) {
    std::fputs("usage: murmory search <words…> [--json]\n", err);
    return std::nullopt;
  }
  return words;
}

std::optional<SearchAnswer> askSearch(const SearchWords& words, const ControlRequest& ask) {
  return answeredLines(ask(ControlCommand::searchLine(words.query, words.asJSON)), words.asJSON);
}

std::string searchLinesReply(const std::vector<std::string>& lines, const std::vector<std::string>& stoppedSources,
                             const std::vector<std::string>& failedSources) {
  const nlohmann::json reply{{"lines", lines}, {stoppedSourcesKey, stoppedSources}, {failedSourcesKey, failedSources}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SearchModelWords> parseSearchModelWords(const std::vector<std::string>& arguments, std::FILE* err) {
  const bool install = !arguments.empty() && arguments[0] == "install";
  const bool metered = install && arguments.size() == 2 && arguments[1] == "--metered";
  const bool known = (arguments.size() == 1 && (arguments[0] == "status" || arguments[0] == "remove" ||
                                                arguments[0] == "cancel" || install)) ||
                     metered;
  if (!known) {
    std::fputs("usage: murmory search-model status|install [--metered]|cancel|remove\n", err);
    return std::nullopt;
  }
  return SearchModelWords{arguments[0], metered};
}

std::optional<int> runSearchModelRequest(const SearchModelWords& words, std::FILE* out, std::FILE* err,
                                         const ControlRequest& ask) {
  // The running application owns the model while it runs: one download at a time, its state in
  // its status.
  if (!ask) return std::nullopt;
  const bool install = words.verb == "install";
  const auto before = install ? ask("search-model status") : std::nullopt;
  auto reply = ask("search-model " + words.verb + (words.metered ? " --metered" : ""));
  if (!reply) return std::nullopt;
  const int status = print(*reply, out, err);
  if (!install || status != 0) return status;
  return followDownload(ask, out, before);
}

}  // namespace murmory::app
