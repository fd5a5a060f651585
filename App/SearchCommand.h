#pragma once
// `murmory search <words…> [--json]`: library search from this process, over the recordings
// database. One line per moment, best recording first: its time, source, speaker, snippet (matched
// words in [ ]) and deep link; with --json, one JSON array. Text from recordings reaches the
// terminal without control or direction characters.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/Search/UnifiedSearchConfiguration.h"

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::app {

// Exit status 0 (moments or none), 1 wrong words, 2 the library cannot be read.
int runSearchCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                     std::shared_ptr<db::DatabaseManager> database);

// Recorded text as it may be shown outside the application (a terminal, the desktop's search): valid
// UTF-8 without control, format (direction marks among them) or private-use characters; line breaks
// and tabs become spaces.
std::string displayableText(std::string_view text);

// The lines the command prints for `results` (without their line ends), or its JSON.
std::vector<std::string> searchResultLines(const ai::UnifiedSearchResults& results);
std::string searchResultJSON(const ai::UnifiedSearchResults& results);

}  // namespace murmory::app
