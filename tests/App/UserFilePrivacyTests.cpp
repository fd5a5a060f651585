// What the product writes for the user is theirs alone, whatever the umask lets through: every file
// 0600 and every folder 0700, and a folder an older build left open is closed at launch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "App/ProblemReport.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingSidecar.h"
#include "App/LoopbackModelHub.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Platform/Runtime/HubClient.h"
#include "Platform/FileUtil.h"
#include "Platform/TimeUtil.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/AudioWriter.h"
#include "Sonvelt/VideoWriter.h"
#include "support/FileMode.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace murmory {
namespace {

namespace fs = std::filesystem;

using murmory::testing::modeOf;

// Files and folders as a permissive umask would leave them.
class UserFilePrivacy : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ::umask(022); }
  void TearDown() override { ::umask(previous_); }
  testing::TempFolder folder;

 private:
  mode_t previous_ = 022;
};

TEST_F(UserFilePrivacy, RecordingsVideosAndSidecarsAreTheUsersAlone) {
  sonvelt::AudioWriter audio;
  const fs::path recording = audio.configure(folder / "Board_2025-03-04T09-05-07Z.mov", 48000);
  sonvelt::VideoWriter video;
  const fs::path window = video.configure(folder / "Board_2025-03-04T09-05-07Z_video.mov", 320, 240, 30, 500'000, false);
  const db::RecordingSidecar sidecar(1, platform::dateFromSecondsSince1970(1'700'000'000), recording.filename().string(),
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(db::RecordingSidecar::write(sidecar, recording));
  for (const auto& file : {recording, window, db::RecordingSidecar::url(recording)}) {
    EXPECT_EQ(modeOf(file), 0600u) << file.filename();
  }
  audio.reset();
  video.reset();
}

TEST_F(UserFilePrivacy, SettingsAndTheirFolderAreTheUsersAlone) {
  const fs::path settings = folder / "config" / "murmory" / "settings.json";
  platform::UserDefaults defaults(settings);
  defaults.setBoolean("aiEnabled", true);
  EXPECT_EQ(modeOf(settings), 0600u);
  EXPECT_EQ(modeOf(settings.parent_path()), 0700u);

  // A settings file an older build wrote readable by all is narrowed by the next save.
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read, fs::perm_options::replace);
  defaults.setBoolean("aiEnabled", false);
  EXPECT_EQ(modeOf(settings), 0600u);
}

TEST_F(UserFilePrivacy, AnOpenDataFolderIsMadePrivateWhenTheLibraryOpens) {
  const fs::path data = folder / "share";
  testing::ScopedEnv home("XDG_DATA_HOME", data.string());
  fs::create_directories(data / "Murmory");
  fs::permissions(data / "Murmory", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  db::DatabaseManager library;
  EXPECT_EQ(modeOf(data / "Murmory"), 0700u);
  EXPECT_EQ(modeOf(library.databasePath()), 0600u);
}

// A speech-model download's marker and its folder, also a folder an older build left open.
TEST_F(UserFilePrivacy, SpeechModelDownloadMarkersAreTheUsersAlone) {
  const ai::SpeechModelDownloadJournal journal{folder / "SpeechModelDownloads"};
  const auto model = ai::SpeechModel::whisper("small.en");
  for (bool open : {false, true}) {
    if (open) fs::permissions(journal.directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec,
                              fs::perm_options::replace);
    journal.begin(model);
    EXPECT_TRUE(journal.isUnfinished(model));
    EXPECT_EQ(modeOf(journal.directory), 0700u) << (open ? "left open" : "new");
    EXPECT_EQ(modeOf(journal.directory / ai::SpeechModelDownloadJournal::markerName(model)), 0600u);
  }
}

// A folder only Murmory fills, found to be a link someone planted, is refused: the folder it leads to
// keeps its mode and gets nothing (it was once made 0700 and the report or marker written into it).
TEST_F(UserFilePrivacy, AFolderOfOursPlantedAsALinkIsRefusedAndWhatItLeadsToIsLeftAlone) {
  const auto model = ai::SpeechModel::whisper("small.en");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  } cases[] = {
      {"Reports", [](const fs::path& at) { EXPECT_THROW(app::ProblemReport().write(at), platform::FileError); }},
      {"SpeechModelDownloads",
       [&](const fs::path& at) {
         const ai::SpeechModelDownloadJournal journal{at};
         journal.begin(model);
         EXPECT_FALSE(journal.isUnfinished(model));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path elsewhere = folder / (std::string(c.name) + "-elsewhere");
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere, folder / c.name);
    c.write(folder / c.name);
    EXPECT_EQ(modeOf(elsewhere), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// A model download's folders (the ones it makes above the model too) and its files, from the
// partial file on.
TEST_F(UserFilePrivacy, ModelDownloadsAreTheUsersAlone) {
  testing::LoopbackModelHub hub;
  const std::string commit(40, 'c');
  hub.add("org/model", commit, "weights/model.bin", std::string(100'000, 'w'));
  platform::HubClientConfiguration configuration;
  configuration.endpoint = hub.endpoint();
  platform::HubClient client(std::make_shared<platform::HttpClient>(), configuration);
  const fs::path models = folder / "cache" / "Murmory" / "models";
  asio::io_context context;
  testing::runCoroutine(context, client.download("org/model", commit, {}, models / "org" / "model"));
  ASSERT_TRUE(fs::is_regular_file(models / "org" / "model" / "weights" / "model.bin"));
  for (const fs::path& made : {folder / "cache", folder / "cache" / "Murmory", models})
    EXPECT_EQ(modeOf(made), 0700u) << made;
  for (const auto& entry : fs::recursive_directory_iterator(models))
    EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
}

}  // namespace
}  // namespace murmory
