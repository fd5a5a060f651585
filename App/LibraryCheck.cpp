#include "App/LibraryCheck.h"

#include <algorithm>

#include "App/StartupRecovery.h"
#include "Database/RecordingSidecar.h"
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
  // The log and its index go with it: left behind, the new library would take them over.
  if (damaged)
    return "quit Murmory, move " + file.string() + " aside together with " + file.filename().string() + "-wal and " +
           file.filename().string() + "-shm beside it, if they are there, and start Murmory again: it rebuilds the library from the "
           "recordings folder";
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

std::string LibraryLoss::summary() const {
  return logMissing && heldRecordings == 0 ? "Murmory's library lost its latest changes" : "Murmory rebuilt its library";
}

std::string LibraryLoss::body() const {
  std::string text;
  if (logMissing) {
    text = "The library's log (larkwell.db-wal) was gone when Murmory started, after a run that did not close the library: "
           "what was saved in that run's last seconds may be missing. ";
  }
  if (heldRecordings > 0) {
    text += "The library was empty, but the recordings folder holds " + std::to_string(heldRecordings) +
            (heldRecordings == 1 ? " recording" : " recordings") + " it held. Murmory imported " + std::to_string(rebuilt) +
            " again, with the meeting app, calendar link and roster their sidecars keep; their transcripts, summaries "
            "and action items are made again, and speaker names given by hand, notes and chats are not in them.";
  } else if (rebuilt > 0) {
    text += "Murmory imported " + std::to_string(rebuilt) + " recordings again from the recordings folder.";
  }
  return text;
}

std::vector<fs::path> recordingsWithSidecars(const fs::path& folder) {
  std::vector<fs::path> held;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (StartupRecovery::isAudioCandidate(it->path()) && fs::exists(db::RecordingSidecar::url(it->path()), ignored))
      held.push_back(it->path());
  }
  return held;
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
