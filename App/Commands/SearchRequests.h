#pragma once
// `murmory search` and `murmory search-model` as far as the running application answers them: the
// words checked, the request sent and its answer printed. When no application answers, the rest of
// each verb runs in the application's own program (App/SearchCommand.h, App/SearchModelCommand.h).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "App/Commands/ControlClient.h"

namespace murmory::app {

struct SearchWords {
  std::string query;
  bool asJSON = false;  // --json
};
// The words after "search"; none, with the usage on `err`, when they name no query.
std::optional<SearchWords> parseSearchWords(const std::vector<std::string>& arguments, std::FILE* err);
struct SearchAnswer {
  std::vector<std::string> lines;
  bool complete = true;  // no source's search was stopped at the library readers' limit, nor failed
};
// The running application's answer as the lines to print; none when it gave no answer to print (none
// answers, it refused, or a reply cut at the socket's length bound no longer parses): the search
// then runs in this process.
std::optional<SearchAnswer> askSearch(const SearchWords& words, const ControlRequest& ask);
// The JSON key under which an answer lists the sources whose search was stopped at the readers'
// limit, in the JSON document and in the running application's reply of lines.
inline constexpr const char* stoppedSourcesKey = "tookTooLong";
// The same, of the sources whose search failed.
inline constexpr const char* failedSourcesKey = "failed";
// The running application's reply of lines: {"lines": [...], stoppedSourcesKey: [...], failedSourcesKey: [...]}.
std::string searchLinesReply(const std::vector<std::string>& lines, const std::vector<std::string>& stoppedSources,
                             const std::vector<std::string>& failedSources = {});

struct SearchModelWords {
  std::string verb;  // status, install, cancel, remove
  bool metered = false;  // install --metered
};
// The words after "search-model"; none, with the usage on `err`, when they are wrong.
std::optional<SearchModelWords> parseSearchModelWords(const std::vector<std::string>& arguments, std::FILE* err);
// The verb as the running application answers it; `install` then follows the download the
// application runs, printing its progress until it ends (Ctrl-C cancels it). Exit status 0 done, 1
// refused or not installed; none when no application answers (or `ask` is none).
std::optional<int> runSearchModelRequest(const SearchModelWords& words, std::FILE* out, std::FILE* err,
                                         const ControlRequest& ask);

}  // namespace murmory::app
