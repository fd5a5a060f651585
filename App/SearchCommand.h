#pragma once
// `murmory search <words…> [--json]`: library search. While the application runs it answers, with
// its video search: when the visual model is installed, frames that look like the words join the
// moments. Otherwise the search runs in this process over the recordings database, on the words
// alone. One line per moment, best recording first: its time, source, speaker, snippet (matched
// words in [ ]) and deep link; with --json, one JSON array. Text from recordings reaches the
// terminal without control or direction characters.
#include <asio.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/SearchModelCommand.h"
#include "App/ShellPorts.h"
#include "Intelligence/Search/UnifiedSearchConfiguration.h"

namespace murmory::db {
class DatabaseManager;
}
namespace murmory::ai {
class UnifiedSearchEngine;
}

namespace murmory::app {

// Exit status 0 (moments or none), 1 wrong words, no library yet, or a source's search stopped at
// the library readers' limit (said in its own line), 2 the library cannot be read.
// `ask` none, or no application answering: this process only.
int runSearchCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                     std::shared_ptr<db::DatabaseManager> database, const ControlRequest& ask = {});

// The words' moments, then the frames that look like them folded in and sorted, when the engine's
// video search has the visual model. Throws as the engine's search does.
asio::awaitable<ai::UnifiedSearchResults> searchLibrary(std::shared_ptr<ai::UnifiedSearchEngine> engine,
                                                        std::string query);
// The running application's answer to a search request: the printed lines (searchLinesReply), or
// the JSON document.
asio::awaitable<ShellReply> answerSearchRequest(std::shared_ptr<ai::UnifiedSearchEngine> engine, std::string query,
                                                bool asJSON);

// The lines the command prints for `results` (without their line ends), or its JSON.
std::vector<std::string> searchResultLines(const ai::UnifiedSearchResults& results);
std::string searchResultJSON(const ai::UnifiedSearchResults& results);

}  // namespace murmory::app
