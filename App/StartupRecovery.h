#pragma once
// Launch recovery of what a crash or a quit left unfinished in the recordings folder: every two-track
// audio movie there is paired with its window video and the row that names it; a movie without a row
// is imported (size, date, probed duration, what its sidecar knows), a row without a sidecar gets
// one, a row whose movie has grown since is measured again (and named among the grown ones, for
// its work to be done again), a video still waiting for its audio has its mux repair handed to the
// finalizer (at most maxStartupMuxRepairsPerLaunch per launch), and a muxed video loses its stale
// alignment record.
// Files a live recording uses are never touched: the recording test is made again after every wait,
// and while a recording is under way the import waits for its end, then goes on in the same launch.
//
// Runs on the main loop; database and file work is offloaded. Throws only
// ConcurrencyError(cancelled), when the task running it is cancelled.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/ShellPorts.h"
#include "Database/RecordingStore.h"
#include "Database/RecordingSidecar.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Sonvelt/MediaMuxer.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app {

class StartupRecovery {
 public:
  static constexpr int maxStartupMuxRepairsPerLaunch = 3;

  struct Configuration {
    // A movie changed within this long is taken to be still written (copied in, or written by
    // another program): it is measured once it has been left alone this long.
    std::chrono::milliseconds quietBeforeMeasuring{2000};
    // The longest one launch waits for a movie to be left alone; it is then imported as it is,
    // and measured again at a launch that finds it grown.
    std::chrono::milliseconds longestWaitForQuiet{60000};
    // While a recording is under way the import waits: how often it looks whether it has ended.
    std::chrono::milliseconds recordingLookEvery{500};
    static const Configuration standard;
  };
  // Posted for each imported row, with "recordingId": the notice a saved recording posts, so that
  // whatever follows saved recordings (indexing, the desktop search) hears of imported ones too.
  static constexpr std::string_view recordingDidSave = ui::notifications::recordingDidSave;

  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<sonvelt::MediaMuxer> muxer;
    std::shared_ptr<RecordingCoordination> coordinator;  // none: no recording counts as under way
    std::filesystem::path folder;
    std::function<double(const std::filesystem::path&)> probeDuration;  // default: app::probeDuration
    platform::NotificationCenter* notifications = nullptr;               // default: the default center
    Configuration configuration = Configuration::standard;
  };

  explicit StartupRecovery(Dependencies dependencies);

  // The scan: how many mux repairs were handed off, and whether every candidate was handled (not
  // when the library's rows could not be read, or a row could not be saved). A recording under way (or one that begins
  // while a candidate is handled) holds the scan until it has ended; the candidates left are then
  // handled with the rows as they are, its own among them.
  struct Imported {
    int repairs = 0;
    bool complete = true;
  };
  asio::awaitable<Imported> importOrphanRecordings();
  // The candidates the scan has still to look at (0 before it listed the folder and once it ended),
  // and whether it waits for a recording to end.
  std::size_t left() const { return left_; }
  bool waitingForRecording() const { return waiting_; }
  // The recordings the scan found grown since they were imported and measured again: what was made
  // of them (transcript, summary, search) is of their first part only.
  struct GrownRecording {
    std::int64_t id = 0;
    std::filesystem::path audioURL;
    bool operator==(const GrownRecording&) const = default;
  };
  const std::vector<GrownRecording>& grownRecordings() const { return grown_; }
  // What became of one candidate: handled (its mux repair handed to the finalizer, or not), its
  // row not saved, or given up because a recording began meanwhile or uses it, to be looked at
  // again once it ends.
  enum class Handled { done, muxRepairHandedOff, failed, givenUpForRecording };
  asio::awaitable<Handled> recoverRecording(const std::filesystem::path& audioURL, const std::filesystem::path& videoURL,
                                            const std::optional<db::Recording>& existingRow, bool allowMuxRepair);
  Handled handOffMuxRepair(std::int64_t recordingId, const std::filesystem::path& audioURL,
                           const std::filesystem::path& videoURL, double audioLeadTime, bool allowMuxRepair);

  bool isRecordingUnderWay() const;
  bool isActiveRecordingCandidate(const std::filesystem::path& audioURL, const std::filesystem::path& videoURL) const;

  // A folder entry that is a recording's audio movie: ".mov" in any case, and neither a window video
  // ("_video") nor one the writer numbered to avoid a clash ("_video-2").
  static bool isAudioCandidate(const std::filesystem::path& entry);
  // The rows by the path they store and by its canonical form (a Documents folder reached through a
  // symbolic link names the same file twice); where several rows name one file, the lowest id.
  static std::map<std::string, db::Recording> rowIndex(const std::vector<db::Recording>& rows);
  static std::optional<db::Recording> rowFor(const std::map<std::string, db::Recording>& index,
                                             const std::filesystem::path& audioURL);

 private:
  asio::awaitable<void> checkCancelled();
  asio::awaitable<std::optional<std::map<std::string, db::Recording>>> readRowIndex();
  asio::awaitable<void> waitForRecordingToEnd();
  // The recording test of a step: true when a recording is under way or uses the pair; the step
  // then gives the candidate up, and says so in what it returns.
  bool recordingBegan(const std::filesystem::path& audioURL, const std::filesystem::path& videoURL) const;
  // The file's size and length once it has been left alone, or none when it is gone or does not
  // play.
  struct Measure {
    std::int64_t size = 0;
    platform::Date modified;
    double duration = 0;
  };
  asio::awaitable<std::optional<Measure>> measureWhenQuiet(const std::filesystem::path& file);
  bool recordingCheck(const std::filesystem::path& audioURL, const std::filesystem::path& videoURL) const;

  // The steps of recoverRecording. First the window video: whether its mux is to be repaired (the
  // audio's lead time when it is), or `stop` when a recording began meanwhile.
  struct WindowVideo {
    bool stop = false;
    std::optional<double> repairLeadTime;
  };
  asio::awaitable<WindowVideo> inspectWindowVideo(const std::filesystem::path& audioURL,
                                                  const std::filesystem::path& videoURL);
  // A video already muxed keeps no alignment record.
  asio::awaitable<WindowVideo> clearStaleAlignment(const std::filesystem::path& audioURL,
                                                   const std::filesystem::path& videoURL);
  // The lead time of a video still waiting for its audio, when its alignment record allows a repair.
  asio::awaitable<std::optional<double>> repairLeadTimeOf(const std::filesystem::path& videoURL,
                                                          const sonvelt::PlaybackAssetInspection& inspection);
  // Then the row, with what the video and the sidecar told.
  struct Candidate {
    std::filesystem::path audioURL;
    std::filesystem::path videoURL;
    db::RecordingSidecar::ReadResult sidecar;
    std::optional<double> repairLeadTime;
  };
  // A movie without a row becomes one.
  asio::awaitable<Handled> importRecording(const Candidate& candidate, bool allowMuxRepair);
  // A row's movie: measured again when it grew (false when a recording began meanwhile), its
  // row's gaps filled from the sidecar (or a sidecar written for it), the repair's lead time kept.
  asio::awaitable<bool> measureAgainIfGrown(const Candidate& candidate, const db::Recording& row);
  asio::awaitable<void> restoreFromSidecar(const Candidate& candidate, std::int64_t id);
  asio::awaitable<void> keepRepairLeadTime(std::int64_t id, double lead);

  const platform::Logger log_{"App"};
  Dependencies d_;
  std::vector<GrownRecording> grown_;
  std::size_t left_ = 0;
  bool waiting_ = false;
};

}  // namespace murmory::app
