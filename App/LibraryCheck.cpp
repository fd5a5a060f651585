#include "App/LibraryCheck.h"

#include <algorithm>

#include "App/StartupRecovery.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingSidecar.h"
#include "Platform/FileUtil.h"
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

// What keeps the library from saving, in words.
std::string causeWords(const LibraryProblem& problem) {
  const std::string folder = problem.file.parent_path().string();
  // Room measured short rather than a refused save: how much is left.
  if (*problem.cause == db::SaveRefusal::Cause::diskFull && problem.freeBytes)
    return "the disk of " + folder + " has " + std::to_string(*problem.freeBytes / 1000) + " KB free";
  return db::SaveRefusal::wordsFor(*problem.cause, problem.file.parent_path());
}

}  // namespace

std::string LibraryProblem::state() const {
  // Room measured short, while saves may still go through until the disk is full.
  if (!damaged && cause == db::SaveRefusal::Cause::diskFull && freeBytes) return "short of room (" + causeWords(*this) + ")";
  if (!damaged && cause) return "not taking saves (" + causeWords(*this) + ")";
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
  if (cause) {
    if (*cause == db::SaveRefusal::Cause::diskFull && freeBytes)
      return "free some space on that disk: the library's saves stop where it is full";
    return db::SaveRefusal::fixFor(*cause, file.parent_path());
  }
  if (opened)
    return "make " + file.parent_path().string() + " and the files in it writable (a read-only disk refuses saves, and " +
           "so do files that are not yours) and see that its disk has room, then start Murmory again";
  return "check that " + file.string() + " and its folder are yours and the disk has room, then start Murmory again";
}

std::string LibraryProblem::explanation() const {
  const std::string kept = "each recording stays in the recordings folder and is added to the library at the first launch after it is fixed";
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

LibraryProblem refusedSaves(const fs::path& file, const db::SaveRefusal& refusal) {
  LibraryProblem problem{file, false, refusal.detail, true};
  problem.cause = refusal.cause;
  return problem;
}

std::string LibraryLoss::summary() const {
  using Finding = db::LibraryLogFinding;
  if (heldRecordings > 0) return "Murmory rebuilt its library";
  switch (log) {
    case Finding::missing: return "Murmory's library may have lost its latest changes";
    case Finding::removed:
    case Finding::replaced: return "Murmory's library lost its latest changes";
    case Finding::unfoldedAtQuit: return "Murmory's library file was behind its log after the last quit";
    case Finding::whole: break;
  }
  return "Murmory rebuilt its library";
}

std::string LibraryLoss::body() const {
  using Finding = db::LibraryLogFinding;
  const std::string after = ", after a run that did not close the library: ";
  std::string text;
  switch (log) {
    case Finding::whole: break;
    case Finding::missing:
      text = "The library's log (larkwell.db-wal) was gone or empty when Murmory started" + after +
             "if another program (the sqlite3 shell, a backup tool) opened and closed the library since, its close folded "
             "the log into the library and nothing is lost; if the log was removed, what was saved in that run's last "
             "seconds is missing. ";
      break;
    case Finding::removed:
      text = "The library's log (larkwell.db-wal) was removed before Murmory started" + after +
             "what was saved in that run's last seconds is missing. ";
      break;
    case Finding::replaced:
      text = "The library's log (larkwell.db-wal) was not the one the last run left, or held less of it" + after +
             "what was saved in that run's last seconds is missing. ";
      break;
    case Finding::unfoldedAtQuit:
      text = std::string("When Murmory last quit, it could not fold the library's log (larkwell.db-wal) into the library file "
                         "(its log says why), so until this launch larkwell.db alone lacked the latest changes: a copy of it "
                         "made meanwhile without larkwell.db-wal and larkwell.db-shm misses them. Nothing was lost; ") +
             (logFoldedNow ? "they are in the library file now. "
                           : "they are still only in the log: keep larkwell.db-wal and larkwell.db-shm with the library. ");
      break;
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
    if (!StartupRecovery::isAudioCandidate(it->path()) || !fs::exists(db::RecordingSidecar::url(it->path()), ignored))
      continue;
    // One a recording wrote as it started and no library saved since tells of no recording held.
    const auto read = db::RecordingSidecar::read(it->path());
    if (read.sidecar() && read.sidecar()->writtenAtStart) continue;
    held.push_back(it->path());
  }
  return held;
}

namespace {

LibraryProblem refusedWrite(const fs::path& file, const db::DatabaseError& e) {
  LibraryProblem problem{file, platform::sqlite::meansDamagedFile(e.sqliteResultCode()),
                         e.detail().empty() ? e.what() : e.detail(), true};
  problem.cause = db::SaveRefusal::causeOf(e.sqliteResultCode(), e.systemErrno(), file.parent_path());
  return problem;
}

}  // namespace

std::optional<LibraryProblem> checkLibraryWrites(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error) && !error) return std::nullopt;
  try {
    // On a read-only disk SQLite opens the file read-only and refuses the write.
    db::DatabaseManager::checkFileTakesSaves(file);
    return std::nullopt;
  } catch (const db::DatabaseError& e) {
    return refusedWrite(file, e);
  }
}

std::optional<LibraryProblem> checkLibraryWrites(db::DatabaseManager& library) {
  try {
    library.checkTakesSaves();
    return std::nullopt;
  } catch (const db::DatabaseError& e) {
    return refusedWrite(library.databasePath(), e);
  }
}

std::optional<LibraryProblem> LibraryRoom::shortIn(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  const auto free = platform::availableDiskBytes(file.parent_path());
  if (!free || *free >= needsBytes) return std::nullopt;
  LibraryProblem problem{file, false, "", true};
  problem.cause = db::SaveRefusal::Cause::diskFull;
  problem.freeBytes = *free;
  return problem;
}

}  // namespace murmory::app
