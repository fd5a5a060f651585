#pragma once
// Names of the files that belong to one recording, derived from its audio file, and the file-name
// stem made from a title. One place, so that the title change, the mux bookkeeping and the launch
// recovery agree on them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace murmory::db {

// The recording's window video: in the audio file's folder, the audio file's name without its last
// extension followed by "_video.mov", whatever the audio extension. Touches no file.
std::filesystem::path recordingVideoFile(const std::filesystem::path& audioFile);

// Limits of a file-name stem made from a title. The byte limit leaves room for everything later
// appended to a stem (a collision suffix, "_video.mov", ".murmory.json.corrupt", the muxer's hidden
// temporary ".<stem>_video.murmory-mux-in-place-<UUID>.mov") within the 255 bytes of a file name.
inline constexpr std::size_t kMaxTitleStemCharacters = 200;
inline constexpr std::size_t kMaxTitleStemBytes = 160;

// Turns a title into a file-name stem: never empty, never starting with a dot, without path
// separators or control characters, at most kMaxTitleStemCharacters characters and
// kMaxTitleStemBytes bytes, cut at a character boundary.
std::string sanitizeTitleForFileName(std::string_view title);

}  // namespace murmory::db
