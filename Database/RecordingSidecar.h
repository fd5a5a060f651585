#pragma once
// The JSON file beside each recording's audio file that repeats what the database would lose if it
// were rebuilt: meeting app and platform, audio lead time, calendar link and roster.
//
// All operations are static, keep no state, take no lock and do not log; callers serialize work on
// one recording's sidecar. Writes replace the file atomically, so a reader sees the old file or the
// whole new one.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/MeetingRecords.h"
#include "Platform/Error.h"
#include "Platform/TimeUtil.h"

namespace murmory::db {

enum class RecordingSidecarErrorCode { nonFiniteNumber };

// Raised when a record cannot be encoded; file-system failures come as platform::FileError.
class RecordingSidecarError : public platform::TypedError<RecordingSidecarErrorCode> {
 public:
  using TypedError::TypedError;
};

class RecordingSidecarReadResult;

struct RecordingSidecar {
  static constexpr std::int64_t currentVersion = 1;
  // Files larger than this are treated as damaged rather than read into memory.
  static constexpr std::uint64_t maxFileBytes = 16ull * 1024 * 1024;
  // Roster values this version can store; a restore skips rosters outside them.
  static constexpr std::array<std::string_view, 3> knownRosterPlatforms{"zoom", "teams", "meet"};
  static constexpr std::array<std::string_view, 2> knownRosterSources{"accessibility", "video"};

  struct CalendarEvent {
    std::string calendarItemID;
    std::optional<std::string> externalID;
    platform::Date occurrenceStart;
    std::string title;
    std::optional<std::string> notesExcerpt;
    std::string attendeesJSON;  // carried as a string, never parsed here
    std::optional<std::string> organizer;
    bool organizerIsCurrentUser = false;
    std::string platform;
    std::string linkedBy;  // "join" or "time" when written by us; not checked on reading
    platform::Date createdAt;

    bool operator==(const CalendarEvent&) const = default;
  };

  // The roster as the database stores it (MeetingRecords.h): one type for both, no copies.
  using Roster = MeetingRosterRecord;

  // The outcome of reading a sidecar (defined below).
  using ReadResult = RecordingSidecarReadResult;

  // A non-finite audioLeadTime becomes absent; nothing else is checked.
  RecordingSidecar(std::int64_t schemaVersion, platform::Date writtenAt, std::string audioFileName,
                   std::optional<std::string> appName, std::optional<std::string> meetingPlatform,
                   std::optional<double> audioLeadTime, std::optional<CalendarEvent> calendarEvent,
                   std::optional<Roster> roster);

  std::int64_t schemaVersion;
  platform::Date writtenAt;
  std::string audioFileName;
  std::optional<std::string> appName;
  std::optional<std::string> meetingPlatform;
  std::optional<double> audioLeadTime;
  std::optional<CalendarEvent> calendarEvent;
  std::optional<Roster> roster;
  // Written when the recording started, before any library held it ("writtenAtStart", left out when
  // false): a library found empty beside it lost nothing of it. Every write from a library's row
  // leaves it out. Older readers ignore the key.
  bool writtenAtStart = false;

  bool operator==(const RecordingSidecar&) const = default;

  static bool isKnownRosterPlatform(std::string_view platform);
  static bool isKnownRosterSource(std::string_view source);

  // The sidecar of an audio file: same folder, the name without its last extension followed by
  // ".murmory.json". Touches no file.
  static std::filesystem::path url(const std::filesystem::path& audioFile);
  // Where an unreadable sidecar is set aside: the sidecar's name followed by ".corrupt".
  static std::filesystem::path corruptURL(const std::filesystem::path& audioFile);

  // Reads the sidecar of an audio file. Never throws: every problem is a kind of result.
  static ReadResult read(const std::filesystem::path& audioFile);

  // Writes the sidecar atomically. Returns false, writing nothing, when the audio file's folder does
  // not exist or is not a folder. Throws RecordingSidecarError when the record holds a non-finite
  // number and platform::FileError when the file cannot be written; the old file then stays.
  static bool write(const RecordingSidecar& sidecar, const std::filesystem::path& audioFile);

  // Deletes the sidecar; throws platform::FileError, also when there is none.
  static void remove(const std::filesystem::path& audioFile);

  // Moves the sidecar of `from` to the sidecar path of `to`, replacing a file there. Nothing happens
  // when both paths are the same or `from` has no sidecar. Throws platform::FileError.
  static void move(const std::filesystem::path& from, const std::filesystem::path& to);

  // Renames an unreadable sidecar to its set-aside path, replacing an earlier set-aside copy.
  // Ignores every failure.
  static void setAsideUnreadable(const std::filesystem::path& audioFile);

  // The file's bytes: pretty-printed JSON, keys sorted, dates as seconds since 1970, absent values
  // left out. Throws RecordingSidecarError for a non-finite number.
  static std::string encode(const RecordingSidecar& sidecar);
  // The reverse of encode for the current format; absent when the text is not such a record.
  static std::optional<RecordingSidecar> decode(std::string_view json);
};

// The outcome of reading a sidecar.
class RecordingSidecarReadResult {
 public:
  enum class Kind { valid, newerVersion, none, unreadable };

  static RecordingSidecarReadResult valid(RecordingSidecar sidecar);
  static RecordingSidecarReadResult newerVersion(std::int64_t version);
  static RecordingSidecarReadResult none() { return RecordingSidecarReadResult(Kind::none); }
  static RecordingSidecarReadResult unreadable() { return RecordingSidecarReadResult(Kind::unreadable); }

  Kind kind() const noexcept { return kind_; }
  // The record of a valid result; absent for every other kind.
  const std::optional<RecordingSidecar>& sidecar() const noexcept { return sidecar_; }
  // The file's schemaVersion of a newerVersion result; 0 for every other kind.
  std::int64_t version() const noexcept { return version_; }

  bool operator==(const RecordingSidecarReadResult&) const = default;

 private:
  explicit RecordingSidecarReadResult(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<RecordingSidecar> sidecar_;
  std::int64_t version_ = 0;
};

}  // namespace murmory::db
