// Titles, and renaming a recording's files after its title.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Database/RecordingFileNames.h"
#include "Database/RecordingSidecar.h"
#include "Database/VideoMuxActivity.h"
#include "DatabaseTestSupport.h"
#include "Platform/Unicode.h"

namespace murmory::db::testing {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeTitleForFileName, TurnsTitlesIntoSafeStems) {
  struct Case {
    std::string title;
    std::string stem;
  };
  const Case cases[] = {
      {"Q3: plan/review?", "Q3_ plan_review"},
      {"  a  b  ", "a b"},
      {"___", "Recording"},
      {"", "Recording"},
      {"_ x _", " x "},
      {"a\\b*c<d>e|f\"g'h", "a_b_c_d_e_f_g_h"},
      {"line\nbreak\ttab", "line_break_tab"},
      {"..", "Recording"},
      {"../../etc/passwd", "etc_passwd"},
      {".hidden", "hidden"},
      {". _x", "x"},
      {std::string("bell\x07") + "null" + std::string(1, '\0') + "end", "bellnullend"},
      {"right\u202Eto left", "rightto left"},
      {"Café ☕️ sync", "Café ☕️ sync"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTitleForFileName(c.title), c.stem) << c.title;
}

TEST(SanitizeTitleForFileName, CutsAtTwoHundredCharactersAndAtTheByteLimitOnACharacterBoundary) {
  const std::string ascii(250, 'a');
  EXPECT_EQ(sanitizeTitleForFileName(ascii), std::string(kMaxTitleStemBytes, 'a'));

  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "é";  // two bytes each
  const std::string stem = sanitizeTitleForFileName(wide);
  EXPECT_LE(stem.size(), kMaxTitleStemBytes);
  EXPECT_TRUE(platform::unicode::isValidUtf8(stem));
  EXPECT_EQ(stem.size(), kMaxTitleStemBytes);  // 80 whole characters

  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "会";  // three bytes each
  const std::string cjkStem = sanitizeTitleForFileName(cjk);
  EXPECT_EQ(cjkStem.size(), kMaxTitleStemBytes / 3 * 3);
  EXPECT_TRUE(platform::unicode::isValidUtf8(cjkStem));
}

TEST(RecordingFileNames, VideoIsTheAudioStemWithVideoMovWhateverTheExtension) {
  EXPECT_EQ(recordingVideoFile("/r/Standup_2025-01-02T10-00-00Z.mov"), fs::path("/r/Standup_2025-01-02T10-00-00Z_video.mov"));
  EXPECT_EQ(recordingVideoFile("/r/Call.m4a"), fs::path("/r/Call_video.mov"));
  EXPECT_EQ(recordingVideoFile("/r/Call"), fs::path("/r/Call_video.mov"));
}

class TitleTest : public DatabaseTest {
 protected:
  std::int64_t addWithVideo(const std::string& stem, const std::string& extension = ".mov") {
    const auto id = addRecording(stem, 1'700'000'000, stem + extension);
    touch(recordingVideoFile(recordings() / (stem + extension)), "video of " + stem);
    return id;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(TitleTest, RenamesAudioAndVideoAfterTheTitle) {
  const auto id = addWithVideo("Recording_2025-01-02T10-00-00Z");
  LogCapture logs;
  db().updateTitle(id, "Weekly sync: Q3");
  const auto recording = db().getRecording(id);
  EXPECT_EQ(recording.title, "Weekly sync: Q3");
  EXPECT_EQ(recording.fileURL, recordings() / "Weekly sync_ Q3.mov");
  EXPECT_TRUE(fs::exists(recordings() / "Weekly sync_ Q3.mov"));
  EXPECT_EQ(read(recordings() / "Weekly sync_ Q3_video.mov"), "video of Recording_2025-01-02T10-00-00Z");
  EXPECT_FALSE(fs::exists(recordings() / "Recording_2025-01-02T10-00-00Z.mov"));
  EXPECT_TRUE(logs.contains("Database", "File renamed from <private> to <private>"));
  EXPECT_TRUE(logs.contains("Database", "Video file renamed from <private> to <private>"));
  EXPECT_TRUE(logs.contains("Database", "Title updated for recording " + std::to_string(id) + ": <private>"));
}

TEST_F(TitleTest, AConditionalChangeHappensOnlyWhileTheTitleIsTheOneExpected) {
  const auto id = addWithVideo("Recording_2025-01-02T10-00-00Z");
  db().updateTitle(id, "Named by the user");
  // A generator that read the old title must not replace the user's.
  EXPECT_FALSE(db().updateTitleIfUnchanged(id, "Recording_2025-01-02T10-00-00Z", "Generated"));
  EXPECT_EQ(db().getRecording(id).title, "Named by the user");
  EXPECT_TRUE(fs::exists(recordings() / "Named by the user.mov"));
  EXPECT_TRUE(db().updateTitleIfUnchanged(id, "Named by the user", "Generated"));
  EXPECT_EQ(db().getRecording(id).title, "Generated");
  EXPECT_TRUE(fs::exists(recordings() / "Generated_video.mov"));
}

TEST_F(TitleTest, VideoOfAnAudioFileWithAnotherExtensionIsTheOneTheCaptureWrote) {
  const auto id = addWithVideo("call", ".m4a");
  db().updateTitle(id, "Renamed");
  EXPECT_TRUE(fs::exists(recordings() / "Renamed.m4a"));
  EXPECT_TRUE(fs::exists(recordings() / "Renamed_video.mov"));
  EXPECT_FALSE(fs::exists(recordings() / "call_video.mov"));
}

TEST_F(TitleTest, RenameNeverReplacesAnotherRecordingsFiles) {
  // Another recording already owns the name, or only its video, or only its sidecar.
  struct Case {
    std::vector<std::string> taken;
  };
  const Case cases[] = {{{"Sync.mov"}}, {{"Sync_video.mov"}}, {{"Sync.murmory.json"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken.front());
    fs::remove_all(recordings());
    for (const auto& name : c.taken) touch(recordings() / name, "other recording");
    const auto id = addWithVideo("mine" + std::to_string(n++));
    db().updateTitle(id, "Sync");
    const auto file = db().getRecording(id).fileURL;
    EXPECT_NE(file, recordings() / "Sync.mov");
    EXPECT_EQ(file.filename().string().rfind("Sync_", 0), 0u) << file;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(recordingVideoFile(file)));
    for (const auto& name : c.taken) EXPECT_EQ(read(recordings() / name), "other recording");
  }
}

TEST_F(TitleTest, WhenTheTimedNameIsTakenTooTheNextNumberedNameIsUsed) {
  const auto id = addWithVideo("mine");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Occupy the plain name and the timed names of this second and the next.
  touch(recordings() / "Sync.mov", "other");
  for (auto s : {seconds, seconds + 1}) touch(recordings() / ("Sync_" + std::to_string(s) + ".mov"), "other");
  db().updateTitle(id, "Sync");
  const auto name = db().getRecording(id).fileURL.filename().string();
  EXPECT_TRUE(name.ends_with("_2.mov")) << name;
  EXPECT_EQ(read(recordings() / "Sync.mov"), "other");
}

TEST_F(TitleTest, TheSameTitleAgainKeepsTheNumberedNameItWasGiven) {
  touch(recordings() / "Sync.mov", "other");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string stem;
    bool kept;
  };
  const Case cases[] = {{"Sync_1700000000", true},
                        {"Sync_1700000000_3", true},
                        {"Sync_" + std::to_string(seconds), true},  // given this second: once an error
                        {"Sync_1700000000_3_4", false},
                        {"Sync_draft", false},
                        {"Sync_", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const auto id = addWithVideo(c.stem);
    LogCapture logs;
    db().updateTitle(id, "Sync");
    const auto file = db().getRecording(id).fileURL;
    EXPECT_EQ(file == recordings() / (c.stem + ".mov"), c.kept) << file;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(recordingVideoFile(file)));
    EXPECT_EQ(logs.countStartingWith("Database", "Could not rename"), 0u);
    EXPECT_EQ(db().getRecording(id).title, "Sync");
  }
  EXPECT_EQ(read(recordings() / "Sync.mov"), "other");
}

TEST_F(TitleTest, AFailedRowUpdateMovesTheFilesBack) {
  const auto id = addWithVideo("original");
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF title ON recordings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  expectDatabaseError(DatabaseErrorCode::insertFailed, [&] { db().updateTitle(id, "New name"); });
  EXPECT_TRUE(fs::exists(recordings() / "original.mov"));
  EXPECT_TRUE(fs::exists(recordings() / "original_video.mov"));
  EXPECT_FALSE(fs::exists(recordings() / "New name.mov"));
  EXPECT_FALSE(fs::exists(recordings() / "New name_video.mov"));
  EXPECT_EQ(db().getRecording(id).fileURL, recordings() / "original.mov");
}

TEST_F(TitleTest, TitleIsStoredWithoutMovingFilesWhenTheyCannotOrNeedNotMove) {
  LogCapture logs;
  // The same name again.
  const auto same = addWithVideo("Same");
  db().updateTitle(same, "Same");
  EXPECT_EQ(db().getRecording(same).fileURL, recordings() / "Same.mov");
  EXPECT_EQ(logs.countStartingWith("Database", "Title updated for recording"), 1u);

  // The audio file is gone.
  const auto gone = addWithVideo("Gone");
  fs::remove(recordings() / "Gone.mov");
  db().updateTitle(gone, "Still gone");
  EXPECT_EQ(db().getRecording(gone).title, "Still gone");
  EXPECT_EQ(db().getRecording(gone).fileURL, recordings() / "Gone.mov");
  EXPECT_TRUE(logs.contains("Database", "File not found at <private> - updating title in database only"));

  // The video is being muxed.
  const auto muxing = addWithVideo("Muxing");
  VideoMuxActivity::shared().begin(muxing, recordings() / "." / "Muxing_video.mov");
  db().updateTitle(muxing, "Muxed later");
  VideoMuxActivity::shared().end(muxing);
  EXPECT_EQ(db().getRecording(muxing).title, "Muxed later");
  EXPECT_TRUE(fs::exists(recordings() / "Muxing.mov"));
  EXPECT_TRUE(fs::exists(recordings() / "Muxing_video.mov"));
  EXPECT_TRUE(
      logs.contains("Database", "Video of recording " + std::to_string(muxing) + " is still being muxed - updating title in database only"));

  expectDatabaseError(DatabaseErrorCode::notFound, [&] { db().updateTitle(muxing + 100, "x"); });
}

TEST_F(TitleTest, EveryNameDerivedFromALongTitleFitsInAFileName) {
  const auto id = addWithVideo("long");
  std::string title;
  for (int i = 0; i < 300; ++i) title += "ü";
  touch(recordings() / (sanitizeTitleForFileName(title) + ".mov"), "other");  // forces the suffixed name
  db().updateTitle(id, title);
  const auto audio = db().getRecording(id).fileURL;
  ASSERT_TRUE(fs::exists(audio));
  const std::string stem = audio.stem().string();
  const std::string muxTemporary = "." + stem + "_video.murmory-mux-in-place-" + std::string(36, 'X') + ".mov";
  for (const std::string& name : {audio.filename().string(), recordingVideoFile(audio).filename().string(),
                                  RecordingSidecar::corruptURL(audio).filename().string(), muxTemporary}) {
    EXPECT_LE(name.size(), 255u) << name;
  }
  EXPECT_EQ(db().getRecording(id).title, title);
}

// The files in the recordings folder, by name.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Row, audio, video and sidecar agree: the row names the audio file, the video and the sidecar sit
// beside it under its name, the sidecar names it, and nothing else is left in the folder.
void expectAgreement(Manager& db, std::int64_t id, const fs::path& folder, const std::string& video) {
  const auto audio = db.getRecording(id).fileURL;
  EXPECT_TRUE(fs::exists(audio)) << audio;
  const auto sidecar = RecordingSidecar::read(audio);
  ASSERT_EQ(sidecar.kind(), RecordingSidecar::ReadResult::Kind::valid) << audio;
  EXPECT_EQ(sidecar.sidecar()->audioFileName, audio.filename().string());
  std::ifstream in(recordingVideoFile(audio));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), video);
  EXPECT_EQ(filesIn(folder), (std::set<std::string>{audio.filename().string(),
                                                    recordingVideoFile(audio).filename().string(),
                                                    RecordingSidecar::url(audio).filename().string()}));
}

// Renames of one recording from several threads at once end with one set of files: an older move
// landing after a newer one would leave a sidecar under an intermediate name, surviving the delete.
TEST_F(TitleTest, ConcurrentRenamesOfOneRecordingLeaveOneSidecarAndNoneAfterTheDelete) {
  const auto id = addWithVideo("start");
  db().syncRecordingSidecar(id);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([this, id, t] {
      for (int i = 0; i < 40; ++i) db().updateTitle(id, "Title " + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  expectAgreement(db(), id, recordings(), "video of start");
  const auto audio = db().getRecording(id).fileURL;
  db().deleteRecording(id);
  for (const auto& name : filesIn(recordings())) EXPECT_FALSE(name.ends_with(".murmory.json")) << name;
  EXPECT_EQ(filesIn(recordings()).size(), 2u);  // the audio and the video stay; the sidecar went
}

// A title change killed at any point leaves row and files agreeing once the database is opened
// again: before the row changed, under the old name; after, under the new one.
TEST_F(TitleTest, TitleChangeKilledAtAnyStepIsFinishedOrUndoneAtTheNextOpen) {
  using Step = Manager::TitleChangeStep;
  const struct {
    Step step;
    bool renamed;
  } cases[] = {{Step::moveRecorded, false}, {Step::audioMoved, false}, {Step::videoMoved, false},
               {Step::sidecarMoved, false}, {Step::rowUpdated, true},  {Step::sidecarWritten, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    fs::remove_all(recordings());
    const std::string stem = "before" + std::to_string(n++);
    const auto id = addWithVideo(stem);
    db().syncRecordingSidecar(id);
    // The child opens the database on its own; this process holds no connection meanwhile.
    manager_.reset();
    inspector_.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(30);  // never outlives a stuck test
      Manager manager(databaseFile());
      manager.setTitleChangeHookForTesting([&](Step step) {
        if (step == c.step) ::kill(::getpid(), SIGKILL);
      });
      try {
        manager.updateTitle(id, "After");
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    open();
    EXPECT_EQ(db().getRecording(id).fileURL.filename(), c.renamed ? "After.mov" : stem + ".mov");
    expectAgreement(db(), id, recordings(), "video of " + stem);
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_file_moves"), 0);
    // The next title change goes through as usual.
    db().updateTitle(id, "Later");
    EXPECT_EQ(db().getRecording(id).fileURL.filename(), "Later.mov");
    expectAgreement(db(), id, recordings(), "video of " + stem);
  }
}

}  // namespace
}  // namespace murmory::db::testing
