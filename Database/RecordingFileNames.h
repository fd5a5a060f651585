#pragma once
// Names of the files that belong to one recording, and the file-name stem made from a title. The
// rules themselves are the platform's (Platform/RecordingFiles.h), shared with the capture.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/RecordingFiles.h"

namespace murmory::db {

// The recording's window video: see platform::recordingVideoFile.
using platform::recordingVideoFile;

// Limits of a file-name stem made from a title. The byte limit leaves room for everything later
// appended to a stem (a collision suffix, "_video.mov", ".murmory.json.corrupt", the muxer's hidden
// temporary ".<stem>_video.murmory-mux-in-place-<UUID>.mov") within the 255 bytes of a file name.
inline constexpr std::size_t kMaxTitleStemCharacters = 200;
inline constexpr std::size_t kMaxTitleStemBytes = 160;

// Turns a title into a file-name stem: platform::safeFileNameComponent within the limits above,
// and "Recording" when nothing is left.
std::string sanitizeTitleForFileName(std::string_view title);

}  // namespace murmory::db
