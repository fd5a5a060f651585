#pragma once
// Reads the edit lists ('elst' boxes) of a QuickTime or MP4 file's tracks. FFmpeg applies edit
// lists while demuxing but does not expose them, and validation must see them as written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmory::sonvelt {

struct MovieEdit {
  std::int64_t segmentDuration = 0;  // movie timescale
  std::int64_t mediaTime = 0;        // media timescale; -1 marks an empty edit
  bool isEmpty() const { return mediaTime == -1; }
};

struct MovieTrackEdits {
  std::string handler;  // "vide", "soun", ...
  std::uint32_t movieTimescale = 0;
  std::uint32_t mediaTimescale = 0;
  std::optional<std::vector<MovieEdit>> edits;  // absent when the track has no edit list

  // Seconds of empty edits.
  double emptyEditSeconds() const;
  // The media offset of the one non-empty edit, in media seconds minus its start in the movie:
  // none unless exactly one non-empty edit exists (a track without a list counts as one at 0).
  std::optional<double> singleEditMediaOffset() const;
  // True when the track maps any media at all (a track without a list does).
  bool hasMediaEdit() const;
};

// The tracks of `file` in file order; nullopt when it is not a readable movie (no 'moov').
std::optional<std::vector<MovieTrackEdits>> readMovieEdits(const std::filesystem::path& file);

}  // namespace murmory::sonvelt
