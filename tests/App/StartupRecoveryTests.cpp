// Launch recovery against a real database, real media files and the real muxer: what each kind of
// leftover becomes, what is never touched, and the per-launch limit of mux repairs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "App/RecordingsFolder.h"
#include "App/StartupRecovery.h"
#include "Database/PendingVideoMux.h"
#include "Database/RecordingSidecar.h"
#include "Platform/Concurrency.h"
#include "Platform/RecordingFiles.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TempFolder.h"

using namespace murmory;
namespace support = murmory::testing;
namespace fs = std::filesystem;
using app::StartupRecovery;

namespace {

class FakeCoordinator final : public app::RecordingCoordination {
 public:
  asio::awaitable<fs::path> startMeetingRecording(const app::MicrophoneSource&) override { co_return fs::path(); }
  asio::awaitable<void> stopMeetingRecording() override { co_return; }
  bool isRecordingUnderWay() const override { return recording; }
  std::vector<fs::path> filesInUse() const override { return inUse; }
  void finalizePendingVideo(std::int64_t id, const fs::path& video, const fs::path&, double lead) override {
    handedOff.push_back({id, video, lead});
  }
  bool needsFinalizationAtQuit() const override { return false; }
  asio::awaitable<void> finalizeActiveRecordings(std::chrono::steady_clock::time_point) override { co_return; }
  asio::awaitable<app::ShellReply> startManualRecording() override { co_return app::ShellReply::ok(""); }
  asio::awaitable<app::ShellReply> stopManualRecording() override { co_return app::ShellReply::ok(""); }
  app::ShellReply addMarker() override { return app::ShellReply::ok(""); }
  std::string phaseWord() const override { return "idle"; }

  struct HandOff {
    std::int64_t id;
    fs::path video;
    double lead;
  };
  bool recording = false;
  std::vector<fs::path> inUse;
  std::vector<HandOff> handedOff;
};

// Media made once per run: a short two-track audio movie and a video without audio.
class Media {
 public:
  static const Media& get() {
    static Media media;
    return media;
  }
  fs::path audio, video;

 private:
  Media() : folder_(fs::temp_directory_path(), "murmory-recovery-media-") {
    audio = folder_ / "audio.mov";
    video = folder_ / "video.mov";
    support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                         "sine=d=1", "-map", "0", "-map", "1", "-c:a", "aac", audio.string()});
    support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                         "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", video.string()});
  }
  support::TempFolder folder_;
};

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Media::get().audio) && fs::exists(Media::get().video)) << "ffmpeg made no media";
    fs::create_directories(recordings);
    database = std::make_shared<db::DatabaseManager>(folder / "library.db");
  }
  StartupRecovery recovery() {
    StartupRecovery::Dependencies d;
    d.database = database;
    d.muxer = muxer;
    d.coordinator = coordinator;
    d.folder = recordings;
    d.notifications = &center;
    // The media are copied in just before: waiting for them to be left alone is not what these test.
    d.configuration.quietBeforeMeasuring = std::chrono::milliseconds(0);
    d.configuration.recordingLookEvery = std::chrono::milliseconds(10);
    return StartupRecovery(std::move(d));
  }
  fs::path addAudio(const std::string& stem) {
    fs::path file = recordings / (stem + ".mov");
    fs::copy_file(Media::get().audio, file);
    return file;
  }
  fs::path addVideo(const std::string& stem, std::optional<double> lead) {
    fs::path file = recordings / (stem + std::string(platform::kRecordingVideoSuffix));
    fs::copy_file(Media::get().video, file);
    if (lead) muxer->storeAlignmentMetadata(*lead, file);
    return file;
  }
  int importAll() {
    auto r = recovery();
    const auto imported = run(r.importOrphanRecordings());
    EXPECT_TRUE(imported.complete);
    return imported.repairs;
  }

  support::TempFolder folder{fs::temp_directory_path(), "murmory-recovery-"};
  fs::path recordings = folder / "Recordings";
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<sonvelt::MediaMuxer> muxer = std::make_shared<sonvelt::MediaMuxer>();
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  asio::io_context notificationLoop;
  platform::NotificationCenter center{notificationLoop.get_executor()};
  support::LogCapture logs;
};

TEST(RecoveryCandidates, OnlyAudioMoviesAreCandidates) {
  struct Case {
    const char* name;
    bool candidate;
  } cases[] = {{"A_2025-03-04T09-05-07Z.mov", true}, {"B.MOV", true},         {"C_VIDEO.mov", true},
               {"A_2025-03-04T09-05-07Z_video.mov", false}, {"A_video-2.mov", false}, {"A_video-x.mov", true},
               {".A.mov.in-place.tmp.mov", false},        {"A.murmory.json", false}, {"A_markers.json", false}};
  for (const auto& c : cases) EXPECT_EQ(StartupRecovery::isAudioCandidate(c.name), c.candidate) << c.name;
}

TEST(RecoveryCandidates, RowsMatchThroughSymbolicLinksAndTheLowestIdWins) {
  support::TempFolder folder;
  fs::create_directories(folder / "real");
  std::ofstream(folder / "real" / "a.mov") << "x";
  fs::create_directory_symlink(folder / "real", folder / "link");
  db::Recording first, second;
  first.id = 7;
  first.fileURL = folder / "link" / "a.mov";
  second.id = 3;
  second.fileURL = folder / "link" / "a.mov";
  auto index = StartupRecovery::rowIndex({first, second});
  auto found = StartupRecovery::rowFor(index, folder / "real" / "a.mov");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 3);
  EXPECT_FALSE(StartupRecovery::rowFor(index, folder / "real" / "b.mov"));
}

// An import that could not read the library's rows once ended as one that looked at everything,
// and status said "recovery=done": it says it did not.
TEST_F(Recovery, AnImportThatCannotReadTheRowsSaysItIsIncomplete) {
  addAudio("Standup");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database->databasePath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE recordings RENAME TO gone", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  auto r = recovery();
  const auto imported = run(r.importOrphanRecordings());
  EXPECT_FALSE(imported.complete);
  EXPECT_EQ(imported.repairs, 0);
}

TEST_F(Recovery, ImportsAnOrphanOnceWithSidecarAndDuration) {
  fs::path audio = addAudio("Standup");
  EXPECT_EQ(importAll(), 0);
  auto rows = database->getAllRecordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Standup");
  EXPECT_GT(rows[0].duration, 0.5);
  EXPECT_EQ(rows[0].fileSize, static_cast<std::int64_t>(fs::file_size(audio)));
  EXPECT_TRUE(fs::exists(db::RecordingSidecar::url(audio)));
  // Another launch changes nothing.
  importAll();
  EXPECT_EQ(database->getAllRecordings().size(), 1u);
}

// Only what plays becomes a recording: a row for the rest would fail to transcribe at every launch.
// The rest stays in the folder untouched; what is imported is the user's alone, whatever mode it
// was put there with.
TEST_F(Recovery, OnlyWhatPlaysIsImportedAndItIsTheUsersAlone) {
  const fs::path played = addAudio("Standup");
  const fs::path playedVideo = addVideo("Standup", std::nullopt);
  for (const auto& file : {played, playedVideo})
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
  // A movie whose index is written last, cut in half before it.
  const fs::path whole = folder / "whole.mov";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=4", "-c:a", "aac",
                                 whole.string()}),
            0);
  // A fragmented movie, as the recorder writes, cut before its first fragment (a kill in its first seconds).
  const fs::path fragmented = folder / "fragmented.mov";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac",
                                 "-movflags", "+empty_moov+default_base_moof", "-frag_duration", "5000000",
                                 fragmented.string()}),
            0);
  const std::string fragmentedBytes = support::fileText(fragmented);
  const auto firstFragment = fragmentedBytes.find("moof");
  ASSERT_NE(firstFragment, std::string::npos);
  std::string randomBytes(20'000, '\0');
  for (std::size_t i = 0; i < randomBytes.size(); ++i) randomBytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::string wholeBytes = support::fileText(whole);
  const std::vector<std::pair<std::string, std::string>> junk{
      {"Random_2026-12-17T10-00-00Z.mov", randomBytes},
      {"HalfMovie_2026-12-17T11-00-00Z.mov", wholeBytes.substr(0, wholeBytes.size() / 2)},
      {"Killed_2026-12-17T12-00-00Z.mov", fragmentedBytes.substr(0, firstFragment - 4)}};
  for (const auto& [file, bytes] : junk) std::ofstream(recordings / file, std::ios::binary) << bytes;

  importAll();
  const auto rows = database->getAllRecordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fileURL, played);
  for (const auto& file : {played, playedVideo}) EXPECT_EQ(support::modeOf(file), 0600u) << file.filename();
  for (const auto& [file, bytes] : junk) EXPECT_EQ(support::fileText(recordings / file), bytes) << file;
  std::size_t told = 0;
  for (const auto& line : logs.messages("App")) told += line.find(" does not play; it is left in the folder") != std::string::npos;
  EXPECT_EQ(told, junk.size());
}

TEST_F(Recovery, AnImportedRecordingIsAnnouncedAsSaved) {
  std::vector<std::int64_t> saved;
  auto token = center.addObserver("Murmory.recordingDidSave",
                                  [&](const platform::Notification& n) { saved.push_back(n.integer("recordingId").value_or(-1)); });
  addAudio("Standup");
  importAll();
  importAll();
  notificationLoop.run();
  const auto rows = database->getAllRecordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(saved, std::vector<std::int64_t>{rows[0].id});
}

TEST_F(Recovery, OutcomesByWhatTheVideoIs) {
  // Missing audio with a usable record: handed off with the record's lead, the lead stored.
  addAudio("repair");
  fs::path repairVideo = addVideo("repair", 0.25);
  // Missing audio without record: left alone, not even inspected.
  addAudio("legacy");
  fs::path legacyVideo = recordings / "legacy_video.mov";
  std::ofstream(legacyVideo) << "not a movie";
  // An empty audio file without a row: never imported.
  std::ofstream(recordings / "empty.mov").close();

  EXPECT_EQ(importAll(), 1);
  ASSERT_EQ(coordinator->handedOff.size(), 1u);
  EXPECT_EQ(coordinator->handedOff[0].video, repairVideo);
  EXPECT_DOUBLE_EQ(coordinator->handedOff[0].lead, 0.25);
  auto leads = database->audioLeadTimes({coordinator->handedOff[0].id});
  EXPECT_EQ(leads[coordinator->handedOff[0].id], std::optional<double>(0.25));
  EXPECT_EQ(logs.countStartingWith("App", "recoverRecording: could not inspect"), 0u);
  EXPECT_EQ(database->getAllRecordings().size(), 2u);  // repair and legacy; not the empty file
  EXPECT_EQ(logs.countStartingWith("App", "recoverRecording: skipping empty file"), 1u);
}

TEST_F(Recovery, AtMostThreeRepairsPerLaunchAndFailedMuxesGiveUp) {
  for (int i = 0; i < 5; ++i) {
    addAudio("r" + std::to_string(i));
    addVideo("r" + std::to_string(i), 0.1);
  }
  EXPECT_EQ(importAll(), StartupRecovery::maxStartupMuxRepairsPerLaunch);
  EXPECT_EQ(coordinator->handedOff.size(), 3u);
  EXPECT_EQ(logs.countStartingWith("App", "recoverRecording: startup mux repair limit (3) reached"), 2u);

  // A video whose mux failed twice is given up, and does not use up a repair.
  coordinator->handedOff.clear();
  for (int i = 0; i < 5; ++i) {
    fs::path video = recordings / ("r" + std::to_string(i) + "_video.mov");
    db::PendingVideoMux::recordFailedAttempt(video);
    if (i < 4) db::PendingVideoMux::recordFailedAttempt(video);
  }
  logs.clear();
  importAll();
  ASSERT_EQ(coordinator->handedOff.size(), 1u);
  EXPECT_EQ(coordinator->handedOff[0].video.filename(), "r4_video.mov");
  // The give-up says which recording by its id: a file's name carries the meeting's title.
  EXPECT_EQ(logs.countStartingWith("App", "recoverRecording: mux of recording "), 4u);
  for (const auto& message : logs.messages()) EXPECT_EQ(message.find("_video"), std::string::npos) << message;
}

TEST_F(Recovery, NeverTouchesWhatARecordingUses) {
  fs::path audio = addAudio("live");
  addVideo("live", 0.1);
  // Spelled with a dot segment, still the same file.
  coordinator->inUse = {recordings / "." / "live.mov"};
  importAll();
  EXPECT_TRUE(database->getAllRecordings().empty());
  EXPECT_TRUE(coordinator->handedOff.empty());

  // A recording under way holds the import, which goes on once it has ended.
  coordinator->inUse.clear();
  coordinator->recording = true;
  auto held = recovery();
  std::optional<std::size_t> rowsWhileHeld;
  asio::io_context io;
  auto import = asio::co_spawn(io, held.importOrphanRecordings(), asio::use_future);
  auto endRecording = [&]() -> asio::awaitable<void> {
    while (!held.waitingForRecording()) co_await platform::sleepFor(std::chrono::milliseconds(10));
    EXPECT_EQ(held.left(), 1u);
    rowsWhileHeld = database->getAllRecordings().size();
    coordinator->recording = false;
  };
  asio::co_spawn(io, endRecording(), asio::detached);
  io.run();
  import.get();
  EXPECT_EQ(rowsWhileHeld, 0u);
  EXPECT_FALSE(held.waitingForRecording());
  EXPECT_EQ(held.left(), 0u);
  EXPECT_EQ(database->getAllRecordings().size(), 1u);
  EXPECT_EQ(logs.countStartingWith("App", "importOrphanRecordings: active recording detected; the import goes on once it has ended"),
            1u);
}

TEST_F(Recovery, AMuxedVideoLosesItsStaleRecord) {
  addAudio("done");
  fs::path video = recordings / "done_video.mov";
  support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", Media::get().video.string(), "-i",
                       Media::get().audio.string(), "-map", "0:v", "-map", "1:a:0", "-c", "copy",
                       (recordings / "muxed.tmp.mov").string()});
  fs::rename(recordings / "muxed.tmp.mov", video);
  muxer->storeAlignmentMetadata(0.1, video);
  EXPECT_EQ(importAll(), 0);
  EXPECT_FALSE(db::PendingVideoMux::isPending(video));
  EXPECT_TRUE(coordinator->handedOff.empty());
}

TEST(RecordingsFolderSetup, MovesTheFormerFolderOnceAndMakesNewFoldersPrivate) {
  support::TempFolder documents;
  fs::create_directories(documents / "Nimbra" / "Recordings");
  std::ofstream(documents / "Nimbra" / "Recordings" / "old.mov") << "x";
  fs::path folder = app::setupOutputDirectory(documents.path());
  EXPECT_EQ(folder, documents / "Murmory" / "Recordings");
  EXPECT_TRUE(fs::exists(folder / "old.mov"));
  EXPECT_FALSE(fs::exists(documents / "Nimbra" / "Recordings"));

  // Both present: nothing moves.
  fs::create_directories(documents / "Nimbra" / "Recordings");
  std::ofstream(documents / "Nimbra" / "Recordings" / "other.mov") << "x";
  app::setupOutputDirectory(documents.path());
  EXPECT_TRUE(fs::exists(documents / "Nimbra" / "Recordings" / "other.mov"));

  support::TempFolder fresh;
  fs::path made = app::setupOutputDirectory(fresh.path());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fresh / "Murmory").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder that cannot be made is said in the log; the path is still the recordings folder.
  support::TempFolder blocked;
  std::ofstream(blocked / "Murmory") << "a file where the folder goes";
  support::LogCapture logs;
  EXPECT_EQ(app::setupOutputDirectory(blocked.path()), blocked / "Murmory" / "Recordings");
  EXPECT_EQ(logs.countStartingWith("App", "Could not make the recordings folder private"), 1u);
}

// An older build left the recordings folder readable by every user of the computer: launch makes
// it private, and says so once.
TEST(RecordingsFolderSetup, AnOpenRecordingsFolderIsMadePrivateAtLaunchOnce) {
  support::TempFolder documents;
  const fs::path folder = documents / "Murmory" / "Recordings";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  support::LogCapture logs;
  EXPECT_EQ(app::setupOutputDirectory(documents.path()), folder);
  app::setupOutputDirectory(documents.path());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(logs.countStartingWith("App", "The recordings folder was open to other users"), 1u);
}

}  // namespace
