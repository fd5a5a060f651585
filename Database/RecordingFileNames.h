#pragma once
// Names of the files that belong to one recording, derived from its audio file. One place, so that
// the title change, the mux bookkeeping and the launch recovery agree on them.
#include <filesystem>

namespace murmory::db {

// The recording's window video: in the audio file's folder, the audio file's name without its last
// extension followed by "_video.mov", whatever the audio extension. Touches no file.
std::filesystem::path recordingVideoFile(const std::filesystem::path& audioFile);

}  // namespace murmory::db
