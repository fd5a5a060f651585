#pragma once
// The folder every recording is written into: Documents/Murmory/Recordings. The first launch after
// the rename moves the folder of the former name (Documents/Nimbra/Recordings) into place when the
// new one is missing. The folder is private to the user (0700): made so, or tightened (logged) when
// an older build left it open to others. Failures are logged and the launch goes on: the path is
// returned whatever happened.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace murmory::app {

std::filesystem::path setupOutputDirectory(const std::filesystem::path& documents);

// How long the free space of the recordings folder's disk lasts a recording, at the rates the
// movie is written (its two AAC tracks, and the window video when it is filmed), and when that is
// too little to go unsaid: a recording ends where the disk is full.
struct RecordingSpace {
  static constexpr double audioBytesPerSecond = (128'000 + 192'000) / 8.0;
  static constexpr double videoBytesPerSecond = 5'000'000 / 8.0;
  static constexpr double warnBelowMinutes = 5;

  std::uint64_t freeBytes = 0;
  double minutes = 0;  // of recording that fit

  // The folder's disk, when it can be asked and has less than warnBelowMinutes left; none otherwise.
  static std::optional<RecordingSpace> lowIn(const std::filesystem::path& folder, bool withVideo);
  static double minutesOf(std::uint64_t freeBytes, bool withVideo);
};

}  // namespace murmory::app
