#pragma once
// Mux state of a recording's window video, kept in extended attributes of the video file so that it
// survives restarts and travels with the file: whether the video still awaits its mux, and how many
// mux attempts failed or ran out of their time budget.
//
// Keeps no state in memory and takes no lock. Nothing here throws or logs: presence tests and counter
// reads turn every failure into false or 0, increments report a failed write as nullopt. An
// increment is read-add-write and not atomic; callers count one video's attempts from one place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::db {

class PendingVideoMux {
 public:
  PendingVideoMux() = delete;

  // Attribute names without the "user." prefix that the platform adds.
  // The muxer's media-alignment record; present while the raw video awaits its mux.
  static const std::string attributeName;
  // Failed mux attempts of this video.
  static const std::string attemptsAttributeName;
  // Mux attempts that ran out of their time budget while still progressing.
  static const std::string slowAttemptsAttributeName;

  // Limits the callers apply before retrying an unfinished mux.
  static constexpr std::int64_t maxFailedAttempts = 2;
  static constexpr std::int64_t maxSlowAttempts = 4;
  // Counter values longer than this read as 0.
  static constexpr std::size_t maxCounterBytes = 16;

  // The video of a recording's audio file, beside it. Touches no file.
  static std::filesystem::path videoURL(const std::filesystem::path& recordingFile);

  // True when the file carries the media-alignment attribute, whatever its value.
  static bool isPending(const std::filesystem::path& video);
  static std::int64_t failedAttempts(const std::filesystem::path& video);
  static std::int64_t slowAttempts(const std::filesystem::path& video);
  // Adds one to the counter and returns the new count; nullopt when it could not be stored.
  static std::optional<std::int64_t> recordFailedAttempt(const std::filesystem::path& video);
  static std::optional<std::int64_t> recordSlowAttempt(const std::filesystem::path& video);

  // The decimal text of a counter as stored: optional sign, digits only, in the 64-bit range.
  static std::optional<std::int64_t> parseCount(std::string_view text);

 private:
  static bool hasAttribute(std::string_view name, const std::filesystem::path& file);
  static std::int64_t count(std::string_view name, const std::filesystem::path& file);
  static std::optional<std::int64_t> increment(std::string_view name, const std::filesystem::path& file);
};

}  // namespace murmory::db
