#include "Database/RecordingSidecar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "Platform/FileUtil.h"
#include "Platform/StoredDate.h"

namespace murmory::db {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSidecarSuffix = ".murmory.json";
constexpr std::string_view kCorruptSuffix = ".corrupt";

double secondsOf(platform::Date date) {
  // Whole seconds and fraction apart, so the sum is rounded once and a date read back from the
  // file gives the same number again.
  auto since = date.time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(since);
  return static_cast<double>(whole.count()) + std::chrono::duration<double>(since - whole).count();
}

void requireFinite(double value, std::string_view field) {
  if (!std::isfinite(value)) {
    throw RecordingSidecarError(RecordingSidecarErrorCode::nonFiniteNumber,
                                fmt::format("The sidecar cannot hold the non-finite value of {}.", field));
  }
}

void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

json encodeCalendarEvent(const RecordingSidecar::CalendarEvent& event) {
  json object = json::object();
  object["calendarItemID"] = event.calendarItemID;
  putOptional(object, "externalID", event.externalID);
  object["occurrenceStart"] = secondsOf(event.occurrenceStart);
  object["title"] = event.title;
  putOptional(object, "notesExcerpt", event.notesExcerpt);
  object["attendeesJSON"] = event.attendeesJSON;
  putOptional(object, "organizer", event.organizer);
  object["organizerIsCurrentUser"] = event.organizerIsCurrentUser;
  object["platform"] = event.platform;
  object["linkedBy"] = event.linkedBy;
  object["createdAt"] = secondsOf(event.createdAt);
  return object;
}

json encodeRoster(const RecordingSidecar::Roster& roster) {
  requireFinite(roster.coverage, "the roster coverage");
  json participants = json::array();
  for (const auto& p : roster.participants) {
    requireFinite(p.firstSeen, "a participant's first-seen time");
    requireFinite(p.lastSeen, "a participant's last-seen time");
    participants.push_back({{"name", p.name},
                            {"role", p.role},
                            {"isSelf", p.isSelf},
                            {"isPhone", p.isPhone},
                            {"firstSeen", p.firstSeen},
                            {"lastSeen", p.lastSeen}});
  }
  json events = json::array();
  for (const auto& e : roster.events) {
    requireFinite(e.time, "a roster event's time");
    events.push_back({{"time", e.time}, {"kind", e.kind}, {"name", e.name}});
  }
  json intervals = json::array();
  for (const auto& i : roster.speakingIntervals) {
    requireFinite(i.start, "a speaking interval's start");
    requireFinite(i.end, "a speaking interval's end");
    intervals.push_back({{"name", i.name}, {"start", i.start}, {"end", i.end}});
  }
  json object = json::object();
  object["platform"] = roster.platform;
  object["source"] = roster.source;
  object["coverage"] = roster.coverage;
  object["participants"] = std::move(participants);
  object["events"] = std::move(events);
  object["speakingIntervals"] = std::move(intervals);
  return object;
}

// Decoding: each reader throws DecodeFailure when a required key is missing or has the wrong
// JSON type; an optional key that is missing or null reads as absent.
struct DecodeFailure {};

// A date by the one rule for stored dates; one that reads as absent is a damaged value.
platform::Date dateOf(double seconds) {
  const auto date = platform::dateFromStoredSeconds(seconds);
  if (!date) throw DecodeFailure{};
  return *date;
}

const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodeFailure{};
  return *it;
}

std::string text(const json& value) {
  if (!value.is_string()) throw DecodeFailure{};
  return value.get<std::string>();
}

double number(const json& value) {
  if (!value.is_number()) throw DecodeFailure{};
  double d = value.get<double>();
  if (!std::isfinite(d)) throw DecodeFailure{};
  return d;
}

bool boolean(const json& value) {
  if (!value.is_boolean()) throw DecodeFailure{};
  return value.get<bool>();
}

std::optional<std::int64_t> integerOf(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

const json& object(const json& value) {
  if (!value.is_object()) throw DecodeFailure{};
  return value;
}

const json& array(const json& value) {
  if (!value.is_array()) throw DecodeFailure{};
  return value;
}

template <class Read>
auto optional(const json& parent, const char* key, Read read) -> std::optional<decltype(read(parent))> {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return std::nullopt;
  return read(*it);
}

RecordingSidecar::CalendarEvent decodeCalendarEvent(const json& value) {
  const json& o = object(value);
  RecordingSidecar::CalendarEvent event;
  event.calendarItemID = text(required(o, "calendarItemID"));
  event.externalID = optional(o, "externalID", text);
  event.occurrenceStart = dateOf(number(required(o, "occurrenceStart")));
  event.title = text(required(o, "title"));
  event.notesExcerpt = optional(o, "notesExcerpt", text);
  event.attendeesJSON = text(required(o, "attendeesJSON"));
  event.organizer = optional(o, "organizer", text);
  event.organizerIsCurrentUser = boolean(required(o, "organizerIsCurrentUser"));
  event.platform = text(required(o, "platform"));
  event.linkedBy = text(required(o, "linkedBy"));
  event.createdAt = dateOf(number(required(o, "createdAt")));
  return event;
}

RecordingSidecar::Roster decodeRoster(const json& value) {
  const json& o = object(value);
  RecordingSidecar::Roster roster;
  roster.platform = text(required(o, "platform"));
  roster.source = text(required(o, "source"));
  roster.coverage = number(required(o, "coverage"));
  for (const json& item : array(required(o, "participants"))) {
    const json& p = object(item);
    roster.participants.push_back({text(required(p, "name")), text(required(p, "role")),
                                   boolean(required(p, "isSelf")), boolean(required(p, "isPhone")),
                                   number(required(p, "firstSeen")), number(required(p, "lastSeen"))});
  }
  for (const json& item : array(required(o, "events"))) {
    const json& e = object(item);
    roster.events.push_back({number(required(e, "time")), text(required(e, "kind")), text(required(e, "name"))});
  }
  for (const json& item : array(required(o, "speakingIntervals"))) {
    const json& i = object(item);
    roster.speakingIntervals.push_back(
        {text(required(i, "name")), number(required(i, "start")), number(required(i, "end"))});
  }
  return roster;
}

std::optional<json> parse(std::string_view data) {
  json document = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// The file's version, read before anything else so that a newer format is recognised whatever the
// rest of it holds.
std::optional<std::int64_t> versionOf(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("schemaVersion");
  if (it == document.end()) return std::nullopt;
  return integerOf(*it);
}

std::optional<RecordingSidecar> decodeDocument(const json& document) {
  try {
    const json& o = object(document);
    auto version = integerOf(required(o, "schemaVersion"));
    if (!version) throw DecodeFailure{};
    RecordingSidecar sidecar(*version, dateOf(number(required(o, "writtenAt"))), text(required(o, "audioFileName")),
                             optional(o, "appName", text), optional(o, "meetingPlatform", text),
                             optional(o, "audioLeadTime", number), optional(o, "calendarEvent", decodeCalendarEvent),
                             optional(o, "roster", decodeRoster));
    sidecar.writtenAtStart = optional(o, "writtenAtStart", boolean).value_or(false);
    return sidecar;
  } catch (const DecodeFailure&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool existsAt(const fs::path& path, bool& unknown) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    unknown = true;
    return false;
  }
  unknown = false;
  return fs::exists(status);
}

}  // namespace

RecordingSidecarReadResult RecordingSidecarReadResult::valid(RecordingSidecar sidecar) {
  RecordingSidecarReadResult result(Kind::valid);
  result.sidecar_ = std::move(sidecar);
  return result;
}

RecordingSidecarReadResult RecordingSidecarReadResult::newerVersion(std::int64_t version) {
  RecordingSidecarReadResult result(Kind::newerVersion);
  result.version_ = version;
  return result;
}

RecordingSidecar::RecordingSidecar(std::int64_t schemaVersion, platform::Date writtenAt, std::string audioFileName,
                                   std::optional<std::string> appName, std::optional<std::string> meetingPlatform,
                                   std::optional<double> audioLeadTime, std::optional<CalendarEvent> calendarEvent,
                                   std::optional<Roster> roster)
    : schemaVersion(schemaVersion),
      writtenAt(writtenAt),
      audioFileName(std::move(audioFileName)),
      appName(std::move(appName)),
      meetingPlatform(std::move(meetingPlatform)),
      audioLeadTime(audioLeadTime && std::isfinite(*audioLeadTime) ? audioLeadTime : std::nullopt),
      calendarEvent(std::move(calendarEvent)),
      roster(std::move(roster)) {}

bool RecordingSidecar::isKnownRosterPlatform(std::string_view platform) {
  return std::find(knownRosterPlatforms.begin(), knownRosterPlatforms.end(), platform) != knownRosterPlatforms.end();
}

bool RecordingSidecar::isKnownRosterSource(std::string_view source) {
  return std::find(knownRosterSources.begin(), knownRosterSources.end(), source) != knownRosterSources.end();
}

fs::path RecordingSidecar::url(const fs::path& audioFile) {
  // stem() drops only the last extension; a name without one is used whole.
  std::string name = audioFile.filename().stem().string();
  return audioFile.parent_path() / (name + std::string(kSidecarSuffix));
}

fs::path RecordingSidecar::corruptURL(const fs::path& audioFile) {
  fs::path sidecar = url(audioFile);
  return sidecar.parent_path() / (sidecar.filename().string() + std::string(kCorruptSuffix));
}

std::string RecordingSidecar::encode(const RecordingSidecar& sidecar) {
  // nlohmann would write a non-finite number as null, which a reader takes for an absent value;
  // such a record is refused instead.
  json document = json::object();
  document["schemaVersion"] = sidecar.schemaVersion;
  document["writtenAt"] = secondsOf(sidecar.writtenAt);
  document["audioFileName"] = sidecar.audioFileName;
  putOptional(document, "appName", sidecar.appName);
  putOptional(document, "meetingPlatform", sidecar.meetingPlatform);
  if (sidecar.audioLeadTime) {
    requireFinite(*sidecar.audioLeadTime, "the audio lead time");
    document["audioLeadTime"] = *sidecar.audioLeadTime;
  }
  if (sidecar.calendarEvent) document["calendarEvent"] = encodeCalendarEvent(*sidecar.calendarEvent);
  if (sidecar.roster) document["roster"] = encodeRoster(*sidecar.roster);
  if (sidecar.writtenAtStart) document["writtenAtStart"] = true;
  // nlohmann::json keeps object keys in a std::map, so they come out in ascending order. Invalid
  // UTF-8 in a text is replaced rather than failing the whole file.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<RecordingSidecar> RecordingSidecar::decode(std::string_view data) {
  auto document = parse(data);
  if (!document) return std::nullopt;
  return decodeDocument(*document);
}

RecordingSidecar::ReadResult RecordingSidecar::read(const fs::path& audioFile) {
  const fs::path path = url(audioFile);
  bool unknown = false;
  if (!existsAt(path, unknown)) return unknown ? ReadResult::unreadable() : ReadResult::none();

  // Only a regular file is opened: a FIFO or device at the sidecar's name would block or never end.
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) {
    return ec == std::errc::no_such_file_or_directory ? ReadResult::none() : ReadResult::unreadable();
  }
  std::string data;
  try {
    data = platform::readFile(path, maxFileBytes);
  } catch (const platform::FileError& error) {
    // A dangling link or a file removed since the test above: nothing to read.
    if (error.code() == platform::FileErrorCode::notFound) return ReadResult::none();
    return ReadResult::unreadable();
  } catch (const std::exception&) {
    return ReadResult::unreadable();
  }

  auto document = parse(data);
  if (!document) return ReadResult::unreadable();
  auto version = versionOf(*document);
  if (!version) return ReadResult::unreadable();
  if (*version > currentVersion) return ReadResult::newerVersion(*version);
  auto sidecar = decodeDocument(*document);
  if (!sidecar) return ReadResult::unreadable();
  return ReadResult::valid(std::move(*sidecar));
}

bool RecordingSidecar::write(const RecordingSidecar& sidecar, const fs::path& audioFile) {
  const fs::path path = url(audioFile);
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const std::string data = encode(sidecar);
  platform::writeFileAtomically(path, data);
  return true;
}

void RecordingSidecar::remove(const fs::path& audioFile) {
  const fs::path path = url(audioFile);
  std::error_code ec;
  if (fs::remove(path, ec)) return;
  if (!ec) throw platform::FileError(platform::FileErrorCode::notFound, "There is no sidecar to remove.", ENOENT);
  throw platform::FileError(ec == std::errc::permission_denied ? platform::FileErrorCode::permissionDenied
                                                               : platform::FileErrorCode::io,
                            "The sidecar could not be removed: " + ec.message(), ec.value());
}

void RecordingSidecar::move(const fs::path& from, const fs::path& to) {
  const fs::path oldPath = url(from);
  const fs::path newPath = url(to);
  if (oldPath.lexically_normal() == newPath.lexically_normal()) return;
  bool unknown = false;
  if (!existsAt(oldPath, unknown) && !unknown) return;
  if (existsAt(newPath, unknown)) {
    std::error_code ec;
    fs::remove(newPath, ec);
    if (ec) {
      throw platform::FileError(platform::FileErrorCode::io,
                                "The file in the way of the moved sidecar could not be removed: " + ec.message(),
                                ec.value());
    }
  }
  platform::moveFileNoReplace(oldPath, newPath);
}

void RecordingSidecar::setAsideUnreadable(const fs::path& audioFile) {
  // rename replaces an earlier copy in one step; the explicit removal is only for what rename
  // cannot replace (a folder), so an earlier copy is not lost when there is nothing to set aside.
  std::error_code ec;
  const fs::path sidecar = url(audioFile);
  const fs::path corrupt = corruptURL(audioFile);
  fs::rename(sidecar, corrupt, ec);
  if (!ec || !fs::exists(fs::symlink_status(sidecar, ec))) return;
  fs::remove(corrupt, ec);
  fs::rename(sidecar, corrupt, ec);
}

}  // namespace murmory::db
