// A settings file the user edited by hand and broke, on the real binary beside a call: once every
// setting read as its default, unsaid, and a user who had switched automatic recording off had
// their call recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MeetingCallProcess.h"

namespace fs = std::filesystem;

namespace murmory::testing {
namespace {

class DamagedSettingsProcess : public MeetingCallProcess {
 protected:
  std::string status() { return command({"status"}).second; }
  // The application with `settings`, its log written in full, and a call on the microphone;
  // returns once the detection has decided it does not start.
  void joinCallNotRecorded(const std::string& settings) {
    launchIntoCall(settings, {"MURMORY_LOG_LEVEL=debug"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return zoomHoldsTheMicrophone(); }, 20s)) << fileText(zoomLog());
    ASSERT_TRUE(eventually([&] { return logged("Auto-record is DISABLED, not starting detector"); }, 20s)) << appLogText();
  }
  bool zoomHoldsTheMicrophone() const { return fileText(zoomLog()).find("zoom: holding the microphone") != std::string::npos; }
};

// One comma missing: every value in the file is still read, automatic recording off among them,
// and the user hears that the file was damaged and set aside.
TEST_F(DamagedSettingsProcess, AMissingCommaKeepsAutomaticRecordingOffAndIsTold) {
  joinCallNotRecorded("{\n  \"autoRecordEnabled\": false\n  \"recordVideoEnabled\": true\n}\n");
  if (HasFatalFailure()) return;
  const std::string said = status();
  EXPECT_NE(said.find("window-video=on"), std::string::npos) << said;
  EXPECT_NE(said.find("; settings: The settings file was damaged (what it held is kept as settings.json.corrupt-"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("every setting in it was read (the next `murmory settings set` ends this note)."), std::string::npos) << said;
  EXPECT_EQ(said.find("recording=recording"), std::string::npos) << said;
  EXPECT_FALSE(audioFile());
  EXPECT_TRUE(logged("The settings file is damaged or holds values read as their defaults")) << appLogText();

  const VerbAnswer setup = verb({"setup"});
  EXPECT_NE(setup.out.find("settings        The settings file was damaged"), std::string::npos) << setup.out;
  EXPECT_EQ(verb({"settings", "get", "autoRecordEnabled"}).out, "false\n");
}

// The switch itself unreadable, and a value of the wrong kind: automatic recording waits for the
// user's answer, each key is named with what is used, and the answer starts the recording.
TEST_F(DamagedSettingsProcess, AnUnreadableSwitchWaitsForTheUsersAnswer) {
  joinCallNotRecorded("{\n  \"autoRecordEnabled\": fals,\n  \"recordVideoEnabled\": true,\n  \"whisperModel\": 7\n}\n");
  if (HasFatalFailure()) return;
  const std::string said = status();
  EXPECT_NE(said.find("autoRecordEnabled could not be read, and its default is used. Automatic recording waits for "
                      "your answer: `murmory settings set autoRecordEnabled true` (or false)."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("; settings: whisperModel: the settings file holds 7, which is not "), std::string::npos) << said;
  EXPECT_NE(said.find("the default small.en is used."), std::string::npos) << said;
  EXPECT_FALSE(audioFile());

  const VerbAnswer setup = verb({"setup"});
  EXPECT_NE(setup.out.find("Automatic recording waits for your answer"), std::string::npos) << setup.out;
  EXPECT_NE(setup.out.find("whisperModel: the settings file holds 7"), std::string::npos) << setup.out;

  // The answer ends the wait, at once.
  const VerbAnswer answered = verb({"settings", "set", "autoRecordEnabled", "true"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_TRUE(eventually([&] { return status().find("recording=recording") != std::string::npos; }, 20s)) << status();
  EXPECT_EQ(status().find("waits for your answer"), std::string::npos) << status();
}

// A switch the file holds but that reads as none, or a mistyped key where the switch should be:
// the user may have meant it off. Each once recorded the call (told as "the default true is
// used", or not told at all); automatic recording waits for the user's answer, as for a damage.
TEST_F(DamagedSettingsProcess, ASwitchThatReadsAsNoneOrIsMistypedWaitsForTheUsersAnswer) {
  struct Case {
    const char* name;
    std::string settings;
    std::string told;
  };
  const Case cases[] = {
      {"a word of another case", R"({"autoRecordEnabled": "False", "recordVideoEnabled": true})",
       "autoRecordEnabled: the settings file holds \"False\", which is not true or false; automatic recording waits for your "
       "answer: `murmory settings set autoRecordEnabled true` (or false)."},
      {"a fraction", R"({"autoRecordEnabled": 0.0, "recordVideoEnabled": true})",
       "autoRecordEnabled: the settings file holds 0.0, which is not true or false; automatic recording waits"},
      {"a key mistyped", R"({"autoRecordEnable": false, "recordVideoEnabled": true})",
       "autoRecordEnable is not a setting; did you mean autoRecordEnabled? Automatic recording waits for your answer: "
       "`murmory settings set autoRecordEnabled true` (or false)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    joinCallNotRecorded(c.settings);
    if (HasFatalFailure()) return;
    const std::string said = status();
    EXPECT_NE(said.find("; settings: " + c.told), std::string::npos) << said;
    EXPECT_EQ(said.find("recording=recording"), std::string::npos) << said;
    EXPECT_FALSE(audioFile());
    EXPECT_NE(verb({"setup"}).out.find(c.told), std::string::npos);
    EXPECT_NE(verb({"settings", "get", "recordVideoEnabled"}).err.find(c.told), std::string::npos);
    // The next case launches afresh: this copy goes first.
    command({"quit"});
    ASSERT_TRUE(exitStatus(app_));
    ::kill(zoom_, SIGKILL);
    fs::remove(appLog_);
  }
}

// A settings file the user cannot read (left root's by one `sudo murmory settings set`, here
// another user's, with the binary's right to read every file taken away) once read as all
// defaults: the call was recorded though the file switched automatic recording off, nothing was
// said, and the first write replaced the file with one key. It is told with its cause and fix,
// never written over, and automatic recording waits.
TEST_F(DamagedSettingsProcess, ASettingsFileThatCannotBeReadIsToldNeverWrittenAndRecordsNothing) {
  // Giving the file to another user takes root, as the `sudo` that does it to users does.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the settings file to another user";
  const fs::path file = folder_ / "config" / "murmory" / "settings.json";
  const std::string settings = "{\n  \"autoRecordEnabled\": false,\n  \"recordVideoEnabled\": true\n}\n";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << settings;
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  launcher_ = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  joinCallNotRecorded(settings);
  if (HasFatalFailure()) return;
  const std::string said = status();
  const std::string told = "The settings file can't be read (Permission denied; it belongs to ";
  EXPECT_NE(said.find("; settings: " + told), std::string::npos) << said;
  EXPECT_NE(said.find("nothing is written over it, so what it holds is kept. Automatic recording waits until it reads "
                      "again. To fix it, give it back to yourself with `sudo chown"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("recording=recording"), std::string::npos) << said;
  EXPECT_FALSE(audioFile());
  EXPECT_TRUE(logged("The settings file can't be read; automatic recording waits for the user's answer")) << appLogText();

  const VerbAnswer setup = verb({"setup"});
  EXPECT_NE(setup.out.find("settings        " + told), std::string::npos) << setup.out;
  const VerbAnswer get = verb({"settings", "get", "recordVideoEnabled"});
  EXPECT_NE(get.err.find(told), std::string::npos) << get.err;
  // A change can't be saved, and says so: the running copy keeps it for this run only.
  const VerbAnswer set = verb({"settings", "set", "windowSelectionMode", "auto"});
  EXPECT_EQ(set.status, 1) << set.out << set.err;
  EXPECT_NE(status().find("windowSelectionMode could not be saved to the settings file"), std::string::npos) << status();
  EXPECT_EQ(command({"quit"}).first, 0);
  ASSERT_TRUE(exitStatus(app_));
  // Not written over, by the verbs nor by the launch and quit.
  launcher_.clear();
  EXPECT_EQ(fileText(file), settings);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace murmory::testing
