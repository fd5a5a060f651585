#pragma once
// The rules for what a recording leaves on disk, in one place for the capture, the muxer and the
// database: the name of its window video, the mark on a video still awaiting its mux, and how
// outside text (titles, window and meeting names) becomes part of a file name.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::platform {

// A recording's window video is named after its audio file: the audio file's name without its last
// extension followed by this suffix, in the same folder.
inline constexpr std::string_view kRecordingVideoSuffix = "_video.mov";

// The video file name for a recording whose audio file name, without extension, is `stem`.
std::string recordingVideoFileName(std::string_view stem);

// The window video of the recording whose audio file is `audioFile`, whatever its extension.
// Touches no file.
std::filesystem::path recordingVideoFile(const std::filesystem::path& audioFile);

// The recordings folder kept in the documents folder `documents`. Touches no file.
std::filesystem::path recordingsFolderIn(const std::filesystem::path& documents);

// Whether `file` lies inside `recordingsFolder`, both resolved through their links first; a
// dangling link, an empty path or a folder that cannot be resolved is outside. Reads the file
// system, opens nothing.
bool liesInsideRecordingsFolder(const std::filesystem::path& file, const std::filesystem::path& recordingsFolder);

// The one way the library's readers (slides, frame indexing) find a recording's video: its
// recordingVideoFile, or none when the audio file or the video lies outside `recordingsFolder` (both
// resolved through their links first). A stored path elsewhere (edited, restored from another
// machine) would open whatever lies there. Reads the file system, opens nothing.
std::optional<std::filesystem::path> recordingVideoInside(const std::filesystem::path& audioFile,
                                                          const std::filesystem::path& recordingsFolder);

// The extended attribute (without the "user." prefix the platform adds) that marks a video still
// awaiting its mux and carries its audio lead time: compact JSON {"version":1,"audioLeadTime":x}.
inline constexpr std::string_view kMediaAlignmentAttributeName = "com.larkwell.Murmory.sonvelt.media-alignment.v1";

// Turns outside text into a safe part of a file name, or "" when nothing is left:
// - invalid UTF-8 is repaired first;
// - path separators, characters other systems refuse (: ? * < > | " '), tabs and line breaks become
//   "_";
// - other control characters and format characters go, the bidirectional controls among them (they
//   make a name read differently from what it is); only the zero-width joiner and non-joiner stay,
//   as parts of emoji and of some scripts;
// - runs of spaces or of "_" shrink to one, blanks and then "_" are trimmed at both ends, runs of
//   dots shrink to one, and leading dots go (a hidden file, or "." and "..");
// - at most `maxCharacters` characters and `maxBytes` UTF-8 bytes, cut on a character boundary.
std::string safeFileNameComponent(std::string_view text, std::size_t maxBytes = 200, std::size_t maxCharacters = 200);

}  // namespace murmory::platform
