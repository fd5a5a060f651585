#pragma once
// File helpers with the guarantees the rest of the system relies on: writes that never leave a
// half-written file, creation that never truncates, renames that never replace, folders and files
// no other user can reach, and extended attributes that still work on file systems that refuse them.
//
// Everything the product writes for the user (recordings, videos, sidecars, settings, stores, work
// files) is theirs alone: folders are made with makePrivateFolder, and files by the writers below,
// whose files are 0600 unless a caller says otherwise.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Error.h"

namespace murmory::platform {

enum class FileErrorCode { notFound, alreadyExists, attributeAbsent, permissionDenied, tooLarge, io };

class FileError : public TypedError<FileErrorCode> {
 public:
  FileError(FileErrorCode code, const std::string& message, int errnoValue = 0)
      : TypedError(code, message), errno_(errnoValue) {}
  int errnoValue() const noexcept { return errno_; }
  std::string logDetail() const override;

 private:
  int errno_;
};

// Writes `data` to a temporary sibling, fsyncs it, renames it over `path` and fsyncs the folder.
// On any failure the old file is untouched and the temporary is removed. `mode` applies to a new
// file; an existing file keeps its mode less any bit `mode` lacks, so a rewrite never widens a
// file and narrows one that others could read.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Creates `path` with O_CREAT|O_EXCL and writes `data`; throws alreadyExists if anything is there
// (a link included).
void createFileExclusively(const std::filesystem::path& path, std::string_view data = {}, unsigned mode = 0600);
// Opens the new file `path` (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC) with `access` (O_WRONLY or
// O_RDWR) and returns the descriptor, which the caller closes; alreadyExists if anything is there.
int openExclusively(const std::filesystem::path& path, unsigned mode = 0600, int access = O_WRONLY);

// What makeFilePrivate did.
enum class PrivateFileMode {
  privateNow,  // no one but the user may read, write or run it (it may already have been so)
  leftAsItIs,  // a link, not a regular file, another user's, or a file with other names too
  failed,      // it could not be looked at or its mode could not be changed
};
// Takes group and other users' bits off the file at `path`, never through a link: a link there (to
// a file outside the app's folders, say), anything but a regular file, a file of another user, or
// one with further names (hard links elsewhere) keeps its mode.
PrivateFileMode makeFilePrivate(const std::filesystem::path& path);

// What makePrivateFolder does with an existing folder of the user's that others may enter.
enum class LooseFolder {
  refuse,   // a folder for sockets or secrets: refused, and so is a link
  tighten,  // a folder of the user's data: made 0700 (a link to one is followed)
  // A folder only this program fills (reports, markers, downloads): made 0700, and a link is
  // refused as for `refuse`, so that nothing it leads to is changed or filled.
  tightenRefusingLinks,
};
// Makes `folder`, and any missing parents, 0700 whatever the umask; then the folder must be a
// folder owned by the user that no one else may enter. Returns true when it tightened an existing
// folder. Throws FileError: permissionDenied for something that is not a folder, a link (refuse,
// tightenRefusingLinks; errno ELOOP),
// a folder of another user, a loose folder it refuses or could not tighten; the mkdir's error
// (notFound, permissionDenied, io) when a folder could not be made.
bool makePrivateFolder(const std::filesystem::path& folder, LooseFolder loose = LooseFolder::refuse);
// Makes `folder`, one only this program makes and fills (a download's staging folder), as
// makePrivateFolder does, after taking away whatever else holds its name: a link, a file or a
// FIFO there is deleted, never followed, and the folder made afresh; a folder there is kept.
// Throws FileError, as makePrivateFolder does.
void makeOwnFolder(const std::filesystem::path& folder);
// Makes and returns a new folder `base`/`prefix`<random UUID>, 0700 whatever the umask. The name
// did not exist before, so nothing someone planted there (a folder or a link) is ever taken over.
// `base` must exist. Throws FileError.
std::filesystem::path makeUniquePrivateFolder(const std::filesystem::path& base, std::string_view prefix);

// Renames without ever replacing an existing target: alreadyExists when `to` exists.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file, falling back to copy, fsync and remove when the two paths are on different file
// systems. Never replaces an existing target.
void moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Keeps a copy of a damaged file beside it, readable by the user only (it holds what the file
// held), under a name of its own: `path`.corrupt-YYYYMMDD-HHMMSS (UTC; -02... when several come in
// one second). A few are kept, the oldest by the time each was made removed first (never the one
// just made, whatever the names or times of the others say); a file one of whose copies holds the
// same is not copied again. Returns the copy, or nothing when none was kept.
std::optional<std::filesystem::path> keepDamagedCopy(const std::filesystem::path& path);

// fsync of a file or folder by path.
void syncPath(const std::filesystem::path& path);

// Reads a whole file; tooLarge when it is bigger than maxBytes, notFound when absent.
std::string readFile(const std::filesystem::path& path, std::uint64_t maxBytes = UINT64_MAX);
// readFile of a regular file reached without following a link at its own name; a link, a folder,
// a FIFO or a device throws permissionDenied, and nothing past maxBytes is read.
std::string readRegularFileNoFollow(const std::filesystem::path& path, std::uint64_t maxBytes);

// Deletes the item at `path` and, for a folder, everything in it, never following a link: a link
// is deleted itself, and folders are descended by descriptor, so nothing outside the tree is
// touched whatever links lie in it. A missing item is no error. Throws FileError.
void removeTreeNoFollow(const std::filesystem::path& path);

// Bytes this user may still write on the volume that holds `path`, or would hold it (a path not yet
// made is asked through its nearest existing ancestor); nullopt when the volume cannot be asked.
std::optional<std::uint64_t> availableDiskBytes(const std::filesystem::path& path);

// True when `candidate` (after lexical normalisation) lies inside `folder`.
bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder);

// Extended attributes. `name` is given without the "user." prefix, which these add. Where the file
// system refuses user attributes (ENOTSUP), values go to a small fallback store under the
// application-support folder keyed by the file's identity, so callers see the same behaviour.
std::string getExtendedAttribute(const std::filesystem::path& path, std::string_view name);  // attributeAbsent
std::optional<std::string> findExtendedAttribute(const std::filesystem::path& path, std::string_view name);
void setExtendedAttribute(const std::filesystem::path& path, std::string_view name, std::string_view value);
// Removing an absent attribute is not an error.
void removeExtendedAttribute(const std::filesystem::path& path, std::string_view name);

// An exclusive lock of the file `path` (made 0600 when missing, never through a link) against the
// other processes that lock it, held until destroyed. The file is opened for writing: on NFS the
// kernel takes such a lock as a write lock of the whole file, which a read-only descriptor cannot
// hold. Throws FileError when the file can't be opened or the file system refuses the lock (its
// errno: ENOLCK where no lock service answers).
class ProcessFileLock {
 public:
  // Waits for the lock.
  static ProcessFileLock lock(const std::filesystem::path& path);
  // The lock, or nullopt while another process holds it.
  static std::optional<ProcessFileLock> tryLock(const std::filesystem::path& path);
  ProcessFileLock(ProcessFileLock&& other) noexcept;
  ProcessFileLock& operator=(ProcessFileLock&& other) noexcept;
  ProcessFileLock(const ProcessFileLock&) = delete;
  ProcessFileLock& operator=(const ProcessFileLock&) = delete;
  ~ProcessFileLock();

 private:
  explicit ProcessFileLock(int fd) : fd_(fd) {}
  static std::optional<ProcessFileLock> take(const std::filesystem::path& path, bool wait);
  int fd_ = -1;
};

// Points the fallback store somewhere else (tests) and lets tests force the fallback path.
void setExtendedAttributeFallbackFolder(const std::filesystem::path& folder);
void forceExtendedAttributeFallbackForTesting(bool force);
// Makes renameNoReplace take its link-and-unlink path, as on file systems without RENAME_NOREPLACE.
void forceRenameLinkFallbackForTesting(bool force);

}  // namespace murmory::platform
