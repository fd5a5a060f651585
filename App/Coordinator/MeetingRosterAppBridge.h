#pragma once
// Gives the transcription dispatch the participant roster of a recording: a roster read live from
// the meeting app and stored with the recording is always preferred (a Teams one has its names
// repaired first); otherwise the roster is read from the recording's window video, for the stored
// platform or, when none is known, for every platform in one pass over the video (the first platform
// in order whose layout shows people wins), and stored. A roster read from
// video earlier is read again whenever the video can be, and serves only when it cannot. Never
// throws: every failure is logged and ends in an answer.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Database/MeetingRosterStore.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::app {

// The roster's storage, as the bridge uses it. Blocking calls; the bridge makes them on the pool.
class RosterStore {
 public:
  virtual ~RosterStore() = default;
  virtual std::optional<db::MeetingRosterRecord> meetingRoster(std::int64_t recordingId) = 0;
  virtual void saveMeetingRoster(std::int64_t recordingId, const db::MeetingRosterRecord& record) = 0;
  virtual void deleteMeetingRoster(std::int64_t recordingId) = 0;
  virtual db::RecordingMeetingInfo recordingMeetingInfo(std::int64_t recordingId) = 0;
  virtual void setRecordingMeetingPlatform(std::int64_t recordingId, const std::string& platform) = 0;
};

// Every write keeps the recording's sidecar in step.
class DatabaseRosterStore : public RosterStore {
 public:
  explicit DatabaseRosterStore(std::shared_ptr<db::DatabaseManager> database) : database_(std::move(database)) {}
  std::optional<db::MeetingRosterRecord> meetingRoster(std::int64_t recordingId) override;
  void saveMeetingRoster(std::int64_t recordingId, const db::MeetingRosterRecord& record) override;
  void deleteMeetingRoster(std::int64_t recordingId) override;
  db::RecordingMeetingInfo recordingMeetingInfo(std::int64_t recordingId) override;
  void setRecordingMeetingPlatform(std::int64_t recordingId, const std::string& platform) override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
};

struct MeetingRosterAppBridge {
  MeetingRosterAppBridge() = delete;

  // Reads a roster from a finished video for each of the platforms' layouts with the audio lead
  // time, in one pass: one answer per platform, in their order, none where none could be read.
  // Throws on reading failures (a cancellation as ConcurrencyError).
  using Analyze = std::function<asio::awaitable<std::vector<std::optional<ai::MeetingRosterTimeline>>>(
      std::filesystem::path video, std::vector<ai::MeetingPlatform> platforms, double audioLeadTime)>;

  struct Environment {
    std::shared_ptr<RosterStore> store;
    std::shared_ptr<const ai::VideoFileInspecting> inspector;  // the live one unless given
    // The video roster analysis; the live one unless given.
    Analyze analyze;
    // The user's names (name, then nicknames); empty without an identity.
    std::function<std::vector<std::string>()> userNames;
    // Cleans a stored Teams name of its tile chips; none while the selector tables are missing.
    std::function<std::string(const std::string&)> cleanTeamsName;
  };

  // Cleans stored Teams names of the chips their labels carried, with the shipped selector table's
  // tile hint chips; an empty function when the table is missing (names are then used as stored).
  static std::function<std::string(const std::string&)> bundledTeamsNameCleaner();

  // The live analysis: a new video roster analyzer with the standard roster configuration and the
  // user's name (the first of `userNames`, none without an identity), run on the worker pool and
  // abandoned at once when the caller is cancelled.
  static Analyze liveVideoAnalyzer(std::function<std::vector<std::string>()> userNames);

  static asio::awaitable<std::optional<ai::MeetingRosterTimeline>> readRoster(std::int64_t recordingId,
                                                                              std::filesystem::path audioURL,
                                                                              Environment environment);
};

}  // namespace murmory::app
