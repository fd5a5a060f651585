// A settings file the user edited by hand and broke, on the real binary beside a call: once every
// setting read as its default, unsaid, and a user who had switched automatic recording off had
// their call recorded.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace murmory::testing
