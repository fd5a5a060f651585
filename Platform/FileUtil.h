#pragma once
// File helpers with the guarantees the rest of the system relies on: writes that never leave a
// half-written file, creation that never truncates, renames that never replace, and extended
// attributes that still work on file systems that refuse them.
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

 private:
  int errno_;
};

// Writes `data` to a temporary sibling, fsyncs it, renames it over `path` and fsyncs the folder.
// On any failure the old file is untouched and the temporary is removed. `mode` applies to a new
// file; an existing file keeps its mode.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Creates `path` with O_CREAT|O_EXCL and writes `data`; throws alreadyExists if anything is there.
void createFileExclusively(const std::filesystem::path& path, std::string_view data = {}, unsigned mode = 0644);
// Opens `path` with O_CREAT|O_EXCL|O_CLOEXEC for writing and returns the descriptor (caller closes).
int openExclusively(const std::filesystem::path& path, unsigned mode = 0644);

// Renames without ever replacing an existing target: alreadyExists when `to` exists.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file, falling back to copy, fsync and remove when the two paths are on different file
// systems. Never replaces an existing target.
void moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync of a file or folder by path.
void syncPath(const std::filesystem::path& path);

// Reads a whole file; tooLarge when it is bigger than maxBytes, notFound when absent.
std::string readFile(const std::filesystem::path& path, std::uint64_t maxBytes = UINT64_MAX);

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

// Points the fallback store somewhere else (tests) and lets tests force the fallback path.
void setExtendedAttributeFallbackFolder(const std::filesystem::path& folder);
void forceExtendedAttributeFallbackForTesting(bool force);
// Makes renameNoReplace take its link-and-unlink path, as on file systems without RENAME_NOREPLACE.
void forceRenameLinkFallbackForTesting(bool force);

}  // namespace murmory::platform
