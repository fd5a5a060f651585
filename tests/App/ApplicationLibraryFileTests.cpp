// The library file on its own, on the real binary: after a quit, and after a kill, a relaunch and a
// quit, a copy of larkwell.db alone (as a backup that skips the log would keep) holds every
// recording; a library that lost what it held (its log removed after a kill, or the library
// removed beside recordings it held) is told once, with what was rebuilt, not started over in
// silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "ApplicationProcessFixture.h"
#include "Database/RecordingRecords.h"
#include "Database/RecordingSidecar.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/Process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;
using support::occurrences;

class ApplicationProcessLibraryFile : public support::ApplicationProcess {
 protected:
  void SetUp() override {
    ApplicationProcess::SetUp();
    ASSERT_TRUE(pulse_.ready());
    extraEnvironment_.push_back("PULSE_SERVER=" + pulse_.server());
    appLog_ = folder_ / "app.log";
  }

  fs::path library() const { return folder_ / "data" / "Murmory" / "larkwell.db"; }

  pid_t launch() {
    const pid_t app = start();
    EXPECT_GT(app, 0);
    EXPECT_TRUE(waitUntilComposed()) << fileText(appLog_);
    return app;
  }

  // Two recordings with a few seconds of sound each: long enough for their movies to play on
  // their own, so that the folder can give them back.
  void recordTwice() {
    const fs::path tone = folder_ / "tone.wav";
    ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=3", tone.string()}), 0);
    for (int i = 0; i < 2; ++i) {
      auto [started, startText] = command({"record", "start"});
      ASSERT_EQ(started, 0) << startText;
      ASSERT_EQ(pulse_.run({"paplay", "--device=micsink", tone.string()}), 0);
      auto [stopped, stopText] = command({"record", "stop"});
      ASSERT_EQ(stopped, 0) << stopText;
    }
    ASSERT_EQ(rowCount(), "2\n");
  }

  void quit(pid_t app) {
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
  }

  void kill(pid_t app) {
    ASSERT_EQ(::kill(app, SIGKILL), 0);
    EXPECT_EQ(exitStatus(app), 128 + SIGKILL);
  }

  // What sqlite3 answers on a copy of larkwell.db made without its -wal and -shm files.
  std::string recordingsInTheFileAlone() {
    const fs::path copy = folder_ / "alone" / "larkwell.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(library(), copy);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    support::ProcessOptions options;
    options.descriptors.emplace_back(out[1], 1);
    options.descriptors.emplace_back(out[1], 2);
    const pid_t pid = support::spawnProcess({"sqlite3", copy.string(), "select count(*) from recordings"}, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    support::waitForExit(pid, 30s);
    return text;
  }

  // The process holding SQLite's "in use" lock (shared, one byte past the eight reader and writer
  // locks) on the library's log index, as a test of a lock that would conflict shows it; 0: none.
  pid_t indexLockHolder() const {
    const int fd = ::open((library().string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
    ::close(fd);
    return asked && lock.l_type != F_UNLCK ? lock.l_pid : 0;
  }

  murmory::testsupport::PulseServer pulse_;
};

TEST_F(ApplicationProcessLibraryFile, AfterAQuitTheLibraryFileAloneHoldsEveryRecording) {
  const pid_t app = launch();
  recordTwice();
  quit(app);
  EXPECT_EQ(recordingsInTheFileAlone(), "2\n");
  EXPECT_FALSE(fs::exists(fs::path(library().string() + "-wal"))) << "folded and removed at the quit";
}

TEST_F(ApplicationProcessLibraryFile, AfterAKillARelaunchAndAQuitTheLibraryFileAloneHoldsEveryRecording) {
  const pid_t app = launch();
  recordTwice();
  kill(app);
  const pid_t next = launch();
  EXPECT_EQ(rowCount(), "2\n");
  quit(next);
  EXPECT_EQ(recordingsInTheFileAlone(), "2\n");
  EXPECT_EQ(occurrences(fileText(appLog_), "The library lost what it held"), 0u) << "nothing was lost";
}

// The commands a user runs while no application does, after a kill: `murmory setup` (which reads
// every page and writes one change) and `murmory search` leave the log the killed run left, so
// that the next launch neither tells a loss where there was none nor misses one where there was.
TEST_F(ApplicationProcessLibraryFile, AfterAKillSetupAndSearchLeaveTheLogForTheNextLaunchToJudge) {
  for (const bool logRemoved : {false, true}) {
    SCOPED_TRACE(logRemoved ? "log removed" : "log kept");
    fs::remove_all(folder_ / "data");
    fs::remove_all(recordings());
    const std::size_t toldBefore = occurrences(fileText(appLog_), "The library lost what it held");
    const pid_t app = launch();
    recordTwice();
    kill(app);
    if (logRemoved) {
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(library().string() + suffix));
    }
    EXPECT_NE(verb({"setup"}).out.find("library         ready"), std::string::npos);
    const auto searched = verb({"search", "standup"});
    EXPECT_EQ(searched.status, 0) << searched.err;

    const pid_t next = launch();
    EXPECT_EQ(rowCount(), "2\n") << "the recordings come back from the folder when the log was lost";
    quit(next);
    EXPECT_EQ(occurrences(fileText(appLog_), "The library lost what it held") - toldBefore, logRemoved ? 1u : 0u)
        << fileText(appLog_);
  }
}

// A quit whose fold of the log another program's read holds short (a backup reading the library
// then): the log is kept and said to be, and the next launch tells that the library file alone
// was behind, folds it in, and the file alone holds everything again.
TEST_F(ApplicationProcessLibraryFile, AQuitWhoseFoldIsHeldShortIsToldAtTheNextLaunch) {
  const pid_t app = launch();
  recordTwice();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  support::ProcessOptions options;
  options.descriptors.emplace_back(in[0], 0);
  options.descriptors.emplace_back(out[1], 1);
  const pid_t reader = support::spawnProcess({"sqlite3", "-readonly", library().string()}, options);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(reader, 0);
  const std::string read = "BEGIN; SELECT count(*) FROM recordings;\n";
  ASSERT_EQ(::write(in[1], read.data(), read.size()), static_cast<ssize_t>(read.size()));
  std::string counted;
  char c = 0;
  while (counted.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) counted.push_back(c);
  ASSERT_EQ(counted, "2\n");

  quit(app);
  EXPECT_NE(fileText(appLog_).find("The library's log was folded into the library file only in part ("), std::string::npos)
      << fileText(appLog_);
  EXPECT_TRUE(fs::exists(fs::path(library().string() + "-wal")));
  ::close(in[1]);
  support::waitForExit(reader, 10s);
  ::close(out[0]);

  const pid_t next = launch();
  EXPECT_TRUE(logShows("Notice: Murmory's library file was behind its log after the last quit: ", 10s)) << fileText(appLog_);
  EXPECT_NE(fileText(appLog_).find("Nothing was lost; they are in the library file now."), std::string::npos);
  EXPECT_EQ(occurrences(fileText(appLog_), "The library lost what it held"), 0u);
  quit(next);
  EXPECT_EQ(recordingsInTheFileAlone(), "2\n");
}

// Another program reading the library through the library's own layer while the application is
// launched and quit beside it, twice: it reads on, untouched (no SIGBUS, no failed read), and no
// launch tells a loss. The reader has opened the library a second time and closed it again in its
// own process, as a command that opens it twice does: its first opening keeps SQLite's locks.
TEST_F(ApplicationProcessLibraryFile, AnotherProgramReadingTheLibraryIsLeftAloneByLaunchesAndQuits) {
  const pid_t first = launch();
  recordTwice();
  quit(first);
  int stop[2], ready[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The child reads until told to stop; its exit status says whether every read went through.
    ::close(stop[1]);
    ::close(ready[0]);
    int status = 0;
    try {
      murmory::db::DatabaseManager reading(library());
      { murmory::db::DatabaseManager again(library()); }
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      char c = 0;
      while (::read(stop[0], &c, 1) < 0) {
        if (reading.getAllRecordings().size() != 2) status = 1;
        ::usleep(2000);
      }
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  ::close(stop[0]);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // SQLite's lock that says a process has the library open: a launch that finds none takes the
  // library for unused and starts its log index anew under the reader's feet.
  EXPECT_EQ(indexLockHolder(), reader);
  for (int round = 0; round < 2; ++round) {
    const pid_t app = launch();
    EXPECT_EQ(rowCount(), "2\n");
    quit(app);
    EXPECT_EQ(indexLockHolder(), reader) << "round " << round;
  }
  ASSERT_EQ(::write(stop[1], "s", 1), 1);
  ::close(stop[1]);
  ::close(ready[0]);
  EXPECT_EQ(support::waitForExit(reader, 30s), 0) << "128 + a signal when one killed it";
  EXPECT_EQ(occurrences(fileText(appLog_), "The library lost what it held"), 0u) << fileText(appLog_);
}

// What a user (or a backup tool) removes while the application is down, and the words the next
// launch tells them with.
struct Removal {
  const char* name;
  bool kill;  // the run ends by a kill rather than a quit
  std::vector<const char*> removed;
  const char* told;
  bool newMovie = false;  // a movie no library held is put in the folder meanwhile
};

// Each case by its name in the test list.
void PrintTo(const Removal& removal, std::ostream* out) { *out << removal.name; }

class ApplicationProcessLibraryLoss : public ApplicationProcessLibraryFile, public ::testing::WithParamInterface<Removal> {};

TEST_P(ApplicationProcessLibraryLoss, IsToldOnceWithWhatWasRebuilt) {
  const pid_t app = launch();
  recordTwice();
  if (GetParam().kill) {
    kill(app);
  } else {
    quit(app);
  }
  for (const char* suffix : GetParam().removed) fs::remove(fs::path(library().string() + suffix));
  if (GetParam().newMovie) {
    // A copy of a recording's movie without its sidecar: imported, but never a recording the
    // library held (it was once counted among those imported again).
    for (const auto& entry : fs::directory_iterator(recordings())) {
      if (!fs::exists(murmory::db::RecordingSidecar::url(entry.path()))) continue;
      const fs::path dropped = recordings() / ("Dropped in" + entry.path().extension().string());
      fs::copy_file(entry.path(), dropped);
      // Left alone long since: the launch's recovery imports it at once.
      fs::last_write_time(dropped, fs::file_time_type::clock::now() - 1h);
      break;
    }
  }

  const pid_t next = launch();
  EXPECT_TRUE(logShows("The library lost what it held", 10s)) << fileText(appLog_);
  EXPECT_NE(fileText(appLog_).find(GetParam().told), std::string::npos) << fileText(appLog_);
  EXPECT_TRUE(support::eventually([&] { return rowCount() == (GetParam().newMovie ? "3\n" : "2\n"); }, 10s))
      << "the recordings come back from the folder";
  EXPECT_EQ(::testing::PrintToString(GetParam()), GetParam().name);
  quit(next);

  const pid_t third = launch();
  quit(third);
  EXPECT_EQ(occurrences(fileText(appLog_), "The library lost what it held"), 1u) << "told once";
}

INSTANTIATE_TEST_SUITE_P(
    Removals, ApplicationProcessLibraryLoss,
    ::testing::Values(Removal{"LogAfterAKill", true, {"-wal", "-shm"}, "The library's log (larkwell.db-wal) was gone"},
                      Removal{"LibraryAfterAQuit", false, {"", "-wal", "-shm"},
                              "the recordings folder holds 2 recordings it held. Murmory imported 2 again"},
                      Removal{"LibraryAfterAQuitBesideANewMovie", false, {"", "-wal", "-shm"},
                              "the recordings folder holds 2 recordings it held. Murmory imported 2 again", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
