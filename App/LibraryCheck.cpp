#include "App/LibraryCheck.h"

#include <algorithm>

#include "Platform/Sqlite.h"

namespace murmory::app {

namespace fs = std::filesystem;

namespace {

// The quick check's finding on one line, without its "*** in database main ***" heading.
std::string oneLine(const std::string& verdict) {
  std::string line, text;
  for (std::size_t at = 0; at <= verdict.size();) {
    const std::size_t end = std::min(verdict.find('\n', at), verdict.size());
    line = verdict.substr(at, end - at);
    if (!line.empty() && !line.starts_with("***")) text += (text.empty() ? "" : " ") + line;
    at = end + 1;
  }
  return text.empty() ? verdict : text;
}

}  // namespace

std::string LibraryProblem::state() const {
  return (damaged ? "damaged (" : opened ? "not taking saves (" : "could not be opened (") + reason + ")";
}

std::string LibraryProblem::fix() const {
  // A new library is built from the recordings folder at launch, as for a library that is gone:
  // the damaged file is kept, in case something in it is wanted later.
  if (damaged) return "quit Murmory, move " + file.string() + " aside and start Murmory again: it rebuilds the library from the recordings folder";
  if (opened)
    return "make " + file.parent_path().string() + " and the files in it writable (a read-only disk refuses saves, and " +
           "so do files that are not yours) and see that its disk has room, then start Murmory again";
  return "check that " + file.string() + " and its folder are yours and the disk has room, then start Murmory again";
}

std::string LibraryProblem::explanation() const {
  const std::string kept = "each recording stays in the recordings folder and is added to the library once it is fixed";
  const std::string meanwhile = !opened  ? ", so Murmory records nothing until it has a library"
                                : damaged ? ", so it may not take saves: " + kept
                                          : ": " + kept;
  return "The recordings library " + file.string() + (damaged || opened ? " is " : " ") + state() + meanwhile +
         ". To fix it, " + fix() + ".";
}

std::optional<LibraryProblem> checkLibrary(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error) && !error) return std::nullopt;
  try {
    auto library = platform::sqlite::Connection::openReadOnly(file);
    auto check = library.prepare("PRAGMA quick_check(1)");
    const std::string verdict = check.step() ? check.columnText(0) : std::string("no answer");
    if (verdict == "ok") return std::nullopt;
    return LibraryProblem{file, true, oneLine(verdict)};
  } catch (const platform::sqlite::SqliteError& e) {
    return LibraryProblem{file, e.meansDamagedFile(), e.what()};
  }
}

std::optional<LibraryProblem> checkLibraryWrites(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error) && !error) return std::nullopt;
  try {
    // On a read-only disk SQLite opens the file read-only and refuses the write below.
    auto library = platform::sqlite::Connection::open(file);
    library.exec("BEGIN IMMEDIATE");
    std::int64_t version = 0;
    {
      auto read = library.prepare("PRAGMA user_version");
      if (read.step()) version = read.columnInt64(0);
    }
    library.exec("PRAGMA user_version = " + std::to_string(version));
    library.exec("COMMIT");
    return std::nullopt;
  } catch (const platform::sqlite::SqliteError& e) {
    return LibraryProblem{file, e.meansDamagedFile(), e.what(), true};
  }
}

}  // namespace murmory::app
