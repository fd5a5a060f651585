#include "App/StartupRecovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "Sonvelt/DurationProbe.h"
#include "Database/PendingVideoMux.h"
#include "Database/RecordingSidecar.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/RecordingFiles.h"
#include "Platform/Unicode.h"
#include "Sonvelt/RecordingRecoveryDecision.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

namespace {

std::string standardized(const fs::path& p) { return p.lexically_normal().string(); }

std::string canonicalOrNormal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? standardized(p) : c.string();
}

std::string name(const fs::path& p) { return p.filename().string(); }

[[noreturn]] void throwCancelled() {
  throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The operation was cancelled.");
}

using platform::isCancellation;

struct FileState {
  std::int64_t size = 0;
  platform::Date modified;
  bool operator==(const FileState&) const = default;
};

std::optional<FileState> fileState(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileState{static_cast<std::int64_t>(st.st_size),
                   platform::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
}

}  // namespace

const StartupRecovery::Configuration StartupRecovery::Configuration::standard{};

StartupRecovery::StartupRecovery(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (!d_.probeDuration) d_.probeDuration = [](const fs::path& f) { return sonvelt::probeDuration(f); };
  if (d_.notifications == nullptr) d_.notifications = &platform::NotificationCenter::defaultCenter();
}

asio::awaitable<void> StartupRecovery::checkCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throwCancelled();
}

bool StartupRecovery::isAudioCandidate(const fs::path& entry) {
  std::string extension = entry.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".mov") return false;
  const std::string stem = entry.stem().string();
  if (stem.empty() || stem.front() == '.') return false;
  if (stem.ends_with("_video")) return false;
  // The writer's collision names: "<stem>_video-<n>".
  auto dash = stem.rfind('-');
  if (dash != std::string::npos && dash + 1 < stem.size() && stem.substr(0, dash).ends_with("_video")) {
    bool digits = true;
    for (std::size_t i = dash + 1; i < stem.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(stem[i]));
    if (digits) return false;
  }
  return true;
}

std::map<std::string, db::Recording> StartupRecovery::rowIndex(const std::vector<db::Recording>& rows) {
  std::map<std::string, db::Recording> index;
  auto keep = [&](const std::string& key, const db::Recording& row) {
    auto [it, inserted] = index.try_emplace(key, row);
    if (!inserted && row.id < it->second.id) it->second = row;
  };
  for (const auto& row : rows) {
    keep(row.fileURL.string(), row);
    keep("canonical:" + canonicalOrNormal(row.fileURL), row);
  }
  return index;
}

std::optional<db::Recording> StartupRecovery::rowFor(const std::map<std::string, db::Recording>& index,
                                                     const fs::path& audioURL) {
  std::optional<db::Recording> found;
  for (const std::string& key : {audioURL.string(), "canonical:" + canonicalOrNormal(audioURL)}) {
    auto it = index.find(key);
    if (it != index.end() && (!found || it->second.id < found->id)) found = it->second;
  }
  return found;
}

bool StartupRecovery::isRecordingUnderWay() const { return d_.coordinator && d_.coordinator->isRecordingUnderWay(); }

bool StartupRecovery::isActiveRecordingCandidate(const fs::path& audioURL, const fs::path& videoURL) const {
  if (!d_.coordinator) return false;
  const std::set<std::string> wanted{standardized(audioURL), standardized(videoURL), canonicalOrNormal(audioURL),
                                     canonicalOrNormal(videoURL)};
  for (const auto& file : d_.coordinator->filesInUse()) {
    if (wanted.contains(standardized(file)) || wanted.contains(canonicalOrNormal(file))) return true;
  }
  return false;
}

bool StartupRecovery::recordingCheck(const fs::path& audioURL, const fs::path& videoURL) const {
  return isRecordingUnderWay() || isActiveRecordingCandidate(audioURL, videoURL);
}

asio::awaitable<std::optional<StartupRecovery::Measure>> StartupRecovery::measureWhenQuiet(const fs::path& file) {
  using std::chrono::steady_clock;
  const auto quiet = d_.configuration.quietBeforeMeasuring;
  const auto deadline = steady_clock::now() + d_.configuration.longestWaitForQuiet;
  auto state = fileState(file);
  // Left alone: not modified for the quiet time by its own clock, or seen unchanged that long (a
  // modification time ahead of this machine's clock).
  auto unchangedSince = steady_clock::now();
  bool told = false;
  for (;;) {
    if (!state) co_return std::nullopt;
    const auto age = std::chrono::system_clock::now() - state->modified;
    const auto seen = steady_clock::now() - unchangedSince;
    const auto left = std::min<steady_clock::duration>(quiet - age, quiet - seen);
    if (left > steady_clock::duration::zero() && steady_clock::now() < deadline) {
      if (!told) {
        log_.info("recoverRecording: {} is still being written; it is measured once it is left alone", name(file));
        told = true;
      }
      const steady_clock::duration wait = std::max<steady_clock::duration>(left, std::chrono::milliseconds(50));
      co_await platform::sleepFor(std::min<steady_clock::duration>(wait, deadline - steady_clock::now()));
      co_await checkCancelled();
      auto now = fileState(file);
      if (now != state) unchangedSince = steady_clock::now();
      state = std::move(now);
      continue;
    }
    Measure measure{state->size, state->modified, 0};
    if (measure.size > 0) {
      auto probe = [this, &file] { return d_.probeDuration(file); };
      measure.duration = co_await platform::offload(std::move(probe));
      co_await checkCancelled();
    }
    auto after = fileState(file);
    // Changed while it was measured: the measure is of a file that is no longer there.
    if (after == state || steady_clock::now() >= deadline) {
      if (steady_clock::now() >= deadline)
        log_.info("recoverRecording: {} did not stop changing; it is taken as it is", name(file));
      if (after) measure.size = after->size;
      co_return measure;
    }
    unchangedSince = steady_clock::now();
    state = std::move(after);
  }
}

asio::awaitable<StartupRecovery::Imported> StartupRecovery::importOrphanRecordings() {
  co_await checkCancelled();
  if (!d_.database || d_.folder.empty()) co_return Imported{};
  std::error_code ec;
  if (!fs::exists(d_.folder, ec)) co_return Imported{};

  std::vector<fs::path> candidates;
  {
    fs::directory_iterator it(d_.folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      if (entry.filename().string().starts_with(".")) continue;
      if (isAudioCandidate(entry)) candidates.push_back(entry);
    }
    if (ec) {
      log_.debug("importOrphanRecordings: failed to list {}: {}", d_.folder.string(), pub(ec.message()));
      co_return Imported{};
    }
  }
  co_await checkCancelled();
  if (candidates.empty()) co_return Imported{};

  auto index = co_await readRowIndex();
  if (!index) co_return Imported{.repairs = 0, .complete = false};

  int repairs = 0;
  bool complete = true;
  for (std::size_t next = 0; next < candidates.size();) {
    co_await checkCancelled();
    left_ = candidates.size() - next;
    if (isRecordingUnderWay()) {
      // A recording saves its own row: the rows are read again once it has ended, and the
      // candidates left are handled then, in this launch.
      log_.debug("importOrphanRecordings: active recording detected; the import goes on once it has ended");
      co_await waitForRecordingToEnd();
      index = co_await readRowIndex();
      if (!index) co_return Imported{.repairs = repairs, .complete = false};
      continue;
    }
    const fs::path& audio = candidates[next];
    const fs::path video = platform::recordingVideoFile(audio);
    if (isActiveRecordingCandidate(audio, video)) {
      log_.debug("importOrphanRecordings: skipping active recording paths {} / {}", name(audio), name(video));
      ++next;
      continue;
    }
    auto row = rowFor(*index, audio);
    const Handled handled = co_await recoverRecording(audio, video, row, repairs < maxStartupMuxRepairsPerLaunch);
    if (handled == Handled::muxRepairHandedOff) ++repairs;
    if (handled == Handled::failed) complete = false;
    // Given up because a recording began: the same candidate again once it has ended, with the
    // rows as they are then (its own row, when it was the recording's).
    if (handled == Handled::givenUpForRecording && !isActiveRecordingCandidate(audio, video)) {
      if (!isRecordingUnderWay()) {
        index = co_await readRowIndex();
        if (!index) co_return Imported{.repairs = repairs, .complete = false};
      }
      continue;
    }
    ++next;
  }
  left_ = 0;
  co_return Imported{.repairs = repairs, .complete = complete};
}

asio::awaitable<std::optional<std::map<std::string, db::Recording>>> StartupRecovery::readRowIndex() {
  std::vector<db::Recording> rows;
  try {
    auto database = d_.database;
    auto read = [database] { return database->getAllRecordings(); };
    rows = co_await platform::offload(std::move(read));
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
    log_.debug("importOrphanRecordings: getAllRecordings failed: {}", platform::failure(e));
    co_return std::nullopt;
  }
  co_await checkCancelled();
  co_return rowIndex(rows);
}

asio::awaitable<void> StartupRecovery::waitForRecordingToEnd() {
  waiting_ = true;
  log_.info("The launch's import waits for the recording under way to end; {} recordings are left to look at", left_);
  while (isRecordingUnderWay()) {
    co_await platform::sleepFor(d_.configuration.recordingLookEvery);
    co_await checkCancelled();
  }
  waiting_ = false;
  log_.info("The recording has ended; the launch's import goes on");
}

bool StartupRecovery::recordingBegan(const fs::path& audioURL, const fs::path& videoURL) const {
  return recordingCheck(audioURL, videoURL);
}

asio::awaitable<StartupRecovery::Handled> StartupRecovery::recoverRecording(const fs::path& audioURL, const fs::path& videoURL,
                                                        const std::optional<db::Recording>& existingRow, bool allowMuxRepair) {
  if (!d_.database) co_return Handled::done;
  co_await checkCancelled();
  if (recordingBegan(audioURL, videoURL)) {
    log_.debug("recoverRecording: active recording detected; skipping {}", name(audioURL));
    co_return Handled::givenUpForRecording;
  }
  const WindowVideo video = co_await inspectWindowVideo(audioURL, videoURL);
  if (video.stop) co_return Handled::givenUpForRecording;

  co_await checkCancelled();
  if (recordingBegan(audioURL, videoURL)) {
    log_.debug("recoverRecording: active recording began; stopping work on {}", name(audioURL));
    co_return Handled::givenUpForRecording;
  }
  auto readSidecar = [&audioURL] { return db::RecordingSidecar::read(audioURL); };
  // Every awaited value is named before it is used: g++ 12 mis-builds a co_await inside braces.
  db::RecordingSidecar::ReadResult sidecar = co_await platform::offload(std::move(readSidecar));
  const Candidate candidate{audioURL, videoURL, std::move(sidecar), video.repairLeadTime};

  if (!existingRow) {
    const Handled imported = co_await importRecording(candidate, allowMuxRepair);
    co_return imported;
  }
  const std::int64_t id = existingRow->id;
  if (!co_await measureAgainIfGrown(candidate, *existingRow)) co_return Handled::givenUpForRecording;
  co_await restoreFromSidecar(candidate, id);
  if (!candidate.repairLeadTime) co_return Handled::done;
  co_await keepRepairLeadTime(id, *candidate.repairLeadTime);
  co_return handOffMuxRepair(id, audioURL, videoURL, *candidate.repairLeadTime, allowMuxRepair);
}

asio::awaitable<StartupRecovery::WindowVideo> StartupRecovery::inspectWindowVideo(const fs::path& audioURL,
                                                                                  const fs::path& videoURL) {
  std::error_code ec;
  if (!fs::exists(videoURL, ec)) co_return WindowVideo{};
  if (!db::PendingVideoMux::isPending(videoURL)) {
    // Without an alignment record no repair is possible whatever the file holds, and a muxed movie
    // has nothing stale to clear: inspecting it would only cost time on every launch.
    log_.debug("recoverRecording: {} has no alignment record; nothing to repair", name(videoURL));
    co_return WindowVideo{};
  }
  std::optional<sonvelt::PlaybackAssetInspection> inspection;
  try {
    auto muxer = d_.muxer;
    auto inspect = [muxer, &videoURL] { return muxer->inspectPlaybackAsset(videoURL); };
    inspection = co_await platform::offload(std::move(inspect));
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
    log_.debug("recoverRecording: could not inspect {}; skipping repair: {}", name(videoURL), platform::failure(e));
  }
  co_await checkCancelled();
  if (!inspection) co_return WindowVideo{};
  if (recordingBegan(audioURL, videoURL)) {
    log_.debug("recoverRecording: active recording began during inspection; preserving candidate unchanged");
    co_return WindowVideo{.stop = true, .repairLeadTime = std::nullopt};
  }
  using Kind = sonvelt::PlaybackAssetInspection::Kind;
  if (inspection->kind == Kind::invalidTrackLayout) {
    log_.debug("recoverRecording: invalid playback layout for {} (videoTracks={}, audioTracks={}); skipping repair",
               name(videoURL), inspection->videoTrackCount, inspection->audioTrackCount);
    co_return WindowVideo{};
  }
  if (inspection->kind == Kind::validMuxed) {
    const WindowVideo cleared = co_await clearStaleAlignment(audioURL, videoURL);
    co_return cleared;
  }
  const std::optional<double> repairLeadTime = co_await repairLeadTimeOf(videoURL, *inspection);
  co_return WindowVideo{.stop = false, .repairLeadTime = repairLeadTime};
}

asio::awaitable<StartupRecovery::WindowVideo> StartupRecovery::clearStaleAlignment(const fs::path& audioURL,
                                                                                   const fs::path& videoURL) {
  log_.debug("recoverRecording: {} is already valid muxed playback media; skipping", name(videoURL));
  if (recordingBegan(audioURL, videoURL)) co_return WindowVideo{.stop = true, .repairLeadTime = std::nullopt};
  co_await checkCancelled();
  try {
    d_.muxer->removeAlignmentMetadata(videoURL);
  } catch (const std::exception& e) {
    log_.debug("recoverRecording: could not clear stale alignment metadata from valid playback media {}: {}",
               name(videoURL), platform::failure(e));
  }
  co_await checkCancelled();
  co_return WindowVideo{};
}

asio::awaitable<std::optional<double>> StartupRecovery::repairLeadTimeOf(
    const fs::path& videoURL, const sonvelt::PlaybackAssetInspection& inspection) {
  co_await checkCancelled();
  std::optional<double> repairLeadTime;
  try {
    auto lead = d_.muxer->readAlignmentMetadata(videoURL);
    auto decision = sonvelt::RecordingRecoveryDecision::decision(inspection, lead);
    if (decision.kind == sonvelt::RecordingRecoveryDecision::Kind::repairMissingAudio) {
      repairLeadTime = decision.audioLeadTime;
    } else {
      log_.debug("recoverRecording: video-only sibling {} has no alignment metadata; preserving legacy media unchanged",
                 name(videoURL));
    }
  } catch (const std::exception& e) {
    log_.debug("recoverRecording: invalid alignment metadata for {}; skipping repair: {}", name(videoURL),
               platform::failure(e));
  }
  co_await checkCancelled();
  co_return repairLeadTime;
}

asio::awaitable<StartupRecovery::Handled> StartupRecovery::importRecording(const Candidate& candidate, bool allowMuxRepair) {
  const fs::path& audioURL = candidate.audioURL;
  const fs::path& videoURL = candidate.videoURL;
  const auto& sidecar = candidate.sidecar.sidecar();
  auto database = d_.database;
  // A movie copied in while the app starts is measured once the copy has ended, not at the length
  // it had when the folder was read.
  const auto measure = co_await measureWhenQuiet(audioURL);
  if (recordingBegan(audioURL, videoURL)) co_return Handled::givenUpForRecording;
  if (!measure || measure->size < 1) {
    log_.debug("recoverRecording: skipping empty file {}", name(audioURL));
    co_return Handled::done;
  }
  const std::int64_t size = measure->size;
  const platform::Date date = measure->modified;
  const double duration = measure->duration;
  if (duration <= 0) {
    // Nothing of it plays (not a movie, a movie without its index, a recording killed before its
    // first fragment): as a row it would only fail to transcribe at every launch. It stays as it is.
    log_.info("recoverRecording: {} does not play; it is left in the folder and not imported", name(audioURL));
    co_return Handled::done;
  }
  // The library's files are the user's alone, and so are its companion's; a link in the folder
  // leads elsewhere, and what it leads to keeps its mode.
  for (const auto& file : {audioURL, videoURL}) platform::makeFilePrivate(file);

  const std::string title = platform::unicode::fileNameText(audioURL.stem().string());
  const auto& repairLeadTime = candidate.repairLeadTime;
  std::optional<double> leadTime = sidecar && sidecar->audioLeadTime ? sidecar->audioLeadTime : repairLeadTime;
  std::int64_t id = 0;
  try {
    auto save = [&] {
      return database->saveRecording(title, date, duration, audioURL, size, sidecar ? sidecar->appName : std::nullopt,
                                     sidecar ? sidecar->meetingPlatform : std::nullopt, leadTime, !sidecar.has_value());
    };
    id = co_await platform::offload(std::move(save));
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
    log_.error("recoverRecording: failed to save '{}': {}", title, platform::failure(e));
    co_return Handled::failed;
  }
  if (sidecar) {
    try {
      auto restore = [&] { database->restoreRecording(*sidecar, id, false); };
      co_await platform::offload(std::move(restore));
    } catch (const std::exception& e) {
      log_.debug("recoverRecording: couldn't restore '{}' from its sidecar: {}", title, platform::failure(e));
    }
  }
  co_await checkCancelled();
  log_.debug("recoverRecording: imported '{}' as id={}, size={}, duration={}s", title, id, size, duration);
  d_.notifications->post(std::string(recordingDidSave), {{std::string(ui::notifications::recordingIdKey), id}});
  if (!repairLeadTime) co_return Handled::done;
  co_return handOffMuxRepair(id, audioURL, videoURL, *repairLeadTime, allowMuxRepair);
}

asio::awaitable<bool> StartupRecovery::measureAgainIfGrown(const Candidate& candidate, const db::Recording& row) {
  const std::int64_t id = row.id;
  // Imported while it was still written (an earlier launch that could not wait for its end): a
  // movie that has grown since is measured again.
  const auto now = fileState(candidate.audioURL);
  if (!now || now->size <= row.fileSize) co_return true;
  const auto measure = co_await measureWhenQuiet(candidate.audioURL);
  if (recordingBegan(candidate.audioURL, candidate.videoURL)) co_return false;
  if (measure && measure->duration > 0) {
    try {
      auto database = d_.database;
      auto update = [&] { database->updateRecordingMeasure(id, measure->duration, measure->size); };
      co_await platform::offload(std::move(update));
      log_.info("recoverRecording: recording {} has grown since it was imported; it now lasts {} s", id,
                pub(static_cast<std::int64_t>(std::lround(measure->duration))));
      grown_.push_back({id, candidate.audioURL});
    } catch (const std::exception& e) {
      if (isCancellation(e)) throw;
      log_.error("recoverRecording: the new length of recording {} could not be saved: {}", id, platform::failure(e));
    }
  }
  co_await checkCancelled();
  co_return true;
}

asio::awaitable<void> StartupRecovery::restoreFromSidecar(const Candidate& candidate, std::int64_t id) {
  const auto& sidecar = candidate.sidecar.sidecar();
  auto database = d_.database;
  if (sidecar) {
    try {
      auto restore = [&] { database->restoreRecording(*sidecar, id, true); };
      co_await platform::offload(std::move(restore));
    } catch (const std::exception& e) {
      log_.debug("recoverRecording: couldn't fill gaps of '{}' from its sidecar: {}", name(candidate.audioURL),
                 platform::failure(e));
    }
  } else if (candidate.sidecar.kind() == db::RecordingSidecar::ReadResult::Kind::none) {
    auto sync = [&] { database->syncRecordingSidecar(id); };
    co_await platform::offload(std::move(sync));
  }
}

asio::awaitable<void> StartupRecovery::keepRepairLeadTime(std::int64_t id, double lead) {
  try {
    auto database = d_.database;
    auto persist = [&] {
      auto stored = database->audioLeadTimes({id});
      auto it = stored.find(id);
      if (it != stored.end() && !it->second) database->setRecordingAudioLeadTime(id, lead, true);
    };
    co_await platform::offload(std::move(persist));
  } catch (const std::exception&) {
    // A lead time that cannot be stored is read again from the video's record next time.
  }
}

StartupRecovery::Handled StartupRecovery::handOffMuxRepair(std::int64_t recordingId, const fs::path& audioURL,
                                                           const fs::path& videoURL, double audioLeadTime,
                                                           bool allowMuxRepair) {
  if (!allowMuxRepair) {
    log_.debug("recoverRecording: startup mux repair limit ({}) reached; skipping {}", maxStartupMuxRepairsPerLaunch,
               name(videoURL));
    return Handled::done;
  }
  if (!d_.coordinator || recordingBegan(audioURL, videoURL)) {
    log_.debug("recoverRecording: active recording began before mux; preserving recovery candidate unchanged");
    return d_.coordinator ? Handled::givenUpForRecording : Handled::done;
  }
  const auto failed = db::PendingVideoMux::failedAttempts(videoURL);
  const auto slow = db::PendingVideoMux::slowAttempts(videoURL);
  if (failed < db::PendingVideoMux::maxFailedAttempts && slow < db::PendingVideoMux::maxSlowAttempts) {
    log_.info("recoverRecording: handing the unfinished mux of recording {} to the finalizer", recordingId);
    d_.coordinator->finalizePendingVideo(recordingId, videoURL, audioURL, audioLeadTime);
    return Handled::muxRepairHandedOff;
  }
  log_.info("recoverRecording: mux of recording {} failed {} times (slow {}); giving up, it plays with its audio beside it",
            recordingId, failed, slow);
  return Handled::done;
}

}  // namespace murmory::app
