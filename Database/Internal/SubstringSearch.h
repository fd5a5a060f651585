#pragma once
// The substring search over the trigram indexes, shared with the benchmark that runs its
// statement raw.
#include <optional>
#include <string>
#include <string_view>

namespace murmory::db::detail {

// The MATCH expression that narrows a substring search to the rows holding literal runs of the
// LIKE pattern "%query%", or none when the trigram indexes cannot help.
std::optional<std::string> substringIndexFilter(std::string_view query);
// The statement of the narrowed search: ?1 the filter, ?2 the pattern; it selects the recordings'
// columns (recordingColumns()) of the matches, each once.
std::string substringSearchStatement();

}  // namespace murmory::db::detail
